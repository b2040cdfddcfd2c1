#pragma once
// Acting on another process: priority class, affinity and termination. Linux
// keeps nice values and affinity masks per thread, so both are set on every
// thread of /proc/PID/task; a process-wide call would leave the other threads
// as they were. Every call returns 0 or an errno value.
#include <cstdint>
#include <string>

// Sets the nice value of the class (platform/proc_priority.h) on every thread.
// EINVAL for a value that is no class; ESRCH once the process has ended.
int process_control__set_priority_class(uint32_t pid, uint32_t priority_class);
// The class of the main thread's nice value, read back by ranges.
int process_control__get_priority_class(uint32_t pid, uint32_t& priority_class);

// Bit i allows processor i. Bits of processors the machine does not have are
// dropped; EINVAL when nothing is left.
int process_control__set_affinity(uint32_t pid, uint64_t mask);
// The main thread's mask (processors 0..63).
int process_control__get_affinity(uint32_t pid, uint64_t& mask);

// Kills the process only when it is still the one that was seen: the pid, the
// start time (whole seconds since 1970, UTC, as the process table reports it)
// and the executable's full path are checked on a pidfd held from before the
// check to the signal, so a pid taken over in between is never hit. ESTALE
// when the identity differs. ended, when given, tells whether the process was
// gone within wait_ms after the signal.
int process_control__terminate(uint32_t pid, uint64_t start_time, const std::string& exe_path,
                               int wait_ms = 0, bool* ended = nullptr);

// How many setting calls reached the system (priority, affinity, signal), for
// tests that must show a call was skipped.
uint64_t process_control__system_call_count();

// The calling process's id.
uint32_t process_control__own_pid();
