#pragma once
// A calendar date-time as separate fields (day of the year rather than month
// and day), stepped by whole units with carrying between the fields and
// printed as "year/month/day hh:mm:ss" at the start of every log and console
// line. An object made with its own lock may be stepped and printed from
// several threads; setting it from the clock does not take that lock.
#include "foundation/std_str.h"

#include <cstdint>
#include <memory>
#include <mutex>

class CDateTime
{
  public:
    explicit CDateTime(bool own_lock = false);
    ~CDateTime();
    CDateTime(const CDateTime& other);
    CDateTime& operator=(const CDateTime& other);

    void SetNowLocal();
    // seconds since 1970-01-01 UTC, broken down as UTC or as local time
    void FromTime(int64_t time, bool utc);

    void AddMicroseconds(int32_t count);
    void AddMilliseconds(int32_t count);
    void AddSeconds(int32_t count);
    void AddMinutes(int32_t count);
    void AddHours(int32_t count);
    void AddDays(int32_t count);
    void AddYears(int32_t count);

    CStdStr<wchar_t> ToText(bool date, bool time) const;

    static CStdStr<wchar_t> Pad2(int value);
    static bool IsLeapYear(int year);
    static int DaysInYear(int year);
    static int DaysInMonth(int year, int month);
    // day_number counts from 1; numbers past the end of the year continue into
    // the following years' months, so month is always 1 to 12.
    static void MonthDayFromYearDay(int year, int day_number, int& month, int& day_of_month);

    int32_t year = 0;
    int32_t day = 0; // 0 for 1 January
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t millisecond = 0;
    int32_t microsecond = 0;

  private:
    void add(int32_t& field, int32_t count);
    void carry();
    std::unique_lock<std::mutex> guard() const;

    std::unique_ptr<std::mutex> lock;
};
