// Key material must be zeroed before its memory goes back to the allocator.
// This program replaces the global allocation functions so that every block
// freed while a test watches is searched for the watched bytes first.
#include "foundation/channel_key.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace
{

std::atomic<bool> watching{false};
std::array<std::array<uint8_t, 16>, 2> watched{};
std::atomic<int> freed_with_secret{0};

void inspect(void* p)
{
    if (!p || !watching.load())
        return;
    const size_t n = malloc_usable_size(p);
    const auto* bytes = static_cast<const uint8_t*>(p);
    for (const auto& pattern : watched)
        if (n >= pattern.size() && memmem(bytes, n, pattern.data(), pattern.size()))
            ++freed_with_secret;
}

void* allocate(size_t n)
{
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(size_t n)
{
    return allocate(n);
}
void* operator new[](size_t n)
{
    return allocate(n);
}
void operator delete(void* p) noexcept
{
    inspect(p), std::free(p);
}
void operator delete[](void* p) noexcept
{
    inspect(p), std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    inspect(p), std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    inspect(p), std::free(p);
}

namespace
{

// Derives a key from "old passphrase", watches its key and IV bytes, runs the
// operation, destroys the key, and counts the freed blocks that still held them.
int freed_copies_after(const std::function<void(channel_key&)>& op)
{
    freed_with_secret = 0;
    {
        channel_key k;
        k.derive_from_passphrase(L"old passphrase");
        std::copy(k.key.begin(), k.key.end(), watched[0].begin());
        std::copy(k.iv.begin(), k.iv.end(), watched[1].begin());
        watching = true;
        op(k);
    }
    watching = false;
    return freed_with_secret.load();
}

} // namespace

TEST(ChannelKeyWipe, NoFreedBlockKeepsKeyMaterial)
{
    struct {
        const char* name;
        std::function<void(channel_key&)> op;
    } const cases[] = {
        {"destruction", [](channel_key&) {}},
        {"copy assigned over", [](channel_key& k) { k = channel_key::randomize(); }},
        {"copy assigned empty",
         [](channel_key& k) {
             const channel_key empty;
             k = empty;
         }},
        {"moved over", [](channel_key& k) { k = channel_key::randomize(); }},
        {"derived again", [](channel_key& k) { k.derive_from_passphrase(L"new"); }},
        {"copy destroyed", [](channel_key& k) { channel_key copy(k); }},
        {"match temporary", [](channel_key& k) { EXPECT_TRUE(k.matches_passphrase(L"old passphrase")); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(freed_copies_after(c.op), 0) << c.name;
}

// The watch itself works: a plain copy of the key is caught when freed.
TEST(ChannelKeyWipe, WatchCatchesAnUnwipedCopy)
{
    EXPECT_EQ(freed_copies_after([](channel_key& k) { byte_vector leak = k.key; }), 1);
}
