#pragma once
// The server's record of one live process: opened once when the poller first
// sees it, then read once per pass to fill its snapshot. A pass reads only
// the process's stat line (CPU time, priority, threads, state) and statm (its
// resident size); what changes only when the process runs or rarely (private
// bytes, open descriptors, affinity, loaded libraries) is read again when the
// stat line shows the process changed, and every few seconds in any case.
#include "foundation/encoding.h"
#include "foundation/std_str.h"
#include "foundation/stopwatch.h"
#include "platform/proc_process.h"
#include "protocol/process_snapshot.h"
#include "server/cpu_load_ring.h"

#include <array>
#include <cstdint>
#include <memory>

class locked_counter;

// Gzip-compressed icon pixels (alpha, red, green, blue per pixel) and their
// size; equal icons of different programs share one copy.
struct icon_image {
    snapshot__icon bytes;
    uint16_t width = 0;
    uint16_t height = 0;
};

// The icon shown for a process whose own icon cannot be found; built once.
const icon_image& default_process_icon();
// Icon of a program file, looked up once per path and kept (for a few
// thousand paths at most).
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
    double cpu_average_short() const { return m_cpu.average_short(); }
    double cpu_average_long() const { return m_cpu.average_long(); }
    bool detect_3d_modules(locked_counter* module_scan_budget);
    // Whole seconds since 1970, UTC; the same on every pass.
    uint64_t creation_time() const { return m_start_time; }
    void read_affinity(byte_vector& destination);
    bool memory_counters();
    uint32_t exit_code() const;
    bool is_running() const;
    // What the last update found: the poller drops a record found ended in
    // the same pass. Unknown again once the listing has looked at it.
    enum class liveness : uint8_t { unknown, alive, ended };
    liveness last_seen() const { return m_liveness; }
    void forget_liveness() { m_liveness = liveness::unknown; }
    uint32_t priority_class();
    uint32_t handle_count();
    // This server changed the process's priority or affinity: the next
    // update reads both again instead of trusting what it last saw.
    void changed_by_server();
    // Whether the kernel announces this process's execs (each through
    // exec_announced). Without, every update that finds the process ran also
    // compares its executable file with the one last read: an exec that
    // keeps the name and the memory layout shows that way, unless it runs
    // the same file again.
    void set_execs_announced(bool announced) { m_execs_announced = announced; }
    // The kernel announced an exec: the next update reads the identity again.
    void exec_announced() { m_exec_announced = true; }
    // Announcements may have been lost: the next update compares the
    // executable file once, whether or not the process ran since.
    void check_executable() { m_check_executable = true; }

    // Init and kernel threads: never scanned and never acted on.
    bool is_protected() const { return m_protected; }
    bool is_open() const { return m_proc.is_open(); }
    // The executable link's bytes as the kernel gave them at the last
    // identity read; empty when it could not be read. path is their wide
    // form, which cannot be turned back into them when they are not UTF-8,
    // so whatever re-checks the file on the system compares these.
    const std::string& executable_link() const { return m_exe_link; }
    // Whether the process still runs the image last read: an exec is seen by
    // the next update, and a command that comes first must not reach the new
    // program under the old one's name. A link that cannot be read now (the
    // process is ending) or could not be read then tells nothing: true.
    bool runs_image_read() const;

    uint32_t pid = 0;
    CStdStr<wchar_t> owner_user, owner_domain;
    CStdStr<wchar_t> path;
    // The path as rules match it (rule_path__form), made once per image;
    // empty where that is the path itself.
    CStdStr<wchar_t> path_rule_form;
    const CStdStr<wchar_t>& path_for_rules() const { return path_rule_form.empty() ? path : path_rule_form; }
    snapshot__text command_line;
    std::array<uint8_t, 64> cached_affinity{};
    int32_t cached_priority_class = -999;
    process_memory_counters memory{};
    uint16_t icon_width = 0, icon_height = 0;
    snapshot__icon icon_bytes;
    uint8_t is_64bit = 0;
    uint8_t uses_3d = 0;
    uint32_t processor_count = 1;

    static constexpr uint32_t short_ring_limit = 240;
    static constexpr uint32_t long_ring_limit = 1200;
    static constexpr uint32_t still_active = 259;
    // Private bytes, descriptors and affinity are read again at least this often.
    static constexpr int64_t slow_refresh_ns = 4'000'000'000;

  private:
    int64_t now() const;
    // Path, command line, owner, bitness and icon: what an exec can change.
    void read_identity(const proc_stat_fields& st, byte_vector& icon_scratch);
    bool identity_settled(uint64_t starttime_ticks) const;
    // Whether a program file read now is not the one of the last identity read.
    bool file_differs(const proc_file_id& file) const;
    bool executable_changed() const;
    // Whether a value last read at read_ns is due again: after a second when
    // the process changed since, after slow_refresh_ns in any case.
    static bool due(int64_t t, int64_t read_ns, bool changed);
    void fill_ended(process_info__snapshot& snapshot);
    // What was read at opening or since an exec.
    void fill_identity(process_info__snapshot& snapshot) const;
    // After a stat line of a live process: run_ns was read before it (when
    // run_known). Chooses the file kept open.
    void note_stat_read(const proc_stat_fields& st, bool run_known, uint64_t run_ns, int64_t t);
    // The update of a process that has not run since its last stat line.
    void update_quiet(process_info__snapshot& snapshot, int64_t t, locked_counter* module_scan_budget);
    // The memory counters into out, the peaks carried on from memory;
    // statm_read: that file as this pass read it already.
    bool read_memory(process_memory_counters& out, bool checked,
                     const proc_statm_fields* statm_read = nullptr);

    int64_t (*m_now_ns)();
    CProcProcess m_proc;
    bool m_protected = false;
    bool m_identity_provisional = false;
    int64_t m_identity_read_ns = 0;
    std::string m_identity_comm;
    std::string m_exe_link;
    uint64_t m_identity_image = 0; // proc_stat_fields::image_mark at the last identity read
    // The executable at the last identity read; unknown where it could not be read.
    proc_file_id m_identity_file{};
    bool m_identity_file_known = false;
    bool m_execs_announced = false;
    bool m_exec_announced = false;
    bool m_check_executable = false;
    uint64_t m_start_time = 0;
    // Bumped by each exec that changed what clients were sent of the process.
    uint32_t m_identity_generation = 0;
    uint64_t m_starttime_ticks = 0;
    uint64_t m_last_cpu_ticks = 0;
    int64_t m_last_wall_ns = 0;
    double m_last_load = 0;
    cpu_load_ring m_cpu{short_ring_limit, long_ring_limit};
    CStopwatch m_module_scan;
    uint64_t m_vsize = 0;         // from the newest stat line
    uint64_t m_vsize_scanned = 0; // when the libraries were last looked for
    uint32_t m_handle_count = 0;
    int64_t m_handles_read_ns = 0;
    int64_t m_affinity_read_ns = 0;
    int64_t m_memory_read_ns = 0;
    int64_t m_rss_at_memory_read = -1;
    int64_t m_last_rss = -1;
    // What the last pass saw: the process ran or its memory moved.
    bool m_changed = true;
    bool m_rss_moved = false;
    bool m_handles_read = false;
    bool m_kernel_thread = false;
    liveness m_liveness = liveness::unknown;
    uint32_t m_thread_count = 0;
    bool m_status_read = false;
    int32_t m_nice = 0;
    // Run time of the process when stat was last read, and whether that
    // answers for it (it can be read, and the process is no zombie).
    uint64_t m_run_ns = 0;
    bool m_run_known = false;
    int64_t m_stat_read_ns = 0;
    bool m_run_gate = false;
    bool m_run_gate_works = true;
    bool m_changed_by_server = false;
    // The stat line's own resident size when last read: while it, the CPU
    // time and the sizes stand still, so does statm's finer one.
    int64_t m_last_stat_rss = -1;
    // Passes in a row the process ran, or stood still: one that keeps running
    // holds stat and statm open until it has rested for a while.
    uint32_t m_run_streak = 0;
    uint32_t m_rest_streak = 0;
    void note_activity(bool ran);
};
