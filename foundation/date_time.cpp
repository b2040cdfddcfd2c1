/*
 * Keeps a date-time as separate fields and normalizes them after every step. Each Add method goes
 * through add, which takes the optional lock, adds to one field and calls carry to push overflow
 * and underflow up from microseconds to years. FromTime and SetNowLocal fill the fields from the C
 * library's breakdown without taking the lock. ToText copies the fields under the lock, then
 * formats them, turning the day of the year into month and day through MonthDayFromYearDay.
 */
#include "foundation/date_time.h"

#include <ctime>

namespace
{
// 400 Gregorian years hold 97 leap years, so 400 * 365 + 97 days; the calendar repeats exactly
// after this span.
constexpr int64_t days_per_400_years = 146097;

// Rounds toward minus infinity, unlike "/": -7 / 2 gives -3 with a remainder, the signs differ, so
// the result is -4.
int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}
} // namespace

// Without a mutex, guard returns an empty unique_lock and nothing is serialized.
CDateTime::CDateTime(bool own_lock)
{
    if (own_lock)
        lock = std::make_unique<std::mutex>();
}

CDateTime::~CDateTime() = default;

CDateTime::CDateTime(const CDateTime& other)
{
    // Reads the source under its own lock; the new object gets a fresh mutex only when the source
    // had one, so objects never share a lock.
    auto g = other.guard();
    year = other.year;
    day = other.day;
    hour = other.hour;
    minute = other.minute;
    second = other.second;
    millisecond = other.millisecond;
    microsecond = other.microsecond;
    if (other.lock)
        lock = std::make_unique<std::mutex>();
}

CDateTime& CDateTime::operator=(const CDateTime& other)
{
    if (this == &other)
        return *this;
    // Copying first releases the other's lock before this one is taken, so two objects assigned to
    // each other from two threads cannot deadlock.
    CDateTime copy(other);
    auto g = guard();
    year = copy.year;
    day = copy.day;
    hour = copy.hour;
    minute = copy.minute;
    second = copy.second;
    millisecond = copy.millisecond;
    microsecond = copy.microsecond;
    return *this;
}

std::unique_lock<std::mutex> CDateTime::guard() const
{
    return lock ? std::unique_lock<std::mutex>(*lock) : std::unique_lock<std::mutex>();
}

void CDateTime::SetNowLocal()
{
    FromTime(static_cast<int64_t>(std::time(nullptr)), false);
}

void CDateTime::FromTime(int64_t time, bool utc)
{
    // the reentrant breakdowns fill our own buffer, so threads need no common lock
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm parts{};
    // A time that cannot be broken down leaves every field zero.
    const bool ok = utc ? gmtime_r(&t, &parts) != nullptr : localtime_r(&t, &parts) != nullptr;
    if (!ok) {
        year = day = hour = minute = second = millisecond = microsecond = 0;
        return;
    }
    year = parts.tm_year + 1900;
    // tm_yday counts from 0 for 1 January, the same as the day field.
    day = parts.tm_yday;
    hour = parts.tm_hour;
    minute = parts.tm_min;
    second = parts.tm_sec;
    // The breakdown has whole seconds only.
    millisecond = 0;
    microsecond = 0;
}

void CDateTime::add(int32_t& field, int32_t count)
{
    auto g = guard();
    // The addition is done unsigned, so a sum past the int32 range wraps instead of being
    // undefined signed overflow.
    field = static_cast<int32_t>(static_cast<uint32_t>(field) + static_cast<uint32_t>(count));
    carry();
}

void CDateTime::AddMicroseconds(int32_t count)
{
    add(microsecond, count);
}
void CDateTime::AddMilliseconds(int32_t count)
{
    add(millisecond, count);
}
void CDateTime::AddSeconds(int32_t count)
{
    add(second, count);
}
void CDateTime::AddMinutes(int32_t count)
{
    add(minute, count);
}
void CDateTime::AddHours(int32_t count)
{
    add(hour, count);
}
void CDateTime::AddDays(int32_t count)
{
    add(day, count);
}
void CDateTime::AddYears(int32_t count)
{
    add(year, count);
}

