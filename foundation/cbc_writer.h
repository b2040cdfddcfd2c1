#pragma once
// Twofish-128 in CBC mode with PKCS#7 padding, written a piece at a time: the
// chain carries from one piece to the next, so a message encrypted in pieces
// is byte for byte crypto__twofish_cbc_encrypt's. A sender that encrypts what
// its peer is about to read, as it reads, holds a piece and not the message.
// One writer belongs to one thread; it keeps its key's schedule between
// messages (wiped when it goes).
#include "foundation/encoding.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class crypto__cbc_writer
{
  public:
    static constexpr size_t block = 16;
    // Key and IV prepared as the cipher takes them: the first 16 bytes, zero-padded.
    using key16 = std::array<uint8_t, 16>;
    static key16 prepare(const byte_vector& given);

    crypto__cbc_writer();
    ~crypto__cbc_writer();
    crypto__cbc_writer(const crypto__cbc_writer&) = delete;
    crypto__cbc_writer& operator=(const crypto__cbc_writer&) = delete;

    // The size of the ciphertext of n plaintext bytes: 1 to 16 bytes of padding.
    static size_t padded_size(size_t n) { return (n / block + 1) * block; }

    // Starts a message under the key and IV (the key is set up again only when
    // it differs from the last one).
    void begin(const key16& key, const key16& iv);
    // Encrypts whole blocks (n a multiple of 16) and continues the chain.
    void blocks(const uint8_t* in, size_t n, uint8_t* out);
    // The last 0 to 15 bytes of the message and their padding: one block out.
    void finish(const uint8_t* in, size_t n, uint8_t* out);

  private:
    struct state;
    std::unique_ptr<state> s;
};
