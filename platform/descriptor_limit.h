#pragma once
// The server keeps one descriptor per live process (its stat file) while the
// limit allows, so the usual soft limit of 1,024 would send every process
// past some 900 to the slower reads by path.
#include <cstdint>

// Raises the soft RLIMIT_NOFILE of the calling process to its hard limit.
// 0 on success (also when it was already there), else the errno value; the
// limit in force afterwards is stored in soft_out when given.
int descriptor_limit__raise_to_hard(uint64_t* soft_out = nullptr);