void CDateTime::carry()
{
    // 64-bit while carrying: the sums of the lower fields can exceed 32 bits
    int64_t v_us = microsecond, v_ms = millisecond, v_s = second, v_min = minute, v_h = hour, v_day = day,
            v_year = year;
    // Example: second = 140 gives floor_div(140, 60) = 2, so second becomes 20 and minute grows by
    // 2; microsecond = -1 becomes 999, with millisecond reduced by 1.
    auto step = [](int64_t& low, int64_t& high, int64_t base) {
        const int64_t q = floor_div(low, base);
        low -= q * base;
        high += q;
    };
    step(v_us, v_ms, 1000);
    step(v_ms, v_s, 1000);
    step(v_s, v_min, 60);
    step(v_min, v_h, 60);
    step(v_h, v_day, 24);

    // Days move whole years in both directions, so stepping back across
    // 1 January lands on 31 December of the year before.
    if (v_day >= 0) {
        // Jumps whole 400-year cycles at once, so a huge day count does not loop year by year.
        const int64_t cycles = v_day / days_per_400_years;
        v_day -= cycles * days_per_400_years;
        v_year += cycles * 400;
    }
    while (v_day < 0 && v_year >= 0) {
        // Example: year 2024, day -1 takes the else branch: the year becomes 2023 and the day
        // becomes -1 + 365 = 364, which is 31 December.
        if (v_day <= -days_per_400_years && v_year >= 400) {
            v_day += days_per_400_years;
            v_year -= 400;
        } else if (--v_year >= 0) {
            v_day += DaysInYear(static_cast<int>(v_year));
        }
    }
    while (v_year >= 0 && v_year <= INT32_MAX && v_day >= DaysInYear(static_cast<int>(v_year))) {
        v_day -= DaysInYear(static_cast<int>(v_year));
        ++v_year;
    }

    // A result outside years 0 to INT32_MAX cannot be held, and it zeroes every field.
    if (v_year < 0 || v_year > INT32_MAX || v_day < 0) {
        year = day = hour = minute = second = millisecond = microsecond = 0;
        return;
    }
    year = static_cast<int32_t>(v_year);
    day = static_cast<int32_t>(v_day);
    hour = static_cast<int32_t>(v_h);
    minute = static_cast<int32_t>(v_min);
    second = static_cast<int32_t>(v_s);
    millisecond = static_cast<int32_t>(v_ms);
    microsecond = static_cast<int32_t>(v_us);
}

CStdStr<wchar_t> CDateTime::ToText(bool date, bool time) const
{
    // Neither part requested gives an empty text.
    if (!date && !time)
        return {};
    int y, d, h, m, s;
    {
        // The lock is held only while the fields are copied; formatting runs unlocked.
        auto g = guard();
        y = year;
        d = day;
        h = hour;
        m = minute;
        s = second;
    }
    CStdStr<wchar_t> out;
    if (date) {
        // fields set by hand may lie past the year's end; they count on into
        // the next year instead of printing a thirteenth month
        int month = 1, day_of_month = 1;
        // Example: year 2023, day 365 gives number 366, which is more than 365, so the date is
        // 2024/1/1.
        int64_t number = int64_t(d) + 1;
        int64_t yy = y;
        while (yy >= 0 && yy < INT32_MAX && number > DaysInYear(static_cast<int>(yy))) {
            number -= DaysInYear(static_cast<int>(yy));
            ++yy;
        }
        MonthDayFromYearDay(static_cast<int>(yy), static_cast<int>(number), month, day_of_month);
        if (time)
            out.Format(L"%i/%i/%i %ls:%ls:%ls", static_cast<int>(yy), month, day_of_month, Pad2(h).c_str(),
                       Pad2(m).c_str(), Pad2(s).c_str());
        else
            out.Format(L"%i/%i/%i", static_cast<int>(yy), month, day_of_month);
    } else {
        out.Format(L"%ls:%ls:%ls", Pad2(h).c_str(), Pad2(m).c_str(), Pad2(s).c_str());
    }
    return out;
}

CStdStr<wchar_t> CDateTime::Pad2(int value)
{
    CStdStr<wchar_t> s;
    s.Format(L"%i", value);
    // 7 becomes "07"; -5 is already two characters and stays "-5".
    if (s.size() <= 1)
        s.insert(0, 1, L'0');
    return s;
}

bool CDateTime::IsLeapYear(int year)
{
    // 1900 is not a leap year, 2000 is.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int CDateTime::DaysInYear(int year)
{
    return IsLeapYear(year) ? 366 : 365;
}

int CDateTime::DaysInMonth(int year, int month)
{
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Months outside 1 to 12 have length 0.
    if (month < 1 || month > 12)
        return 0;
    return month == 2 && IsLeapYear(year) ? 29 : lengths[month - 1];
}

void CDateTime::MonthDayFromYearDay(int year, int day_number, int& month, int& day_of_month)
{
    month = 1;
    if (day_number < 1)
        day_number = 1;
    // Example: day 60 of 2023 leaves 29 after January, which is more than 28, so the result is 1
    // March; in 2024 it is 29 February.
    while (day_number > DaysInMonth(year, month)) {
        day_number -= DaysInMonth(year, month);
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    day_of_month = day_number;
}
