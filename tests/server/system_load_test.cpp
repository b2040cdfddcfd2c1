/*
 * Tests the load history ring, the per-sample system history built on it, the processor load
 * deltas, and one live reading of this machine's processors and memory. The ring tests push
 * numbered values and read them back by age; the delta test feeds hand-made tick readings and
 * traces how each processor's load is formed or kept.
 */
#include "server/system_load.h"

#include <gtest/gtest.h>

TEST(HistoryRing, HoldsOneLessThanCapacityAndDropsTheOldest)
{
    history_ring<double> ring(history__capacity);
    for (int i = 1; i <= 3999; ++i)
        ring.push(i);
    ASSERT_EQ(ring.size(), 3999u);
    // newest(k) counts back k values from the latest, so newest(3998) is the oldest of the 3999
    // held.
    EXPECT_EQ(ring.newest(0), 3999.0);
    EXPECT_EQ(ring.newest(3998), 1.0);
    // The next push keeps the size at 3999 and drops the oldest: newest(3998) moves from 1 to 2.
    ring.push(4000);
    ASSERT_EQ(ring.size(), 3999u);
    EXPECT_EQ(ring.newest(0), 4000.0);
    EXPECT_EQ(ring.newest(3998), 2.0);
    for (int i = 4001; i <= 12345; ++i) // many times round
        ring.push(i);
    EXPECT_EQ(ring.newest(0), 12345.0);
    // After 12345 pushes the window still ends at the latest value, so its oldest is 12345 - 3998
    // = 8347.
    EXPECT_EQ(ring.newest(3998), 12345.0 - 3998);
}

TEST(SystemHistory, OldestFirstWithLateProcessorsAsZero)
{
    system_history h;
    for (int i = 0; i < 10; ++i) {
        sys_info__sample s;
        s.loads = {double(i)};
        if (i >= 7)
            s.loads.push_back(100.0 + i); // a processor that appeared at sample 7
        s.memory = {1000, uint64_t(i), 1000 - uint64_t(i)};
        h.push(s);
    }
    ASSERT_EQ(h.size(), 10u);
    // The second processor, first seen at sample 7, adds a ring of its own; samples older than
    // that ring read 0 for it.
    ASSERT_EQ(h.processor_rings(), 2u);
    std::vector<std::vector<double>> seen;
    std::vector<uint64_t> used;
    h.for_each_oldest_first([&](const std::vector<double>& loads, const memory_history__record& m) {
        seen.push_back(loads);
        used.push_back(m.used);
    });
    ASSERT_EQ(seen.size(), 10u);
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(used[k], uint64_t(k));
        EXPECT_EQ(seen[k][0], double(k));
        EXPECT_EQ(seen[k][1], k >= 7 ? 100.0 + k : 0.0) << k;
    }
}

TEST(CpuLoadQuery, DeltasPerProcessorKeepingValuesWhereNoneCanBeFormed)
{
    cpu_load_query q;
    std::vector<double> loads;
    auto ticks = [](std::initializer_list<proc_cpu_ticks> l) { return std::vector<proc_cpu_ticks>(l); };
    // Each reading is {online, total ticks, idle ticks}; load is 100 × (1 − idle delta / total
    // delta).
    q.cpu_loads_from(ticks({{true, 1000, 500}, {true, 1000, 500}}), loads);
    EXPECT_EQ(loads, (std::vector<double>{0, 0})); // nothing to compare with yet

    q.cpu_loads_from(ticks({{true, 1100, 550}, {true, 1100, 525}}), loads);
    // Processor 0: 100 total, 50 idle gives 50; processor 1: 100 total, 25 idle gives 75.
    EXPECT_EQ(loads, (std::vector<double>{50, 75}));

    // Processor 1 goes offline (keeps its value), processor 2 appears (0 until its second reading).
    q.cpu_loads_from(ticks({{true, 1200, 650}, {false, 0, 0}, {true, 10, 5}}), loads);
    EXPECT_EQ(loads, (std::vector<double>{0, 75, 0}));
    q.cpu_loads_from(ticks({{true, 1200, 650}, {true, 1200, 525}, {true, 20, 5}}), loads);
    // Processor 1 is compared with its last online reading (1100, 525): 100 total, 0 idle gives
    // 100; processor 2 goes from (10, 5) to (20, 5), also 100.
    EXPECT_EQ(loads, (std::vector<double>{0, 100, 100}));
}

TEST(SystemLoad, ReadsThisMachine)
{
    cpu_load_query q;
    // init comes first: processor_count and cpu_loads rely on it.
    q.init();
    ASSERT_GT(q.processor_count(), 0);
    std::vector<double> loads;
    q.cpu_loads(loads);
    ASSERT_EQ(int(loads.size()), q.processor_count());
    for (double v : loads) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 100.0);
    }
    memory_history__record m = system_load__memory_sample();
    EXPECT_GT(m.total, 0u);
    EXPECT_EQ(m.used + m.available, m.total);
}
