/*
 * Tests CStopwatch first with an injected clock function, so that every reading is set by hand,
 * then against the real steady clock. The conversions show the fake clock counts nanoseconds and
 * that readings truncate: 50'999'999 reads as 50 ms and 1'500 as 1 µs. A Lap call returns the time
 * since the start and restarts the watch from now. On a watch that is not running, a Lap call
 * starts it and returns 0.
 */
#include "foundation/stopwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
// Shared by every test that passes fake_clock. Each test sets it before constructing its watch.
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
    // A watch that was never started reads 0, however far the clock has moved.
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
    // Two laps with no clock change between them give exactly zero for the second.
    EXPECT_EQ(w.Lap_s(), 0.0f);

    CStopwatch idle(fake_clock);
    // A lap on a fresh watch starts it, just as a lap did on w above.
    EXPECT_EQ(idle.Lap_us(), 0);
    EXPECT_TRUE(idle.IsRunning());
}

TEST(Stopwatch, MillisecondsWrapAfter32Bits)
{
    fake_now = 0;
    CStopwatch w(fake_clock);
    w.Start();
    // This is 2^32 ms plus 7 ms, in nanoseconds. The millisecond reading is a uint32_t, so the
    // 2^32 part wraps away and 7 remains.
    fake_now = (int64_t(1) << 32) * 1'000'000 + 7'000'000;
    EXPECT_EQ(w.Elapsed_ms(), 7u);
}

TEST(Stopwatch, RealClockMeasuresTheMonotonicClock)
{
    using steady = std::chrono::steady_clock;
    const auto ms_between = [](steady::time_point a, steady::time_point b) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
    };
    // The default constructor reads the real monotonic clock.
    CStopwatch w;
    const auto before_start = steady::now();
    w.Start();
    const auto after_start = steady::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto before_read = steady::now();
    const uint32_t elapsed = w.Elapsed_ms();
    const float elapsed_s = w.Elapsed_s();
    const auto after_read = steady::now();
    // The watch's start lies between the two readings around Start, its
    // reading between the two around Elapsed: that brackets what it may show.
    EXPECT_GE(int64_t(elapsed), ms_between(after_start, before_read));
    EXPECT_LE(int64_t(elapsed), ms_between(before_start, after_read));
    // The seconds reading is taken after the 30 ms sleep, so it cannot be below 0.030.
    EXPECT_GE(elapsed_s, 0.030f);

    // A lap gives the time so far and starts the watch again from there.
    const auto before_lap = steady::now();
    const uint32_t lap = w.Lap_ms();
    const auto after_lap = steady::now();
    EXPECT_GE(int64_t(lap), ms_between(after_start, before_lap));
    EXPECT_LE(int64_t(lap), ms_between(before_start, after_lap));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto before_second = steady::now();
    const uint32_t since_lap = w.Elapsed_ms();
    const auto after_second = steady::now();
    EXPECT_GE(int64_t(since_lap), ms_between(after_lap, before_second));
    EXPECT_LE(int64_t(since_lap), ms_between(before_lap, after_second));
}
