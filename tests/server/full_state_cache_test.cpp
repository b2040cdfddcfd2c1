// The compressed list kept for newcomers: what it hands out inflates to the
// list it was given, with the differences of the cycles since in order, and
// a list given up on is never handed out.
#include "foundation/crypto.h"
#include "protocol/net_frame.h"
#include "server/full_state_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace
{

Network_Packet message(uint8_t type, size_t bytes, uint8_t seed)
{
    Network_Packet p;
    p.append(type);
    for (size_t i = 0; i < bytes; ++i)
        p.append(uint8_t(seed + i * 7 % 251));
    NetSock__compress(p);
    return p;
}

// A message that does not compress, so that its size on the wire is its size.
Network_Packet noise(uint8_t type, size_t bytes, uint32_t seed)
{
    std::mt19937 rng(seed);
    Network_Packet p;
    p.append(type);
    for (size_t i = 0; i < bytes; ++i)
        p.append(uint8_t(rng()));
    NetSock__compress(p);
    return p;
}

// Collects until the list in the making is done (a freeze fails the test).
bool settle(full_state__cache& cache)
{
    for (int i = 0; i < 3000; ++i) {
        cache.collect();
        if (!cache.building())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(FullStateCache, AListIsHandedOutWithTheDifferencesSinceInOrderUntilTheyOutgrowIt)
{
    full_state__cache cache;
    Network_Packet list = message(4, 4 << 20, 1);
    const byte_vector plain = list.payload;
    cache.build(list);
    // Cycles go on while it is compressed: their differences follow it.
    const Network_Packet first = message(5, 100, 2), second = message(5, 200, 3);
    ASSERT_TRUE(cache.active());
    cache.add_difference(first);
    cache.add_difference(second);
    ASSERT_TRUE(settle(cache));

    Network_Packet* ready = cache.list();
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(crypto__gunzip(ready->scratch), plain);
    EXPECT_EQ(ready->payload, byte_vector{4}) << "only the compressed bytes are kept";
    ASSERT_EQ(cache.differences().size(), 2u);
    EXPECT_EQ(crypto__gunzip(cache.differences()[0].scratch), first.payload);
    EXPECT_EQ(crypto__gunzip(cache.differences()[1].scratch), second.payload);
    EXPECT_FALSE(cache.stale());

    // Enough cycles make a newer list worth building; past the most a newcomer
    // would be sent, the list is given up.
    const Network_Packet quiet = message(5, 4, 4);
    while (cache.differences().size() < full_state__cache::stale_differences)
        cache.add_difference(quiet);
    EXPECT_TRUE(cache.stale());
    while (cache.list() && cache.differences().size() <= full_state__cache::most_differences)
        cache.add_difference(quiet);
    EXPECT_EQ(cache.list(), nullptr);
    EXPECT_FALSE(cache.active());
}

TEST(FullStateCache, AListGivenUpWhileInTheMakingIsNeverHandedOut)
{
    full_state__cache cache;
    for (const char* how : {"cleared", "outgrown"}) {
        Network_Packet list = message(4, 32 << 20, 5);
        cache.build(list);
        if (std::string(how) == "cleared") {
            cache.clear();
        } else {
            // Differences past what the list may carry.
            const Network_Packet big = message(5, 1 << 20, 6);
            for (size_t i = 0; i <= full_state__cache::most_differences; ++i)
                cache.add_difference(big);
        }
        EXPECT_FALSE(cache.active()) << how;
        ASSERT_TRUE(settle(cache)) << how;
        EXPECT_EQ(cache.list(), nullptr) << how;
    }
    // The builder serves on.
    Network_Packet list = message(4, 1000, 7);
    cache.build(list);
    ASSERT_TRUE(settle(cache));
    ASSERT_NE(cache.list(), nullptr);
    EXPECT_TRUE(cache.differences().empty());
}

// What a newcomer is handed, list and differences together, never passes the
// bound: a newer list is wanted once the differences have taken half the room
// beside the list, the list is given up before they would pass it, and one
// that was outgrown while it was made is never handed out.
TEST(FullStateCache, AListAndItsDifferencesStayWithinWhatANewcomerIsHanded)
{
    full_state__cache cache;
    // A list that leaves less room beside it than its own size, so the bound,
    // not the list's size, is what the differences run into.
    const size_t list_bytes = full_state__cache::most_state_bytes * 3 / 5, step = size_t(1) << 20;
    Network_Packet list = noise(4, list_bytes, 1);
    cache.build(list);
    ASSERT_TRUE(settle(cache));
    ASSERT_NE(cache.list(), nullptr);
    const size_t kept = cache.list()->scratch.size();
    ASSERT_GE(kept, list_bytes);

    bool crowded_in_time = false;
    for (uint32_t i = 0; cache.list(); ++i) {
        ASSERT_LE(kept + cache.difference_bytes(), full_state__cache::most_state_bytes);
        // Half the room taken: a newer list is wanted while this one still serves.
        if (kept + 2 * cache.difference_bytes() > full_state__cache::most_state_bytes)
            crowded_in_time = cache.crowded();
        else
            EXPECT_FALSE(cache.crowded()) << cache.difference_bytes();
        cache.add_difference(noise(5, step, 100 + i));
    }
    EXPECT_TRUE(crowded_in_time);

    // The differences of the cycles while a list was made pass the bound
    // beside it once it is done: it is dropped, not handed out.
    Network_Packet again = noise(4, list_bytes, 2);
    cache.build(again);
    for (uint32_t i = 0; i < (full_state__cache::most_state_bytes - list_bytes) / step + 2; ++i)
        cache.add_difference(noise(5, step, 200 + i));
    ASSERT_TRUE(settle(cache));
    EXPECT_EQ(cache.list(), nullptr);
}

} // namespace
