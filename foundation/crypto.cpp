#include "foundation/crypto.h"

#include <crypto++/filters.h>
#include <crypto++/gzip.h>
#include <crypto++/misc.h>
#include <crypto++/modes.h>
#include <crypto++/osrng.h>
#include <crypto++/secblock.h>
#include <crypto++/twofish.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

struct inflate_limit_exceeded {
};

// Collects inflated bytes and stops the inflater as soon as the cap is passed,
// so a bomb costs at most the cap plus one window, never its full expansion.
class capped_sink : public CryptoPP::Bufferless<CryptoPP::Sink>
{
  public:
    capped_sink(byte_vector& out, size_t cap) : out_(out), cap_(cap) {}

    size_t Put2(const CryptoPP::byte* in, size_t length, int, bool) override
    {
        if (length > cap_ - out_.size())
            throw inflate_limit_exceeded{};
        out_.insert(out_.end(), in, in + length);
        return 0;
    }

  private:
    byte_vector& out_;
    size_t cap_;
};

// Appends the cipher's output to the archive image.
class append_sink : public CryptoPP::Bufferless<CryptoPP::Sink>
{
  public:
    explicit append_sink(byte_vector& out) : out_(out) {}

    size_t Put2(const CryptoPP::byte* in, size_t length, int, bool) override
    {
        out_.insert(out_.end(), in, in + length);
        return 0;
    }

  private:
    byte_vector& out_;
};

// Hands inflated bytes on as they come, with the same cap as capped_sink.
class passing_sink : public CryptoPP::Bufferless<CryptoPP::Sink>
{
  public:
    passing_sink(const std::function<void(const uint8_t*, size_t)>& take, size_t cap, size_t& total)
        : take_(take), cap_(cap), total_(total)
    {
    }

    size_t Put2(const CryptoPP::byte* in, size_t length, int, bool) override
    {
        if (length > cap_ - total_)
            throw inflate_limit_exceeded{};
        total_ += length;
        if (length)
            take_(in, length);
        return 0;
    }

  private:
    const std::function<void(const uint8_t*, size_t)>& take_;
    size_t cap_;
    size_t& total_;
};

// The 16-byte key or IV the cipher uses: the first bytes of the given one,
// zero-padded. Wiped when it goes out of scope.
CryptoPP::SecByteBlock prepare16(const byte_vector& given)
{
    CryptoPP::SecByteBlock block(16);
    std::memset(block.data(), 0, block.size());
    std::memcpy(block.data(), given.data(), std::min<size_t>(given.size(), 16));
    return block;
}

template <typename Mode>
void run_cipher(const byte_vector& data, byte_vector& output, const byte_vector& key, const byte_vector& iv)
{
    const auto k = prepare16(key);
    const auto v = prepare16(iv);
    Mode mode;
    mode.SetKeyWithIV(k.data(), k.size(), v.data(), v.size());
    CryptoPP::StreamTransformationFilter filter(mode, nullptr,
                                                CryptoPP::StreamTransformationFilter::PKCS_PADDING);
    filter.Put(data.data(), data.size());
    filter.MessageEnd();
    const size_t n = static_cast<size_t>(filter.MaxRetrievable());
    output.resize(n);
    filter.Get(output.data(), n);
}

using twofish_cbc_encryption = CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption;

// A connection sends every frame under one key, and setting a key up costs
// more than encrypting a frame of a cycle: each thread keeps the ciphers of
// the last few keys it used (their schedules wiped when it ends), and a frame
// only starts the chain again from its IV.
struct kept_encryptor {
    CryptoPP::SecByteBlock key{16};
    twofish_cbc_encryption mode;
    uint64_t used = 0;
    bool keyed = false;
};
constexpr size_t encryptors_kept = 4;

