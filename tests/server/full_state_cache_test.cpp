// The state kept for newcomers: what it hands out inflates to the payloads it
// was given, its place in the stream leads to the messages of the cycles
// since in order, a state given up on is never handed out, and only a few
// states are ever alive at once.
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
    return p;
}

NetSock__shared shared(Network_Packet p)
{
    NetSock__compress(p);
    return NetSock__share(p);
}

// The four parts of a state with the given list.
struct parts {
    Network_Packet list, history = message(9, 1000, 1), log = message(7, 100, 2), pacekeeper = message(1, 1, 0);
};

void build(full_state__cache& cache, Network_Packet list, const NetSock__stream& stream, uint64_t cycle,
           bool at_once = false)
{
    parts p;
    p.list = std::move(list);
    cache.build(p.list, p.history, p.log, p.pacekeeper, stream.end(), cycle, at_once);
}

// Collects until the state in the making is done (a freeze fails the test).
bool settle(full_state__cache& cache, const NetSock__stream& stream)
{
    for (int i = 0; i < 3000; ++i) {
        cache.collect(stream);
        if (!cache.building())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(FullStateCache, AStateIsHandedOutWithTheMessagesSinceInOrderUntilTheyOutgrowIt)
{
    full_state__cache cache;
    NetSock__stream stream;
    stream.append(shared(message(5, 50, 9))); // before it: never part of it
    Network_Packet list = message(4, 4 << 20, 1);
    const byte_vector plain = list.payload;
    build(cache, std::move(list), stream, 1);
    // Cycles go on while it is compressed: their messages follow it.
    const Network_Packet first = message(5, 100, 2), second = message(8, 200, 3);
    stream.append(shared(first));
    stream.append(shared(second));
    ASSERT_TRUE(settle(cache, stream));

    const full_state__snapshot* ready = cache.ready();
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(crypto__gunzip(ready->list->compressed()), plain);
    EXPECT_EQ(ready->list->type(), 4);
    EXPECT_EQ(ready->history->type(), 9);
    EXPECT_EQ(ready->log->type(), 7);
    EXPECT_EQ(ready->pacekeeper->type(), 1);
    NetSock__stream_place at = ready->tail;
    for (const Network_Packet* m : {&first, &second}) {
        ASSERT_TRUE(at->filled);
        EXPECT_EQ(crypto__gunzip(at->message->compressed()), m->payload);
        at = at->next;
    }
    EXPECT_FALSE(at->filled);
    EXPECT_EQ(cache.state_bytes(stream), ready->head_wire() + ready->tail_bytes(stream));
    EXPECT_FALSE(cache.stale(stream, 2));

    // Enough cycles make a newer state worth making for a newcomer; more make
    // it wanted now.
    EXPECT_TRUE(cache.stale(stream, 1 + full_state__cache::stale_cycles));
    EXPECT_FALSE(cache.crowded(stream, full_state__cache::stale_cycles));
    EXPECT_TRUE(cache.crowded(stream, 1 + full_state__cache::most_cycles));
    // Past what a newcomer may be handed, it is given up.
    const NetSock__shared big = shared(noise(5, 1 << 20, 4));
    while (cache.ready() && cache.ready()->tail_bytes(stream) < full_state__cache::most_state_bytes) {
        stream.append(big);
        cache.collect(stream);
    }
    EXPECT_EQ(cache.ready(), nullptr);
}

TEST(FullStateCache, AStateGivenUpWhileInTheMakingIsNeverHandedOut)
{
    full_state__cache cache;
    NetSock__stream stream;
    for (const char* how : {"cleared", "outgrown"}) {
        build(cache, message(4, 32 << 20, 5), stream, 1);
        if (std::string(how) == "cleared") {
            cache.clear();
        } else {
            // Messages behind it past what a newcomer may be handed.
            const NetSock__shared big = shared(message(5, 1 << 20, 6));
            while (stream.end_offset() <= 2 * full_state__cache::most_state_bytes)
                stream.append(shared(noise(5, 1 << 20, uint32_t(stream.end_offset()))));
        }
        ASSERT_TRUE(settle(cache, stream)) << how;
        EXPECT_EQ(cache.ready(), nullptr) << how;
    }
    // The builder serves on.
    build(cache, message(4, 1000, 7), stream, 2);
    ASSERT_TRUE(settle(cache, stream));
    ASSERT_NE(cache.ready(), nullptr);
    EXPECT_FALSE(cache.ready()->tail->filled);
}

// What a newcomer is handed, list and the messages behind it together, never
// passes the bound: a newer state is wanted once they have taken half the
// room beside the list, and the state is given up before they would pass it.
TEST(FullStateCache, AStateAndTheMessagesBehindItStayWithinWhatANewcomerIsHanded)
{
    full_state__cache cache;
    NetSock__stream stream;
    // A list that leaves less room beside it than its own size, so the bound,
    // not the list's size, is what the messages run into.
    const size_t list_bytes = full_state__cache::most_state_bytes * 3 / 5, step = size_t(1) << 20;
    build(cache, noise(4, list_bytes, 1), stream, 1);
    ASSERT_TRUE(settle(cache, stream));
    ASSERT_NE(cache.ready(), nullptr);
    const size_t kept = cache.ready()->list->wire_size();
    ASSERT_GE(kept, list_bytes);

    bool crowded_in_time = false;
    for (uint32_t i = 0; cache.ready(); ++i) {
        const size_t behind = cache.ready()->tail_bytes(stream);
        ASSERT_LE(kept + behind, full_state__cache::most_state_bytes);
        if (kept + 2 * behind > full_state__cache::most_state_bytes)
            crowded_in_time = cache.crowded(stream, 2);
        else
            EXPECT_FALSE(cache.crowded(stream, 2)) << behind;
        stream.append(shared(noise(5, step, 100 + i)));
        cache.collect(stream);
    }
    EXPECT_TRUE(crowded_in_time);
}

// However many newcomers came in whatever cycles, only a few states are alive:
// one that newcomers still hold counts until they have let go of it.
TEST(FullStateCache, NoNewStateIsMadeWhileTheMostAreAlive)
{
    full_state__cache cache;
    NetSock__stream stream;
    std::vector<NetSock__shared> held; // what newcomers still have to send
    for (uint64_t cycle = 1; cycle <= full_state__cache::most_states; ++cycle) {
        ASSERT_TRUE(cache.may_build()) << cycle;
        build(cache, message(4, 1000, uint8_t(cycle)), stream, cycle, true);
        cache.collect(stream);
        ASSERT_NE(cache.ready(), nullptr);
        held.push_back(cache.ready()->list);
    }
    EXPECT_EQ(cache.states_alive(), full_state__cache::most_states);
    EXPECT_FALSE(cache.may_build());
    held.erase(held.begin());
    EXPECT_TRUE(cache.may_build()) << "the oldest was let go of";
    cache.clear();
    held.clear();
    EXPECT_EQ(cache.states_alive(), 0u);
}
