#pragma once
// The key material of one encrypted channel: a Twofish key and a CBC IV, 16
// bytes each once set. Every buffer that held key material is zeroed before it
// is released or overwritten. Not thread-safe: each key belongs to one
// connection or client object, whose owner serialises access.
#include "foundation/encoding.h"
#include "foundation/std_str.h"

class channel_key
{
  public:
    byte_vector key;
    byte_vector iv;

    channel_key() = default;
    channel_key(const channel_key& other);
    channel_key(channel_key&& other) noexcept;
    ~channel_key();
    channel_key& operator=(const channel_key& other);
    channel_key& operator=(channel_key&& other) noexcept;

    // Replaces key and IV by those derived from the passphrase, used exactly as
    // given (untrimmed). Different passphrases may give the same material.
    void derive_from_passphrase(const CStdStr<wchar_t>& passphrase);
    // Whether deriving from the passphrase gives exactly this key and IV.
    bool matches_passphrase(const CStdStr<wchar_t>& passphrase) const;
    // A fresh key and IV of 16 random letters and digits each.
    static channel_key randomize();

    // Zeroes and releases both buffers.
    void wipe();
};
