#include "foundation/stopwatch.h"

#include <gtest/gtest.h>

namespace
{
int64_t fake_now = 0;
int64_t fake_clock()
{
    return fake_now;
}
} // namespace

TEST(Stopwatch, IdleUntilStartedAndLapsRestart)
{
    fake_now = 1'000'000'000;
    CStopwatch w(fake_clock);
    EXPECT_FALSE(w.IsRunning());
    fake_now += 5'000'000;
    EXPECT_EQ(w.Elapsed_ms(), 0u);
    EXPECT_EQ(w.Elapsed_s(), 0.0f);

    EXPECT_EQ(w.Lap_ms(), 0u); // starts it
    EXPECT_TRUE(w.IsRunning());
    fake_now += 50'999'999;
    EXPECT_EQ(w.Elapsed_ms(), 50u);
    EXPECT_EQ(w.Lap_ms(), 50u);
    EXPECT_EQ(w.Elapsed_ms(), 0u); // the lap moved the start
    fake_now += 1'500;
    EXPECT_EQ(w.Lap_us(), 1);
    fake_now += 250'000'000;
    EXPECT_FLOAT_EQ(w.Lap_s(), 0.25f);
    EXPECT_EQ(w.Lap_s(), 0.0f);

    CStopwatch idle(fake_clock);
    EXPECT_EQ(idle.Lap_us(), 0);
    EXPECT_TRUE(idle.IsRunning());
}

TEST(Stopwatch, MillisecondsWrapAfter32Bits)
{
    fake_now = 0;
    CStopwatch w(fake_clock);
    w.Start();
    fake_now = (int64_t(1) << 32) * 1'000'000 + 7'000'000;
    EXPECT_EQ(w.Elapsed_ms(), 7u);
}

TEST(Stopwatch, RealClockMovesForward)
{
    CStopwatch w;
    w.Start();
    const float first = w.Lap_s();
    EXPECT_GE(first, 0.0f);
    EXPECT_LT(first, 1.0f);
    EXPECT_TRUE(w.IsRunning());
}
