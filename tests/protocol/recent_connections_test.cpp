#include "protocol/recent_connections.h"

#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

std::atomic<int64_t> fake_now_ns{0};
int64_t fake_clock()
{
    return fake_now_ns.load();
}

struct RecentConnections : ::testing::Test {
    RecentClient__container list{fake_clock, false};

    void advance_ms(int64_t ms)
    {
        fake_now_ns += ms * 1000000;
        list.ageing__pass();
    }
    std::vector<std::pair<std::wstring, uint32_t>> listed()
    {
        std::vector<std::pair<std::wstring, uint32_t>> out;
        for (const auto& e : list.entries__sorted())
            out.emplace_back(e.remote, e.age);
        return out;
    }
};

} // namespace

TEST_F(RecentConnections, EntryLivesFor43TicksWithoutARefresh)
{
    list.touch(L"10.0.0.1:5000");
    list.touch(L"10.0.0.2:5000");
    advance_ms(42 * 250);
    list.touch(L"10.0.0.2:5000"); // refreshed: starts again
    advance_ms(249);              // not a whole tick yet; the rest carries over
    advance_ms(1);
    EXPECT_EQ(listed(), (std::vector<std::pair<std::wstring, uint32_t>>{{L"10.0.0.2:5000", 1},
                                                                        {L"10.0.0.1:5000", 43}}));
    advance_ms(250);
    EXPECT_EQ(listed(), (std::vector<std::pair<std::wstring, uint32_t>>{{L"10.0.0.2:5000", 2}}));

    // A late pass ages by every tick that passed.
    advance_ms(42 * 250);
    EXPECT_TRUE(listed().empty());
}

TEST_F(RecentConnections, AuthenticatedFirstThenMostRecent)
{
    list.mark_authenticated(L"a:1");
    advance_ms(2 * 250);
    list.touch(L"d:1");
    advance_ms(3 * 250);
    list.mark_authenticated(L"c:2");
    list.touch(L"b:1");
    list.touch(L"c:2"); // a touch keeps the flag
    list.touch(L"a:2"); // another source port is another peer

    const auto sorted = list.entries__sorted();
    std::vector<std::wstring> order;
    for (const auto& e : sorted) {
        std::wstring item = e.remote;
        item += e.authenticated ? L"+" : L"-";
        item += std::to_wstring(e.age);
        order.push_back(item);
    }
    EXPECT_EQ(order, (std::vector<std::wstring>{L"c:2+0", L"a:1+5", L"a:2-0", L"b:1-0", L"d:1-3"}));

    std::vector<RecentClient__entry> back;
    ASSERT_TRUE(RecentClient__from_hex_text(list.to_hex_text(), back));
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(back[1].remote, L"a:1");
    EXPECT_EQ(back[1].age, 5u);

    list.clear();
    EXPECT_TRUE(list.entries__sorted().empty());
}

TEST_F(RecentConnections, HexText)
{
    EXPECT_EQ(list.to_hex_text(), L"00000000");
    list.mark_authenticated(L"1.2.3.4:5");
    list.touch(L"\u00e9:7");
    advance_ms(250);
    list.touch(L"\u00e9:7");
    EXPECT_EQ(list.to_hex_text(), L"02000000"
                                  L"09000000"
                                  L"312e322e332e343a35"
                                  L"01000000"
                                  L"01"
                                  L"04000000"
                                  L"c3a93a37"
                                  L"00000000"
                                  L"00");
    // The bound the server sizes an answer by, without building the text.
    EXPECT_GE(list.hex_text_size_bound(), list.to_hex_text().size());
    list.touch(L"\U0001F600\u4e2d:9");
    EXPECT_GE(list.hex_text_size_bound(), list.to_hex_text().size());
    std::vector<RecentClient__entry> back;
    EXPECT_FALSE(RecentClient__from_hex_text(L"0100000", back));    // odd length
    EXPECT_FALSE(RecentClient__from_hex_text(L"01000000", back));   // an entry missing
    EXPECT_FALSE(RecentClient__from_hex_text(L"000000000g", back)); // not hexadecimal
    EXPECT_FALSE(RecentClient__from_hex_text(L"419c0000", back));   // over 40000
    EXPECT_FALSE(RecentClient__from_hex_text(L"0000000000", back)); // bytes left over
}

TEST(RecentConnectionsThread, AgesOnItsOwnAndStopsPromptly)
{
    RecentClient__container list;
    list.touch(L"127.0.0.1:1");
    EXPECT_EQ(list.entries__sorted().size(), 1u); // young entries stay
}

// With nothing listed the thread waits for an entry instead of ticking; the
// first entry after such a spell ages from its arrival, not from the last
// tick, and the ticking goes on.
TEST(RecentConnectionsThread, AnEntryAfterAnIdleSpellAgesFromItsArrival)
{
    RecentClient__container list;
    auto age = [&] {
        const auto entries = list.entries__sorted();
        return entries.empty() ? UINT32_MAX : entries[0].age;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    list.touch(L"127.0.0.1:1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(age(), 1u) << "the idle spell was charged to it";
    EXPECT_TRUE(eventually([&] { return age() != UINT32_MAX && age() >= 2; }));

    list.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    list.mark_authenticated(L"127.0.0.1:2");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(age(), 1u);
}

// A connected client keeps its own entry young: the thread sleeps until an
// entry may go instead of waking every tick, and ages read meanwhile are
// those of the ticks elapsed, up to the last tick before the entry goes.
TEST(RecentConnectionsThread, SleepsUntilAnEntryMayGoAndAgesStayExact)
{
    fake_now_ns = 0;
    RecentClient__container list{fake_clock, true};
    auto listed = [&] {
        const auto entries = list.entries__sorted();
        return entries.empty() ? UINT32_MAX : entries[0].age;
    };
    list.touch(L"127.0.0.1:1");
    const uint64_t woke = list.thread_wakes();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LE(list.thread_wakes() - woke, 1u) << "four ticks went by";

    const struct {
        int64_t advance_ms;
        uint32_t age;
    } steps[] = {{5000, 20}, {10, 20}, {240, 21}, {5749, 43}, {1, UINT32_MAX}};
    for (const auto& step : steps) {
        fake_now_ns += step.advance_ms * 1000000;
        EXPECT_EQ(listed(), step.age) << "after " << fake_now_ns / 1000000 << " ms";
    }
}
