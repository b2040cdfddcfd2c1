#pragma once
// Small operating-system services shared by the programs: a millisecond sleep
// and the names of the process priority classes in both directions.
#include "foundation/std_str.h"
#include "platform/proc_priority.h"

#include <cstdint>

// The priority class values the protocol and the rule lists carry; the
// numbers live once, beside their nice-value mapping.
constexpr uint32_t IDLE_PRIORITY_CLASS = priority_class__idle;
constexpr uint32_t BELOW_NORMAL_PRIORITY_CLASS = priority_class__below_normal;
constexpr uint32_t NORMAL_PRIORITY_CLASS = priority_class__normal;
constexpr uint32_t ABOVE_NORMAL_PRIORITY_CLASS = priority_class__above_normal;
constexpr uint32_t HIGH_PRIORITY_CLASS = priority_class__high;
constexpr uint32_t REALTIME_PRIORITY_CLASS = priority_class__realtime;

void sleep_ms(uint32_t ms);

// "Idle", "Below Normal", "Normal", "Above Normal", "High", "Realtime";
// "UNKNOWN" for any other value.
CStdStr<wchar_t> priority_class__to_name(uint32_t priority_class);
// The class whose name equals the trimmed text ignoring case; 0 otherwise.
uint32_t priority_class__from_name(const CStdStr<wchar_t>& name);
