/*
 * Seeds one Mersenne Twister once per process and serves uniform integers from it under a mutex,
 * while the secure functions draw bytes from os_random__fill and never touch that engine.
 * random__int and random__int_range both lock the shared engine and map its 32-bit outputs through
 * random__int_range_on, which also runs on any engine a caller supplies. The secure functions
 * throw std::runtime_error on failure, and random__secure_string drops the bytes that would favour
 * some characters.
 */
#include "foundation/random.h"

#include "platform/os_random.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace
{
// std::random_device may throw when no source is available; the seed then comes from
// os_random__fill, and only if that also fails from the steady clock.
std::uint32_t draw_seed()
{
    try {
        std::random_device device;
        return device();
    } catch (...) {
    }
    std::uint32_t seed = 0;
    if (os_random__fill(&seed, sizeof seed) == 0)
        return seed;
    return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

struct shared_engine {
    std::mutex lock;
    // Seeded once, when the shared instance is first built.
    std::mt19937 engine{draw_seed()};
};

shared_engine& engine_instance()
{
    // A function-local static, so its construction happens once even when several threads arrive
    // at the same time.
    static shared_engine instance;
    return instance;
}

// Built before main so that the first draw on any thread finds it ready.
[[maybe_unused]] const bool engine_primed = (random_charset::instance(), engine_instance(), true);
} // namespace

// alphabet is built from letters and digits, which works only because those two members are
// declared before it.
random_charset::random_charset()
    : letters(L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), digits(L"0123456789"),
      alphabet(letters + digits)
{
}

random_charset& random_charset::instance()
{
    static random_charset instance;
    return instance;
}

int random__int_range_on(std::mt19937& engine, int a, int b)
{
    const int low = a < b ? a : b;
    const int high = a < b ? b : a;
    const std::uint32_t range = static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low);
    // A range covering all 2^32 values needs no mapping: the raw output shifted by low is already
    // uniform.
    if (range == 0xFFFFFFFFu)
        return static_cast<int>(static_cast<std::uint32_t>(engine()) + static_cast<std::uint32_t>(low));
    // rejection keeps every value equally likely
    const std::uint32_t buckets = range + 1;
    // For 1..6: buckets 6, scale 715827882, bound 4294967292; the four outputs at or above bound
    // are drawn again, and x / scale then falls in 0..5 before low is added.
    const std::uint32_t scale = 0xFFFFFFFFu / buckets;
    const std::uint32_t bound = buckets * scale;
    std::uint32_t x;
    do
        x = static_cast<std::uint32_t>(engine());
    while (x >= bound);
    return static_cast<int>(x / scale + static_cast<std::uint32_t>(low));
}

int random__int_range(const random_charset&, int a, int b)
{
    auto& shared = engine_instance();
    // The lock is held across the whole rejection loop, so concurrent callers never interleave
    // draws from the engine.
    std::lock_guard<std::mutex> guard(shared.lock);
    return random__int_range_on(shared.engine, a, b);
}

int random__int(int a, int b)
{
    return random__int_range(random_charset::instance(), a, b);
}

void random__secure_bytes(void* out, std::size_t count)
{
    // A zero count returns before the buffer check, so a null buffer is accepted when nothing is
    // asked for.
    if (count == 0)
        return;
    if (!out)
        throw std::runtime_error("random__secure_bytes : no output buffer");
    if (os_random__fill(out, count) != 0)
        throw std::runtime_error("random__secure_bytes : the system's secure generator failed");
}

std::string random__secure_string(const std::string& alphabet, std::size_t count)
{
    if (alphabet.empty() || alphabet.size() > 256)
        throw std::runtime_error("random__secure_string : the alphabet must hold 1 to 256 characters");
    std::string out;
    out.reserve(count);
    const std::size_t n = alphabet.size();
    // bytes at or above the largest multiple of n are dropped, so no character is favoured
    const std::size_t limit = 256 - 256 % n;
    unsigned char pool[256];
    while (out.size() < count) {
        // Bytes are fetched 256 at a time and refilled until count characters have been kept,
        // because skipped bytes make the yield of one batch uncertain.
        random__secure_bytes(pool, sizeof pool);
        for (unsigned char b : pool) {
            if (b >= limit)
                continue;
            out.push_back(alphabet[b % n]);
            if (out.size() == count)
                break;
        }
    }
    return out;
}

std::string random__secure_alnum(std::size_t count)
{
    static const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    return random__secure_string(alnum, count);
}
