/*
 * Tests CDateTime. It holds a year, a zero-based day of the year, and a time of day. It turns
 * these into text, steps them by any unit with carries across days and years, and reads clock
 * time. A CDateTime may own a lock so that one instance can be shared across threads. The at()
 * helper sets the fields directly, so each case starts from an exact value with no clock involved.
 */
#include "foundation/date_time.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
// day counts from 0, so day 59 of 2024 is 29 February (31 January days, then 29). Passing own_lock
// as true builds an instance with its own lock.
CDateTime at(int year, int day, int hour = 0, int minute = 0, int second = 0, bool own_lock = false)
{
    CDateTime t(own_lock);
    t.year = year;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return t;
}
} // namespace

TEST(DateTimeText, MonthWalkAndPadding)
{
    struct Case {
        int year, day;
        const wchar_t* text;
    } cases[] = {
        {2024, 59, L"2024/2/29"},
        {2023, 59, L"2023/3/1"},
        {2000, 365, L"2000/12/31"},
        {2024, 0, L"2024/1/1"},
        {2023, 364, L"2023/12/31"},
        // past the year's end counts on into the next year, never a month 13
        {1900, 365, L"1901/1/1"},
        {2023, 400, L"2024/2/5"},
    };
    // Day 400 of 2023 counts on past the 365-day year to day 35 of 2024. January takes 31 of those
    // days, which leaves February 5.
    for (const auto& c : cases)
        EXPECT_EQ(at(c.year, c.day).ToText(true, false), c.text) << c.year << " day " << c.day;

    // Day 66 of 2024 minus 31 for January and 29 for February leaves index 6, so the date is 7
    // March.
    const CDateTime t = at(2024, 66, 9, 5, 1);
    EXPECT_EQ(t.ToText(true, true), L"2024/3/7 09:05:01");
    EXPECT_EQ(t.ToText(false, true), L"09:05:01");
    EXPECT_EQ(t.ToText(false, false), L"");

    EXPECT_EQ(CDateTime::Pad2(7), L"07");
    EXPECT_EQ(CDateTime::Pad2(12), L"12");
    EXPECT_EQ(CDateTime::Pad2(0), L"00");
    EXPECT_EQ(CDateTime::Pad2(-5), L"-5");

    int month = 0, dom = 0;
    CDateTime::MonthDayFromYearDay(2023, 366, month, dom);
    EXPECT_EQ(month, 1);
    EXPECT_EQ(dom, 1);
    // 1900 is a century year and not a multiple of 400, so its February has 28 days. 2000 is a
    // multiple of 400, so it has 29.
    EXPECT_EQ(CDateTime::DaysInMonth(1900, 2), 28);
    EXPECT_EQ(CDateTime::DaysInMonth(2000, 2), 29);
}

// Worked carries: 10:59:30 plus 90 s is 11:01:00. 2e9 µs is 2000 s, which is 0:33:20. Taking 30001
// ms from 00:00:30 gives 23:59:59.999 the day before, and second shows 59. Going back 146097 days
// (one 400-year Gregorian cycle) lands on the same day of the year, 400 years earlier.
TEST(DateTimeStep, CarryTable)
{
    enum Unit { us, ms, sec, min, hr, days, years };
    struct Case {
        CDateTime from;
        Unit unit;
        int32_t count;
        int year, day, hour, minute, second;
    } cases[] = {
        {at(2024, 100, 10, 59, 30), sec, 90, 2024, 100, 11, 1, 0},
        {at(2024, 10), sec, -1, 2024, 9, 23, 59, 59},
        // stepping back across 1 January lands on 31 December of the year before
        {at(2024, 0), sec, -1, 2023, 364, 23, 59, 59},
        {at(2025, 0), days, -1, 2024, 365, 0, 0, 0},
        {at(2024, 0, 0, 0, 30), ms, -30001, 2023, 364, 23, 59, 59},
        {at(2023, 364), days, 1, 2024, 0, 0, 0, 0},
        {at(2024, 364), days, 1, 2024, 365, 0, 0, 0},
        {at(2024, 365, 23, 59, 59), sec, 1, 2025, 0, 0, 0, 0},
        {at(2023, 364, 23, 0, 0), hr, 25, 2024, 1, 0, 0, 0},
        {at(2024, 0), days, 366 + 365, 2026, 0, 0, 0, 0},
        {at(2024, 10), days, -(365 * 400 + 97), 1624, 10, 0, 0, 0},
        {at(2024, 59), years, 1, 2025, 59, 0, 0, 0},
        {at(2024, 5), us, 2'000'000'000, 2024, 5, 0, 33, 20},
        // leaving year 0 backwards is out of range: everything becomes zero
        {at(0, 0), sec, -1, 0, 0, 0, 0, 0},
        {at(1, 0), days, -366, 0, 0, 0, 0, 0},
        {at(2024, 3), years, -2025, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The step runs on a copy, so the case's own start value stays as it was for the failure
        // message.
        CDateTime t = c.from;
        switch (c.unit) {
        case us:
            t.AddMicroseconds(c.count);
            break;
        case ms:
            t.AddMilliseconds(c.count);
            break;
        case sec:
            t.AddSeconds(c.count);
            break;
        case min:
            t.AddMinutes(c.count);
            break;
        case hr:
            t.AddHours(c.count);
            break;
        case days:
            t.AddDays(c.count);
            break;
        case years:
            t.AddYears(c.count);
            break;
        }
        // Comparing all five fields as one vector shows every field in a single failure, not just
        // the first that differs.
        EXPECT_EQ((std::vector<int>{t.year, t.day, t.hour, t.minute, t.second}),
                  (std::vector<int>{c.year, c.day, c.hour, c.minute, c.second}))
            << "from " << c.from.year << " day " << c.from.day << " unit " << c.unit << " count " << c.count;
    }
}

// 4 threads × 250 steps × 1000 ms is 1000 s, which is 00:16:40. The final text matches only if no
// step by any thread is lost.
TEST(DateTimeStep, LockedAndUnlockedAgreeAndShareSafely)
{
    CDateTime plain = at(2023, 364, 23, 59, 0);
    CDateTime locked = at(2023, 364, 23, 59, 0, true);
    plain.AddSeconds(61);
    locked.AddSeconds(61);
    EXPECT_EQ(plain.ToText(true, true), locked.ToText(true, true));
    EXPECT_EQ(locked.ToText(true, true), L"2024/1/1 00:00:01");

    CDateTime shared = at(2024, 0, 0, 0, 0, true);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 250; ++k) {
                shared.AddMilliseconds(1000);
                (void)shared.ToText(true, true);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(shared.ToText(true, true), L"2024/1/1 00:16:40");
}

TEST(DateTimeClock, FromTimeInUtcAndLocalNow)
{
    CDateTime t;
    // In FromTime, the flag set to true reads the count as UTC. The added 3723 s is 1 h 2 min 3 s
    // past midnight.
    t.FromTime(951782400 + 3723, true); // 2000-02-29 01:02:03 UTC
    EXPECT_EQ(t.ToText(true, true), L"2000/2/29 01:02:03");
    t.FromTime(0, true);
    EXPECT_EQ(t.ToText(true, true), L"1970/1/1 00:00:00");

    CDateTime now;
    now.SetNowLocal();
    EXPECT_GE(now.year, 2024);
    // SetNowLocal fills whole seconds only, so millisecond stays 0.
    EXPECT_EQ(now.millisecond, 0);
}
