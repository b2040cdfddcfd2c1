#pragma once
// Priority classes as Linux nice values. Nice is per thread; a class is set on
// every thread and read back from the main thread by ranges.
#include <cstdint>

constexpr uint32_t priority_class__idle = 0x40;
constexpr uint32_t priority_class__below_normal = 0x4000;
constexpr uint32_t priority_class__normal = 0x20;
constexpr uint32_t priority_class__above_normal = 0x8000;
constexpr uint32_t priority_class__high = 0x80;
constexpr uint32_t priority_class__realtime = 0x100;

constexpr uint32_t priority_class__from_nice(int nice)
{
    if (nice >= 15)
        return priority_class__idle;
    if (nice >= 5)
        return priority_class__below_normal;
    if (nice >= -4)
        return priority_class__normal;
    if (nice >= -9)
        return priority_class__above_normal;
    if (nice >= -19)
        return priority_class__high;
    return priority_class__realtime;
}

// The nice value a class sets; false for a value that is no class.
constexpr bool priority_class__to_nice(uint32_t cls, int& nice)
{
    switch (cls) {
    case priority_class__idle:
        nice = 19;
        return true;
    case priority_class__below_normal:
        nice = 10;
        return true;
    case priority_class__normal:
        nice = 0;
        return true;
    case priority_class__above_normal:
        nice = -5;
        return true;
    case priority_class__high:
        nice = -10;
        return true;
    case priority_class__realtime:
        nice = -20;
        return true;
    default:
        return false;
    }
}