twofish_cbc_encryption& encryptor_for(const CryptoPP::SecByteBlock& key, const CryptoPP::SecByteBlock& iv)
{
    thread_local std::array<kept_encryptor, encryptors_kept> kept;
    thread_local uint64_t uses = 0;
    kept_encryptor* oldest = &kept[0];
    for (kept_encryptor& e : kept) {
        if (e.keyed && CryptoPP::VerifyBufsEqual(e.key.data(), key.data(), 16)) {
            e.used = ++uses;
            e.mode.Resynchronize(iv.data(), int(iv.size()));
            return e.mode;
        }
        if (e.used < oldest->used)
            oldest = &e;
    }
    // Marked unkeyed until the new key is in, so a failure leaves no entry
    // that claims a key its cipher does not hold.
    oldest->keyed = false;
    oldest->mode.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
    std::memcpy(oldest->key.data(), key.data(), 16);
    oldest->keyed = true;
    oldest->used = ++uses;
    return oldest->mode;
}

} // namespace

namespace
{
// Appends what the compressor writes to the output of the call in progress.
class vector_sink : public CryptoPP::Bufferless<CryptoPP::Sink>
{
  public:
    size_t Put2(const CryptoPP::byte* in, size_t length, int, bool) override
    {
        out->insert(out->end(), in, in + length);
        return 0;
    }
    byte_vector* out = nullptr;
};

// A compressor builds and, when destroyed, wipes some 200 KiB of tables:
// for the messages and log lines of a few hundred bytes sent every cycle,
// more than the compressing itself. A few are kept for any thread to reuse;
// each message starts a new stream, with the same bytes a new one writes.
struct kept_gzip {
    int level = 0;
    std::unique_ptr<CryptoPP::Gzip> gzip;
    vector_sink* sink = nullptr;
};
constexpr size_t gzip_kept_most = 4;
struct gzip_shelf {
    std::mutex lock;
    std::vector<kept_gzip> kept;
};
// Never destroyed: a thread may still compress while the program ends.
gzip_shelf& gzip_kept()
{
    static gzip_shelf* shelf = new gzip_shelf;
    return *shelf;
}

kept_gzip take_gzip(int level)
{
    {
        gzip_shelf& shelf = gzip_kept();
        std::lock_guard<std::mutex> guard(shelf.lock);
        for (auto it = shelf.kept.begin(); it != shelf.kept.end(); ++it)
            if (it->level == level) {
                kept_gzip k = std::move(*it);
                shelf.kept.erase(it);
                return k;
            }
    }
    kept_gzip k;
    k.level = level;
    k.sink = new vector_sink;
    k.gzip = std::make_unique<CryptoPP::Gzip>(k.sink, static_cast<unsigned>(level), 15, true);
    return k;
}

void give_back_gzip(kept_gzip&& k)
{
    k.sink->out = nullptr;
    gzip_shelf& shelf = gzip_kept();
    std::lock_guard<std::mutex> guard(shelf.lock);
    if (shelf.kept.size() < gzip_kept_most)
        shelf.kept.push_back(std::move(k));
}
} // namespace

bool crypto__gzip_into(const byte_vector& data, byte_vector& output, int level)
{
    return crypto__gzip_into(data, output, level, {});
}

bool crypto__gzip_into(const byte_vector& data, byte_vector& output, int level,
                       const std::function<bool()>& go_on)
{
    output.clear();
    if (data.empty())
        return false;
    try {
        kept_gzip k = take_gzip(std::clamp(level, 0, 9));
        k.sink->out = &output;
        // A piece takes a few milliseconds to compress.
        constexpr size_t piece = size_t(64) << 10;
        const size_t step = go_on ? piece : data.size();
        for (size_t at = 0; at < data.size(); at += step) {
            if (go_on && !go_on()) {
                // A stream left part way is not put back on the shelf.
                output.clear();
                return false;
            }
            k.gzip->Put(data.data() + at, std::min(step, data.size() - at));
        }
        k.gzip->MessageEnd();
        // One that failed part way is not kept: its state is unknown.
        give_back_gzip(std::move(k));
        return !output.empty();
    } catch (...) {
        output.clear();
        return false;
    }
}

byte_vector crypto__gzip(const byte_vector& data, int level)
{
    byte_vector out;
    crypto__gzip_into(data, out, level);
    return out;
}

