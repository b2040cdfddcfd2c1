#pragma once
// Compression and cipher of byte buffers: Gzip members, Twofish-128 in CBC mode
// with PKCS#7 padding, the two combined pairs used by archives and frames, and
// random letters and digits. Nothing here throws for bad data: failure is an
// empty result or false, and output parameters are emptied first. Every call is
// independent, so any thread may use them at the same time.
#include "foundation/encoding.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Inflating more than this is treated as a failure: a few kilobytes of crafted
// deflate data can otherwise expand to gigabytes inside a frame or an archive.
inline constexpr size_t crypto__max_inflated_size = size_t(64) << 20;

// The alphabet of crypto__random_alnum.
inline constexpr char crypto__alnum_alphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// level 0..9 (values outside are clamped); empty for empty data or on error.
byte_vector crypto__gzip(const byte_vector& data, int level);
bool crypto__gzip_into(const byte_vector& data, byte_vector& output, int level);
// The same bytes, fed to the compressor in pieces; go_on is asked before each
// piece, and false ends the call (false, output empty), so a long compression
// on a thread of its own can be stopped within a piece's time.
bool crypto__gzip_into(const byte_vector& data, byte_vector& output, int level,
                       const std::function<bool()>& go_on);

// Empty for empty data, a corrupt member or more than crypto__max_inflated_size.
byte_vector crypto__gunzip(const byte_vector& data);
// Also false when the member inflates to nothing; a caller that expects less
// may lower the cap. over_limit, when given, tells a member that passed the
// cap from a corrupt one.
bool crypto__gunzip_into(const byte_vector& data, byte_vector& output,
                         size_t max_size = crypto__max_inflated_size, bool* over_limit = nullptr);

// Key and IV of any length: the first 16 bytes are used, shorter ones are padded
// with zeros, empty ones are refused.
byte_vector crypto__twofish_cbc_encrypt(const byte_vector& data, const byte_vector& key,
                                        const byte_vector& iv);
byte_vector crypto__twofish_cbc_decrypt(const byte_vector& data, const byte_vector& key,
                                        const byte_vector& iv);
bool crypto__twofish_cbc_encrypt_into(const byte_vector& data, byte_vector& output, const byte_vector& key,
                                      const byte_vector& iv);
bool crypto__twofish_cbc_decrypt_into(const byte_vector& data, byte_vector& output, const byte_vector& key,
                                      const byte_vector& iv);

// Archives: gzip then encrypt, and the reverse.
byte_vector crypto__compress_encrypt(const byte_vector& data, int level, const byte_vector& key,
                                     const byte_vector& iv);
byte_vector crypto__decrypt_decompress(const byte_vector& data, const byte_vector& key,
                                       const byte_vector& iv);

// Archives whose text is many times what it compresses to, without the whole
// text in memory at once: gzip then encrypt, fed piece by piece.
class crypto__compress_encrypt__stream
{
  public:
    crypto__compress_encrypt__stream(int level, const byte_vector& key, const byte_vector& iv);
    ~crypto__compress_encrypt__stream();
    crypto__compress_encrypt__stream(const crypto__compress_encrypt__stream&) = delete;
    crypto__compress_encrypt__stream& operator=(const crypto__compress_encrypt__stream&) = delete;

    void put(const void* data, size_t size);
    // The whole image; empty when nothing was put or any step failed.
    byte_vector finish();

  private:
    struct state;
    std::unique_ptr<state> s;
};

// Decrypts and inflates, handing the inflated bytes to `take` piece by piece as
// they come out. False for a damaged archive, one inflating to nothing or past
// max_size; the pieces already handed over then count for nothing, since the
// padding and the checksum are only checked at the end.
bool crypto__decrypt_decompress__each(const byte_vector& data, const byte_vector& key, const byte_vector& iv,
                                      const std::function<void(const uint8_t*, size_t)>& take,
                                      size_t max_size = crypto__max_inflated_size);

// Frames: the same through caller-owned buffers reused frame after frame; the
// scratch vector may keep partial data after a failure.
bool crypto__compress_encrypt__packet(const byte_vector& payload, byte_vector& output, byte_vector& scratch,
                                      int level, const byte_vector& key, const byte_vector& iv);
// Inflation stops at max_size, as crypto__gunzip_into.
bool crypto__decrypt_decompress__packet(const byte_vector& data, byte_vector& output, byte_vector& scratch,
                                        const byte_vector& key, const byte_vector& iv,
                                        size_t max_size = crypto__max_inflated_size,
                                        bool* over_limit = nullptr);

// n bytes, each a letter or digit of crypto__alnum_alphabet, drawn uniformly
// from the operating system's cryptographic generator (session keys use it).
byte_vector crypto__random_alnum(uint32_t n);

// Overwrites the whole buffer (spare capacity included) with zeros in a way the
// optimiser keeps, then empties the vector; the buffer stays allocated.
void crypto__wipe(byte_vector& bytes);
void crypto__wipe_memory(void* data, size_t size);
