/*
 * Keeps one CBC Twofish encryptor and its last key in a hidden state; begin starts each message,
 * blocks continues the chain over whole blocks, and finish pads and closes it.
 */
#include "foundation/cbc_writer.h"

#include <crypto++/modes.h>
#include <crypto++/secblock.h>
#include <crypto++/twofish.h>

#include <algorithm>
#include <cstring>

struct crypto__cbc_writer::state {
    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption mode;
    CryptoPP::SecByteBlock key{16};
    bool keyed = false;
};

crypto__cbc_writer::key16 crypto__cbc_writer::prepare(const byte_vector& given)
{
    key16 out{};
    // Short input is zero-padded, longer input cut to 16 bytes.
    std::memcpy(out.data(), given.data(), std::min<size_t>(given.size(), out.size()));
    return out;
}

crypto__cbc_writer::crypto__cbc_writer() : s(std::make_unique<state>()) {}

crypto__cbc_writer::~crypto__cbc_writer() = default;

void crypto__cbc_writer::begin(const key16& key, const key16& iv)
{
    // With the same key as last time only the IV is reset, keeping the key schedule.
    if (s->keyed && std::memcmp(s->key.data(), key.data(), key.size()) == 0) {
        s->mode.Resynchronize(iv.data(), int(iv.size()));
        return;
    }
    // Cleared first, so that if keying throws, the next begin does not trust the stored key.
    s->keyed = false;
    s->mode.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
    std::memcpy(s->key.data(), key.data(), key.size());
    s->keyed = true;
}

void crypto__cbc_writer::blocks(const uint8_t* in, size_t n, uint8_t* out)
{
    if (n)
        s->mode.ProcessData(out, in, n);
}

void crypto__cbc_writer::finish(const uint8_t* in, size_t n, uint8_t* out)
{
    // n must be 0 to 15, since last holds one block; each pad byte is block - n, 1 to 16, so n 0
    // gives a whole block of 16s.
    uint8_t last[block];
    std::memcpy(last, in, n);
    std::memset(last + n, int(block - n), block - n);
    s->mode.ProcessData(out, last, block);
}
