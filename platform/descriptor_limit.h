#pragma once
// The server holds two descriptors per live process (the /proc/PID directory
// and a pidfd), so the usual soft limit of 1,024 would cap it near 500
// processes.
#include <cstdint>

// Raises the soft RLIMIT_NOFILE of the calling process to its hard limit.
// 0 on success (also when it was already there), else the errno value; the
// limit in force afterwards is stored in soft_out when given.
int descriptor_limit__raise_to_hard(uint64_t* soft_out = nullptr);
