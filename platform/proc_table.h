#pragma once
// The machine's process table and the few constants the per-process readers
// need, read once per run.
#include <cstdint>
#include <string>
#include <vector>

// Process ids: the numeric entries of /proc, ascending.
std::vector<uint32_t> proc_table__list_pids();
// The process ids from `first` to `last`, ascending. Reads only that part of
// /proc where the kernel lets a listing start at a pid, so its cost follows
// the number of processes in the range, not the machine's.
std::vector<uint32_t> proc_table__list_pids_from(uint32_t first, uint32_t last = UINT32_MAX);

// The newest pid the kernel handed out to a process or thread; while it stays
// the same, no process has been started. False when it cannot be read.
bool proc_table__newest_pid(uint32_t& pid);

// Boot time in seconds since 1970 (UTC), from btime of /proc/stat, read once.
uint64_t proc__boot_time();
// Clock ticks per second for the times of /proc/PID/stat.
uint64_t proc__clock_ticks();
// Seconds since boot on the clock that /proc/PID/stat's starttime counts on.
double proc__seconds_since_boot();
// Bytes per page, for the page counts of /proc/PID/statm.
uint64_t proc__page_size();
// Whether any swap space is in use on the machine. While none is, no process
// has anything swapped out. Read again at most every 50 ms.
bool proc__swap_in_use();
// Online processors (the size of the system's affinity mask), read again at
// most every second.
uint32_t proc__processor_count();
// The running kernel's word size, 64 or 32 (its threads have no image of
// their own to tell), read once.
int proc__kernel_bits();

// The system's own processes: init (pid 1) and kernel threads are never
// inspected deeply nor acted on, as idle and kernel are elsewhere.
bool proc__is_protected(uint32_t pid, bool kernel_thread);

// The uid owning /proc/PID (the process's effective uid); false when there is
// no such process.
bool proc__owner_uid(uint32_t pid, uint32_t& uid);

// The account name of a uid (getpwuid_r, cached); false when it has none.
bool proc__user_name(uint32_t uid, std::string& out);