bool crypto__gunzip_into(const byte_vector& data, byte_vector& output, size_t max_size, bool* over_limit)
{
    output.clear();
    if (over_limit)
        *over_limit = false;
    if (data.empty())
        return false;
    try {
        CryptoPP::Gunzip gunzip(new capped_sink(output, max_size));
        gunzip.Put(data.data(), data.size());
        gunzip.MessageEnd();
    } catch (const inflate_limit_exceeded&) {
        if (over_limit)
            *over_limit = true;
        output.clear();
        return false;
    } catch (...) {
        output.clear();
        return false;
    }
    return !output.empty();
}

byte_vector crypto__gunzip(const byte_vector& data)
{
    byte_vector out;
    crypto__gunzip_into(data, out);
    return out;
}

bool crypto__twofish_cbc_encrypt_into(const byte_vector& data, byte_vector& output, const byte_vector& key,
                                      const byte_vector& iv)
{
    output.clear();
    if (data.empty() || key.empty() || iv.empty())
        return false;
    try {
        twofish_cbc_encryption& mode = encryptor_for(prepare16(key), prepare16(iv));
        // PKCS#7: 1 to 16 bytes, each holding their count, so a whole block
        // of them when the data fills its last block.
        constexpr size_t block = 16;
        const size_t padded = (data.size() / block + 1) * block;
        output.resize(padded);
        std::memcpy(output.data(), data.data(), data.size());
        std::memset(output.data() + data.size(), int(padded - data.size()), padded - data.size());
        mode.ProcessData(output.data(), output.data(), padded);
        return true;
    } catch (...) {
        crypto__wipe(output);
        return false;
    }
}

bool crypto__twofish_cbc_decrypt_into(const byte_vector& data, byte_vector& output, const byte_vector& key,
                                      const byte_vector& iv)
{
    output.clear();
    if (data.empty() || key.empty() || iv.empty())
        return false;
    try {
        run_cipher<CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption>(data, output, key, iv);
        return !output.empty();
    } catch (const CryptoPP::Exception&) {
        // wrong length or padding; memory exhaustion still reaches the caller
        crypto__wipe(output);
        return false;
    }
}

byte_vector crypto__twofish_cbc_encrypt(const byte_vector& data, const byte_vector& key,
                                        const byte_vector& iv)
{
    byte_vector out;
    crypto__twofish_cbc_encrypt_into(data, out, key, iv);
    return out;
}

byte_vector crypto__twofish_cbc_decrypt(const byte_vector& data, const byte_vector& key,
                                        const byte_vector& iv)
{
    byte_vector out;
    crypto__twofish_cbc_decrypt_into(data, out, key, iv);
    return out;
}

byte_vector crypto__compress_encrypt(const byte_vector& data, int level, const byte_vector& key,
                                     const byte_vector& iv)
{
    byte_vector packed, out;
    if (crypto__gzip_into(data, packed, level))
        crypto__twofish_cbc_encrypt_into(packed, out, key, iv);
    crypto__wipe(packed);
    return out;
}

byte_vector crypto__decrypt_decompress(const byte_vector& data, const byte_vector& key, const byte_vector& iv)
{
    byte_vector packed, out;
    if (crypto__twofish_cbc_decrypt_into(data, packed, key, iv))
        crypto__gunzip_into(packed, out);
    crypto__wipe(packed);
    return out;
}

struct crypto__compress_encrypt__stream::state {
    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption mode;
    byte_vector out;
    // Owns the cipher filter and the sink behind it.
    std::unique_ptr<CryptoPP::Gzip> gzip;
    bool failed = false;
    bool any = false;
};

crypto__compress_encrypt__stream::crypto__compress_encrypt__stream(int level, const byte_vector& key,
                                                                   const byte_vector& iv)
    : s(std::make_unique<state>())
{
    if (key.empty() || iv.empty()) {
        s->failed = true;
        return;
    }
    try {
        const auto k = prepare16(key);
        const auto v = prepare16(iv);
        s->mode.SetKeyWithIV(k.data(), k.size(), v.data(), v.size());
        s->gzip = std::make_unique<CryptoPP::Gzip>(
            new CryptoPP::StreamTransformationFilter(s->mode, new append_sink(s->out),
                                                     CryptoPP::StreamTransformationFilter::PKCS_PADDING),
            static_cast<unsigned>(std::clamp(level, 0, 9)), 15, true);
    } catch (...) {
        s->failed = true;
    }
}

