#pragma once
// The machine's load: per-processor busy ticks from /proc/stat and the memory
// figures of /proc/meminfo.
#include "platform/proc_parse.h"

#include <vector>

// Reads the cpuN lines; 0 or an errno value (EINVAL when the text is damaged).
int proc_system__read_cpu_ticks(std::vector<proc_cpu_ticks>& out);
int proc_system__read_meminfo(proc_meminfo_fields& out);
