/*
 * Holds one channel's key and IV and zeroes them whenever they are replaced or destroyed: the
 * destructor and both assignment operators call wipe before anything else. derive_from_passphrase
 * starts from the built-in seeds, fixed at 16 bytes, and adds each passphrase unit into them. It
 * then maps every byte into the built-in alphabet. matches_passphrase repeats that derivation and
 * compares the results, while randomize skips it and draws random alphanumeric bytes.
 */
#include "foundation/channel_key.h"

#include "foundation/builtin_secrets.h"
#include "foundation/crypto.h"

namespace
{

// Zeroes the bytes and gives the buffer back, so no copy of it stays behind.
void release(byte_vector& v)
{
    crypto__wipe(v);
    // Swapping with an empty vector also frees the capacity, which clear would keep allocated.
    byte_vector().swap(v);
}

} // namespace

channel_key::channel_key(const channel_key& other) : key(other.key), iv(other.iv) {}

channel_key::channel_key(channel_key&& other) noexcept : key(std::move(other.key)), iv(std::move(other.iv)) {}

channel_key::~channel_key()
{
    wipe();
}

void channel_key::wipe()
{
    release(key);
    release(iv);
}

channel_key& channel_key::operator=(const channel_key& other)
{
    // Without this guard, self-assignment would wipe the very buffers it then copies from.
    if (this != &other) {
        wipe();
        key = other.key;
        iv = other.iv;
    }
    return *this;
}

channel_key& channel_key::operator=(channel_key&& other) noexcept
{
    if (this != &other) {
        wipe();
        key = std::move(other.key);
        iv = std::move(other.iv);
    }
    return *this;
}

void channel_key::derive_from_passphrase(const CStdStr<wchar_t>& passphrase)
{
    const builtin_secrets& secrets = builtin_secrets__get();
    wipe();
    key = secrets.key_seed;
    iv = secrets.iv_seed;
    // Shorter seeds are padded with zero bytes and longer ones are cut, so the loops below can
    // index 0 to 15.
    key.resize(16, 0);
    iv.resize(16, 0);

    // The sum per position runs over UTF-16 code units, as the peer counts them.
    std::u16string units = ss_wide_to_utf16(passphrase);
    for (size_t i = 0; i < units.size(); ++i) {
        const auto b = static_cast<uint8_t>(units[i] & 0xFF);
        // Positions wrap every 16 units, so the 17th unit adds into byte 0 again, and sums wrap
        // modulo 256.
        key[i % 16] = static_cast<uint8_t>(key[i % 16] + b);
        iv[i % 16] = static_cast<uint8_t>(iv[i % 16] + b);
    }
    crypto__wipe_memory(units.data(), units.size() * sizeof(char16_t));
    const std::string& alphabet = secrets.alphabet;
    for (size_t j = 0; j < 16; ++j) {
        // Each byte becomes alphabet[byte % size], so the key and IV hold only alphabet
        // characters.
        key[j] = static_cast<uint8_t>(alphabet[key[j] % alphabet.size()]);
        iv[j] = static_cast<uint8_t>(alphabet[iv[j] % alphabet.size()]);
    }
}

bool channel_key::matches_passphrase(const CStdStr<wchar_t>& passphrase) const
{
    channel_key derived;
    derived.derive_from_passphrase(passphrase);
    return derived.iv == iv && derived.key == key;
}

channel_key channel_key::randomize()
{
    channel_key k;
    k.key = crypto__random_alnum(16);
    k.iv = crypto__random_alnum(16);
    return k;
}