crypto__compress_encrypt__stream::~crypto__compress_encrypt__stream() = default;

void crypto__compress_encrypt__stream::put(const void* data, size_t size)
{
    if (s->failed || size == 0)
        return;
    try {
        s->gzip->Put(static_cast<const CryptoPP::byte*>(data), size);
        s->any = true;
    } catch (...) {
        s->failed = true;
    }
}

byte_vector crypto__compress_encrypt__stream::finish()
{
    byte_vector image;
    if (!s->failed && s->any) {
        try {
            s->gzip->MessageEnd();
            image.swap(s->out);
        } catch (...) {
        }
    }
    s->gzip.reset();
    s->failed = true;
    return image;
}

bool crypto__decrypt_decompress__each(const byte_vector& data, const byte_vector& key, const byte_vector& iv,
                                      const std::function<void(const uint8_t*, size_t)>& take,
                                      size_t max_size)
{
    if (data.empty() || key.empty() || iv.empty())
        return false;
    size_t total = 0;
    try {
        const auto k = prepare16(key);
        const auto v = prepare16(iv);
        CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption mode;
        mode.SetKeyWithIV(k.data(), k.size(), v.data(), v.size());
        CryptoPP::StreamTransformationFilter filter(
            mode, new CryptoPP::Gunzip(new passing_sink(take, max_size, total)),
            CryptoPP::StreamTransformationFilter::PKCS_PADDING);
        filter.Put(data.data(), data.size());
        filter.MessageEnd();
    } catch (const CryptoPP::Exception&) {
        return false;
    } catch (const inflate_limit_exceeded&) {
        return false;
    }
    return total > 0;
}

bool crypto__compress_encrypt__packet(const byte_vector& payload, byte_vector& output, byte_vector& scratch,
                                      int level, const byte_vector& key, const byte_vector& iv)
{
    output.clear();
    if (!crypto__gzip_into(payload, scratch, level))
        return false;
    return crypto__twofish_cbc_encrypt_into(scratch, output, key, iv);
}

bool crypto__decrypt_decompress__packet(const byte_vector& data, byte_vector& output, byte_vector& scratch,
                                        const byte_vector& key, const byte_vector& iv, size_t max_size,
                                        bool* over_limit)
{
    output.clear();
    if (over_limit)
        *over_limit = false;
    if (!crypto__twofish_cbc_decrypt_into(data, scratch, key, iv))
        return false;
    return crypto__gunzip_into(scratch, output, max_size, over_limit);
}

byte_vector crypto__random_alnum(uint32_t n)
{
    constexpr unsigned alphabet_size = sizeof(crypto__alnum_alphabet) - 1;
    // 248 = 4 * 62: bytes at or above it are drawn again, so every character
    // is equally likely.
    constexpr unsigned accept_below = 256 - 256 % alphabet_size;
    byte_vector out;
    out.reserve(n);
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::SecByteBlock pool(64);
    while (out.size() < n) {
        rng.GenerateBlock(pool.data(), pool.size());
        for (size_t i = 0; i < pool.size() && out.size() < n; ++i)
            if (pool[i] < accept_below)
                out.push_back(static_cast<uint8_t>(crypto__alnum_alphabet[pool[i] % alphabet_size]));
    }
    return out;
}

void crypto__wipe(byte_vector& bytes)
{
    // the spare capacity may still hold earlier contents
    bytes.resize(bytes.capacity());
    if (!bytes.empty())
        CryptoPP::SecureWipeBuffer(bytes.data(), bytes.size());
    bytes.clear();
}

void crypto__wipe_memory(void* data, size_t size)
{
    if (data && size)
        CryptoPP::SecureWipeBuffer(static_cast<CryptoPP::byte*>(data), size);
}
