#pragma once
// The server's record of one live process: opened once when the poller first
// sees it, then read once per pass to fill its snapshot.
#include "foundation/encoding.h"
#include "foundation/std_str.h"
#include "foundation/stopwatch.h"
#include "platform/proc_process.h"
#include "server/cpu_load_ring.h"

#include <array>
#include <cstdint>
#include <memory>

class locked_counter;
class process_info__snapshot;

// Gzip-compressed icon pixels (alpha, red, green, blue per pixel) and their size.
struct icon_image {
    byte_vector bytes;
    uint16_t width = 0;
    uint16_t height = 0;
};

// The icon shown for a process whose own icon cannot be found; built once.
const icon_image& default_process_icon();
// Icon of a program file, looked up once per path and kept.
icon_image process_icon__for_path(const std::string& exe_path, byte_vector& scratch);

// Memory counters in bytes.
struct process_memory_counters {
    uint64_t working_set = 0;         // resident
    uint64_t peak_working_set = 0;    // highest resident
    uint64_t private_bytes = 0;       // anonymous resident + swapped out
    uint64_t pagefile_usage = 0;      // swapped out
    uint64_t peak_pagefile_usage = 0; // highest swapped out this server has seen
};

class process_info
{
  public:
    // now_ns replaces the monotonic clock (nanoseconds), for tests.
    explicit process_info(int64_t (*now_ns)() = nullptr);
    ~process_info();
    process_info(const process_info&) = delete;
    process_info& operator=(const process_info&) = delete;

    // Opens the process and reads what never changes for it. False when it
    // has already ended; the record is then empty and must be dropped.
    bool open(uint32_t pid, byte_vector& icon_scratch);
    void update(process_info__snapshot& snapshot, locked_counter* module_scan_budget);

    double sample_cpu();
    // One sample from a given clock reading and the process's CPU ticks.
    double sample_cpu_at(int64_t now_ns, uint64_t cpu_ticks);
    double cpu_average_short() { return m_cpu_short.average(); }
    double cpu_average_long() { return m_cpu_long.average(); }
    bool detect_3d_modules(locked_counter* module_scan_budget);
    // Whole seconds since 1970, UTC; the same on every pass.
    uint64_t creation_time() const { return m_start_time; }
    void read_affinity(byte_vector& destination);
    bool memory_counters();
    uint32_t exit_code() const;
    bool is_running() const;
    uint32_t priority_class();
    uint32_t handle_count();

    // Init and kernel threads: never scanned and never acted on.
    bool is_protected() const { return m_protected; }
    bool is_open() const { return m_proc.is_open(); }

    uint32_t pid = 0;
    CStdStr<wchar_t> owner_user, owner_domain;
    CStdStr<wchar_t> path;
    CStdStr<wchar_t> command_line;
    std::array<uint8_t, 64> cached_affinity{};
    int32_t cached_priority_class = -999;
    process_memory_counters memory{};
    uint16_t icon_width = 0, icon_height = 0;
    byte_vector icon_bytes;
    uint8_t is_64bit = 0;
    uint8_t uses_3d = 0;
    uint32_t processor_count = 1;

    static constexpr uint32_t short_ring_limit = 240;
    static constexpr uint32_t long_ring_limit = 1200;
    static constexpr uint32_t still_active = 259;

  private:
    int64_t now() const;
    // Path, command line, owner, bitness and icon: what an exec can change.
    void read_identity(const std::string& comm, byte_vector& icon_scratch);
    bool identity_settled(uint64_t starttime_ticks) const;

    int64_t (*m_now_ns)();
    CProcProcess m_proc;
    bool m_protected = false;
    bool m_identity_provisional = false;
    std::string m_identity_comm;
    uint64_t m_start_time = 0;
    uint64_t m_starttime_ticks = 0;
    uint64_t m_last_cpu_ticks = 0;
    int64_t m_last_wall_ns = 0;
    double m_last_load = 0;
    cpu_load_ring m_cpu_short{short_ring_limit};
    cpu_load_ring m_cpu_long{long_ring_limit};
    CStopwatch m_module_scan;
    uint32_t m_handle_count = 0;
    int64_t m_handles_read_ns = 0;
    bool m_handles_read = false;
    uint32_t m_thread_count = 0;
    bool m_status_read = false;
};
