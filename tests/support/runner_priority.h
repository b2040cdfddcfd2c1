#pragma once
// The class a child starts in: the runner's own, which every child inherits.
// Build farms run the tests niced, so no test may take Normal for granted.
#include "platform/proc_priority.h"

#include <cstdint>
#include <sys/resource.h>

inline uint32_t runner_priority_class()
{
    return priority_class__from_nice(::getpriority(PRIO_PROCESS, 0));
}

// A class below the runner's that any user may set on its own child: Below
// Normal, or Idle for a runner at Below Normal already; 0 for one at Idle.
inline uint32_t class_below_runner()
{
    switch (runner_priority_class()) {
    case priority_class__idle:
        return 0;
    case priority_class__below_normal:
        return priority_class__idle;
    default:
        return priority_class__below_normal;
    }
}
