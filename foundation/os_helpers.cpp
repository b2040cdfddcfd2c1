/*
 * Maps process priority class values to their display names and back through one shared table, and
 * sleeps the calling thread for a given number of milliseconds.
 */
#include "foundation/os_helpers.h"

#include "foundation/text.h"

#include <chrono>
#include <thread>

namespace
{

struct priority_class_name {
    uint32_t value;
    const wchar_t* name;
};

// Both lookups scan this table in order and stop at the first match, so each value and each name
// should appear only once.
constexpr priority_class_name priority_class_names[] = {
    {IDLE_PRIORITY_CLASS, L"Idle"},     {BELOW_NORMAL_PRIORITY_CLASS, L"Below Normal"},
    {NORMAL_PRIORITY_CLASS, L"Normal"}, {ABOVE_NORMAL_PRIORITY_CLASS, L"Above Normal"},
    {HIGH_PRIORITY_CLASS, L"High"},     {REALTIME_PRIORITY_CLASS, L"Realtime"},
};

} // namespace

void sleep_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

CStdStr<wchar_t> priority_class__to_name(uint32_t priority_class)
{
    for (const auto& p : priority_class_names)
        if (p.value == priority_class)
            return p.name;
    return L"UNKNOWN";
}

uint32_t priority_class__from_name(const CStdStr<wchar_t>& name)
{
    // Surrounding blanks are dropped and only A..Z are folded, so " high " gives
    // HIGH_PRIORITY_CLASS; any text matching no entry gives 0.
    const CStdStr<wchar_t> trimmed = ss_trim(name);
    for (const auto& p : priority_class_names)
        if (ssicmp(trimmed.c_str(), p.name) == 0)
            return p.value;
    return 0;
}
