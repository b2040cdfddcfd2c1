#include "server/process_info.h"

#include "foundation/crypto.h"
#include "foundation/sync.h"
#include "platform/desktop_icon.h"
#include "platform/proc_priority.h"
#include "platform/proc_table.h"
#include "protocol/message_bounds.h"
#include "protocol/process_snapshot.h"
#include "protocol/rule_path_form.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace
{

constexpr uint32_t icon_size = 32;
// A process younger than this may still be between fork and exec, showing its
// parent's image; what is read then is read again on the next pass (an exec
// seen later, by the changed process name, is read again as well).
constexpr double identity_settle_s = 0.1;
// A provisional identity is read again by a later pass, not by the update
// that follows its reading in the same pass: nothing has settled since.
constexpr int64_t identity_reread_ns = 100'000'000;
constexpr float module_rescan_s = 8.0f;

int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Snapshots are recycled from process to process: one that once held a long
// command line would keep its room for good, and in time every snapshot
// would. Copies into far larger room than needed get room of their own size.
template <typename T> void assign_fitted(T& destination, const T& source)
{
    if (destination.capacity() > 2 * source.size() + 64)
        T(source).swap(destination);
    else
        destination = source;
}

icon_image icon_image__from_pixels(const desktop_icon__pixels& px)
{
    icon_image img;
    if (px.width == 0 || px.height == 0 || px.width > 0xFFFF || px.height > 0xFFFF)
        return img;
    byte_vector packed;
    if (!crypto__gzip_into(px.argb, packed, 6) || packed.empty())
        return icon_image{};
    img.bytes = snapshot__icon_share(packed);
    img.width = uint16_t(px.width);
    img.height = uint16_t(px.height);
    return img;
}

} // namespace

const icon_image& default_process_icon()
{
    static const icon_image icon =
        icon_image__from_pixels(desktop_icon__default(desktop_icon__data_dirs(), icon_size));
    return icon;
}

icon_image process_icon__for_path(const std::string& exe_path, byte_vector& scratch)
{
    // Most programs have no icon of their own: they share the default one
    // instead of each path keeping a copy of it.
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const icon_image>> cache;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = cache.find(exe_path);
        if (it != cache.end())
            return it->second ? *it->second : default_process_icon();
        // Another user's burst of programs run from thousands of long paths
        // would stay here for good: past a bound the paths are looked up
        // again as their processes come.
        if (cache.size() >= 4096)
            cache.clear();
    }
    desktop_icon__pixels px;
    std::shared_ptr<const icon_image> own;
    if (desktop_icon__for_executable(exe_path, desktop_icon__data_dirs(), icon_size, px)) {
        scratch.swap(px.argb);
        px.argb.swap(scratch);
        auto img = std::make_shared<icon_image>(icon_image__from_pixels(px));
        if (img->bytes)
            own = std::move(img);
    }
    std::lock_guard<std::mutex> g(lock);
    const auto& entry = cache.emplace(exe_path, std::move(own)).first->second;
    return entry ? *entry : default_process_icon();
}

process_info::process_info(int64_t (*now_ns)())
    : m_now_ns(now_ns ? now_ns : steady_now_ns), m_module_scan(now_ns)
{
}

process_info::~process_info() = default;

int64_t process_info::now() const
{
    return m_now_ns();
}

bool process_info::open(uint32_t process_id, byte_vector& icon_scratch)
{
    pid = process_id;
    // The run time before the stat line: CPU time that comes between the two
    // makes the next pass read stat again instead of going unseen.
    uint64_t run_ns = 0;
    int run_rc = ESRCH;
    proc_stat_fields st;
    if (m_proc.open(process_id, &st, &run_ns, &run_rc) != 0)
        return false;
    // A zombie is not listed: it is found again by every listing until its
    // parent reaps it, so it is turned away before anything costly is read.
    if (m_proc.has_ended(st)) {
        m_proc.close();
        return false;
    }
    note_stat_read(st, run_rc == 0, run_ns, now());
    m_kernel_thread = st.is_kernel_thread();
    m_protected = proc__is_protected(process_id, m_kernel_thread);
    processor_count = std::max<uint32_t>(1, proc__processor_count());
    m_starttime_ticks = st.starttime;
    // UTC all the way: local time would move every start time at a
    // daylight-saving change and so change every process's identity.
    m_start_time = proc__boot_time() + st.starttime / proc__clock_ticks();
    const int64_t t = now();
    m_last_wall_ns = t;
    m_last_cpu_ticks = st.utime + st.stime;
    m_thread_count = st.num_threads;
    m_vsize = st.vsize;
    cached_priority_class = int32_t(priority_class__from_nice(st.nice));
    read_identity(st, icon_scratch);
    byte_vector affinity;
    read_affinity(affinity);
    // The slow re-reads of processes opened in the same pass are spread over
    // the next refresh period instead of all falling into one pass.
    m_affinity_read_ns = t - int64_t(process_id % 16) * (slow_refresh_ns / 16);
    uses_3d = detect_3d_modules(nullptr) ? 1 : 0;
    m_proc.release_dir();
    // Everything was read just now: the first update reads what opening
    // leaves out (memory, descriptors) and nothing again early.
    m_changed = false;
    return true;
}

bool process_info::file_differs(const proc_file_id& file) const
{
    return !m_identity_file_known || file != m_identity_file;
}

bool process_info::executable_changed() const
{
    // Read by pid, unchecked: the run time just read says the pid still
    // names this process, and a stranger's file would only make the update
    // read the identity, which is checked.
    proc_file_id file;
    return !m_kernel_thread && m_proc.read_exe_file(file, false) == 0 && file_differs(file);
}

bool process_info::identity_settled(uint64_t starttime_ticks) const
{
    // starttime is cut to whole ticks, so the age read here is too high by up
    // to one tick: wait that much longer.
    double started = double(starttime_ticks) / double(proc__clock_ticks());
    double age = proc__seconds_since_boot() - started;
    return age >= identity_settle_s + 1.0 / double(proc__clock_ticks());
}

bool process_info::runs_image_read() const
{
    std::string now;
    if (m_exe_link.empty() || m_proc.read_exe(now) != 0 || now.empty())
        return true;
    return now == m_exe_link;
}

void process_info::read_identity(const proc_stat_fields& st, byte_vector& icon_scratch)
{
    const std::string& comm = st.comm;
    m_identity_comm = comm;
    m_identity_image = st.image_mark;
    m_identity_provisional = !identity_settled(m_starttime_ticks);
    m_identity_read_ns = now();
    // A new image has a new address space and peak: learn it from status again.
    m_status_read = false;

    std::string exe;
    bool have_exe = m_proc.read_exe(exe) == 0 && !exe.empty();
    m_identity_file_known = m_proc.read_exe_file(m_identity_file) == 0;
    // Without a readable executable (kernel threads, a process of another
    // namespace) the image name stands in, as the process list shows it.
    path = ss_utf8_to_wide(have_exe ? exe : comm);
    rule_path__keep_form(path, path_rule_form);
    if (have_exe)
        m_exe_link = std::move(exe);
    else
        m_exe_link.clear();

    // Kept once, cut to what any client shows; the snapshots of every pass
    // share this copy.
    std::string raw;
    CStdStr<wchar_t> line;
    if (m_proc.read_cmdline_raw(raw) == 0)
        line = ss_utf8_to_wide(proc_cmdline__join(raw));
    if (line.size() > message_bound__command_line_chars) {
        line.resize(message_bound__command_line_chars - snapshot__cut_mark.size());
        line.append(snapshot__cut_mark);
    }
    if (!(line == command_line.str()))
        command_line = std::move(line);

    owner_user.clear();
    owner_domain.clear();
    uint32_t uid = 0;
    if (m_proc.read_owner_uid(uid) == 0) {
        std::string name;
        owner_user = proc__user_name(uid, name) ? ss_utf8_to_wide(name) : CStdStr<wchar_t>(L"UNKNOWN");
    }

    // Mid-exec the new image has no arguments yet: not a result to keep.
    if (command_line.empty() && !m_protected)
        m_identity_provisional = true;

    // A kernel thread runs the kernel's own code; an image this server may
    // not read is of no size it can tell, which is not the same as 32 bits.
    int elf = 0;
    if (m_kernel_thread)
        is_64bit = proc__kernel_bits() == 64 ? bitness__64 : bitness__32;
    else if (have_exe && m_proc.read_elf_class(elf) == 0 && (elf == 32 || elf == 64))
        is_64bit = elf == 64 ? bitness__64 : bitness__32;
    else
        is_64bit = bitness__undetermined;

    const icon_image icon =
        have_exe && !m_protected ? process_icon__for_path(m_exe_link, icon_scratch) : default_process_icon();
    icon_bytes = icon.bytes;
    icon_width = icon.width;
    icon_height = icon.height;
}

bool process_info::due(int64_t t, int64_t read_ns, bool changed)
{
    const int64_t age = t - read_ns;
    return age < 0 || age >= slow_refresh_ns || (changed && age >= 1'000'000'000);
}

void process_info::fill_ended(process_info__snapshot& snapshot)
{
    // What was read at opening stays; every counter reads 0.
    snapshot.priority_class = 0;
    cached_priority_class = 0;
    snapshot.affinity.assign(64, 0);
    cached_affinity.fill(0);
    snapshot.exit_code = 0;
    snapshot.running = 0;
    snapshot.uses_3d = uses_3d;
    snapshot.handle_count = 0;
    snapshot.cpu_now = 0.0;
    snapshot.thread_count = 0;
    memory = process_memory_counters{};
    snapshot.working_set = 0;
    snapshot.private_bytes = 0;
    snapshot.pagefile_usage = 0;
    snapshot.peak_pagefile_usage = 0;
}

void process_info::update(process_info__snapshot& snapshot, locked_counter* module_scan_budget)
{
    const int64_t t = now();
    // What is due by time, or by a change the last pass saw, is read before
    // the stat line: reading that line through the kept file afterwards
    // proves the pid still named this process, which spares each read its
    // own check.
    // A kernel thread has no memory of its own: it was read once.
    const bool memory_ahead = m_status_read && !m_kernel_thread && due(t, m_memory_read_ns, m_changed);
    const bool handles_ahead = m_handles_read && !m_kernel_thread && due(t, m_handles_read_ns, m_changed);
    const bool affinity_ahead = due(t, m_affinity_read_ns, m_changed) || m_changed_by_server;
    const bool identity_recheck =
        m_identity_provisional && (t - m_identity_read_ns >= identity_reread_ns || t < m_identity_read_ns);

    // A process that has not run since its stat line was read has no new
    // CPU time, threads, name or memory of its own doing: its run time alone
    // tells, and what stat said stands. Anything due by time reads stat as
    // well, so nothing stays stale for long.
    uint64_t run_ns = 0;
    bool run_read = false;
    // The memory and descriptors of a process opened in this pass are read
    // by its first update, whether it ran or not.
    const bool first_read = !m_status_read || !m_handles_read;
    if (m_run_gate) {
        // That update reads stat anyway: the run time read with the last stat
        // line stands for this one too, and any CPU time since shows in the
        // next pass as a change.
        int rc = 0;
        if (first_read && m_run_known)
            run_ns = m_run_ns;
        else
            rc = m_proc.read_run_time(run_ns);
        run_read = rc == 0;
        // The clock goes by pid alone: the kept stat file has the last word.
        if (rc == ESRCH && !m_proc.is_running()) {
            m_liveness = liveness::ended;
            fill_identity(snapshot);
            fill_ended(snapshot);
            return;
        }
        const bool stat_due = t - m_stat_read_ns >= slow_refresh_ns || t < m_stat_read_ns;
        // After lost announcements, an exec that came before the last stat
        // line was read shows in the program file alone.
        if (run_read && m_run_known && run_ns == m_run_ns && !stat_due && !memory_ahead && !handles_ahead &&
            !affinity_ahead && !identity_recheck && !m_changed_by_server && !first_read &&
            !m_exec_announced && (!m_check_executable || !executable_changed())) {
            m_check_executable = false;
            update_quiet(snapshot, t, module_scan_budget);
            return;
        }
    }

    // The resident size as VmRSS gives it: the stat line's is the kernel's
    // per-CPU estimate, several percent off. A busy process, or one whose
    // memory is due, has it read ahead of the stat line, unchecked as the
    // reads above; any other only when its stat line says it moved (most
    // that ran woke for a moment and changed nothing there). The first
    // update of a process reads them all ahead, proved by the one stat line.
    const bool first_memory = !m_status_read, first_handles = !m_handles_read;
    const bool statm_ahead = !m_kernel_thread && (m_proc.keeps_busy_files() || memory_ahead || first_read);
    proc_statm_fields statm;
    bool statm_ok = statm_ahead && m_proc.read_statm(statm, false) == 0;
    process_memory_counters memory_read;
    bool memory_read_ok =
        (memory_ahead || first_memory) && read_memory(memory_read, false, statm_ok ? &statm : nullptr);
    uint32_t handles = 0;
    const bool handles_ok = (handles_ahead || first_handles) && m_proc.count_fds(handles, false) == 0;
    std::array<uint8_t, 64> mask{};
    const bool affinity_ok = affinity_ahead && m_proc.read_affinity(mask) == 0;
    // Read ahead as well, so the stat line below proves it this process's.
    proc_file_id file;
    const bool compare_file =
        !m_kernel_thread && !m_exec_announced && (!m_execs_announced || m_check_executable);
    const bool file_ok = compare_file && m_proc.read_exe_file(file, false) == 0;

    proc_stat_fields st;
    const bool have_stat = m_proc.is_open() && m_proc.read_stat(st) == 0;
    const bool running = have_stat && !m_proc.has_ended(st);
    m_liveness = running ? liveness::alive : liveness::ended;

    // An exec gives the process a new image, arguments and owner; the name
    // alone does not tell (a program of the same file name elsewhere, or the
    // same one run again with other arguments). The kernel's announcement
    // does; without it, the image's place in memory (unless address
    // randomisation is off) or its program file (unless it is the same one)
    // does. A kernel thread renames itself by the work it does, and its name
    // is all it has, until it starts a program of its own.
    const bool file_changed = file_ok && file_differs(file);
    if (running && m_kernel_thread && !st.is_kernel_thread()) {
        m_kernel_thread = false;
        m_protected = proc__is_protected(pid, false);
        m_exec_announced = true;
    }
    bool exec_seen = false;
    if (running && m_kernel_thread && st.comm != m_identity_comm) {
        // Its name is its path: clients hold the path they were sent and
        // never patch it, so the new one goes whole, as after an exec.
        m_identity_comm = st.comm;
        path = ss_utf8_to_wide(st.comm);
        rule_path__keep_form(path, path_rule_form);
        ++m_identity_generation;
    } else if (running && (identity_recheck || m_exec_announced || file_changed ||
                           st.comm != m_identity_comm || st.image_mark != m_identity_image)) {
        CStdStr<wchar_t> old_path = path, old_command_line = command_line, old_owner = owner_user;
        const std::string old_link = m_exe_link;
        const uint8_t old_bits = is_64bit;
        byte_vector scratch;
        read_identity(st, scratch);
        exec_seen = true;
        // Clients hold the identity they were sent and never patch it: a
        // new one is sent whole.
        if (path != old_path || m_exe_link != old_link || command_line != old_command_line ||
            owner_user != old_owner || is_64bit != old_bits)
            ++m_identity_generation;
        if (path != old_path && !m_protected) {
            // The libraries seen before were the parent's image: look again now.
            bool found = false;
            uses_3d = m_proc.read_maps_3d(found) == 0 && found ? 1 : 0;
            m_vsize_scanned = st.vsize;
            m_module_scan.Start();
        }
    }

    if (running) {
        m_exec_announced = false;
        m_check_executable = false;
    }
    fill_identity(snapshot);
    if (!running) {
        fill_ended(snapshot);
        return;
    }
    note_stat_read(st, run_read, run_ns, t);

    const uint64_t cpu_ticks = st.utime + st.stime;
    if (!m_kernel_thread && !statm_ahead) {
        const bool moved = exec_seen || cpu_ticks != m_last_cpu_ticks || st.vsize != m_vsize ||
                           st.rss_pages != m_last_stat_rss || st.num_threads != m_thread_count ||
                           m_last_rss < 0;
        if (moved) {
            // After the stat line: checked, unless through a kept file.
            statm_ok = m_proc.read_statm(statm, true) == 0;
        } else {
            statm.resident = uint64_t(m_last_rss);
            statm_ok = true;
        }
    }
    m_last_stat_rss = st.rss_pages;
    const int64_t rss = statm_ok ? int64_t(statm.resident) : st.rss_pages > 0 ? st.rss_pages : 0;
    m_rss_moved = rss != m_last_rss;
    m_last_rss = rss;
    // Whether the process ran or its memory moved since the last pass: only
    // then can what it holds have changed.
    const bool ran = cpu_ticks != m_last_cpu_ticks || st.vsize != m_vsize ||
                     st.num_threads != m_thread_count || m_rss_moved;
    m_changed = exec_seen || ran;
    m_vsize = st.vsize;
    m_thread_count = st.num_threads;
    note_activity(ran);

    snapshot.priority_class = priority_class__from_nice(st.nice);
    cached_priority_class = int32_t(snapshot.priority_class);
    if (exec_seen) {
        byte_vector unused;
        read_affinity(unused);
        m_affinity_read_ns = t;
    } else if (m_changed_by_server) {
        // Read after this server's own change, not before it.
        byte_vector unused;
        read_affinity(unused);
        m_affinity_read_ns = t;
    } else if (affinity_ahead) {
        // As read_affinity: all 0 when it cannot be read.
        cached_affinity = affinity_ok ? mask : std::array<uint8_t, 64>{};
        m_affinity_read_ns = t;
    }
    m_changed_by_server = false;
    snapshot.affinity.resize(64);
    std::copy(cached_affinity.begin(), cached_affinity.end(), snapshot.affinity.begin());
    snapshot.exit_code = still_active;
    snapshot.running = 1;
    snapshot.uses_3d = detect_3d_modules(module_scan_budget) ? 1 : 0;
    if (exec_seen) {
        uint32_t n = 0;
        m_handle_count = m_proc.count_fds(n) == 0 ? n : 0;
        m_handles_read_ns = t;
        m_handles_read = true;
    } else if (handles_ahead || first_handles) {
        // A kernel thread holds no descriptors: it was read once.
        m_handle_count = handles_ok ? handles : 0;
        m_handles_read_ns = t;
        m_handles_read = true;
    }
    snapshot.handle_count = m_handle_count;
    snapshot.cpu_now = sample_cpu_at(t, cpu_ticks);
    snapshot.cpu_1min = cpu_average_short();
    snapshot.cpu_5min = cpu_average_long();
    snapshot.thread_count = m_thread_count;
    // The resident size is read on every pass that reads stat; private bytes and
    // swap use follow every second while the process changes, at once when
    // its size moved by much (an eighth, or 16 MB).
    const uint64_t page = proc__page_size();
    const int64_t moved =
        rss > m_rss_at_memory_read ? rss - m_rss_at_memory_read : m_rss_at_memory_read - rss;
    const bool big_move =
        m_rss_at_memory_read < 0 || moved * 8 > m_rss_at_memory_read || uint64_t(moved) * page >= (16u << 20);
    if (memory_read_ok) {
        memory = memory_read;
        m_rss_at_memory_read = rss;
        m_memory_read_ns = t;
    } else if (memory_ahead || big_move || !m_status_read) {
        if (!memory_counters()) {
            // Ended between the two reads.
            m_liveness = liveness::ended;
            fill_ended(snapshot);
            return;
        }
        m_rss_at_memory_read = rss;
        m_memory_read_ns = t;
    }
    memory.working_set = uint64_t(rss) * page;
    memory.peak_working_set = std::max(memory.peak_working_set, memory.working_set);
    snapshot.working_set = memory.working_set;
    snapshot.private_bytes = memory.private_bytes;
    snapshot.pagefile_usage = memory.pagefile_usage;
    snapshot.peak_pagefile_usage = memory.peak_pagefile_usage;
}

void process_info::fill_identity(process_info__snapshot& snapshot) const
{
    snapshot.matched = 0;
    snapshot.pid = pid;
    assign_fitted(snapshot.path, path);
    snapshot.command_line = command_line;
    snapshot.start_time = creation_time();
    snapshot.identity_generation = m_identity_generation;
    snapshot.kernel_thread = m_kernel_thread ? 1 : 0;
    snapshot.priority_error = priority_error__none;
    assign_fitted(snapshot.owner_domain, owner_domain);
    assign_fitted(snapshot.owner_user, owner_user);
    snapshot.is_64bit = is_64bit;
    snapshot.icon_width = icon_width;
    snapshot.icon_height = icon_height;
    snapshot.icon_pixels = icon_bytes;
    snapshot.cpu_1min = cpu_average_short();
    snapshot.cpu_5min = cpu_average_long();
}

void process_info::note_stat_read(const proc_stat_fields& st, bool run_known, uint64_t run_ns, int64_t t)
{
    m_stat_read_ns = t;
    m_nice = st.nice;
    // A zombie main thread with others living on is left to stat, which
    // tells when the last of them has gone.
    const bool zombie = st.state == 'Z' || st.state == 'X' || st.state == 'x';
    m_run_known = run_known;
    m_run_ns = run_ns;
    m_run_gate = !zombie && m_run_gate_works;
    if (m_run_gate && !run_known) {
        // A run time that cannot be read (a kernel without process clocks)
        // leaves every pass to read stat.
        uint64_t probe = 0;
        if (m_proc.read_run_time(probe) != 0) {
            m_run_gate_works = false;
            m_run_gate = false;
        }
    }
}

void process_info::note_activity(bool ran)
{
    // Two passes in a row: statm of a process that ran once in a while is
    // read by path instead, which costs less than opening and closing it.
    constexpr uint32_t busy_after = 2, rested_after = 8;
    if (ran) {
        m_rest_streak = 0;
        if (++m_run_streak >= busy_after && !m_proc.keeps_busy_files())
            m_proc.keep_busy_files(true, !m_kernel_thread);
        return;
    }
    m_run_streak = 0;
    if (m_proc.keeps_busy_files() && ++m_rest_streak >= rested_after)
        m_proc.keep_busy_files(false);
}

void process_info::update_quiet(process_info__snapshot& snapshot, int64_t t,
                                locked_counter* module_scan_budget)
{
    m_liveness = liveness::alive;
    fill_identity(snapshot);
    note_activity(false);
    m_changed = false;
    m_rss_moved = false;
    snapshot.priority_class = priority_class__from_nice(m_nice);
    cached_priority_class = int32_t(snapshot.priority_class);
    snapshot.affinity.resize(64);
    std::copy(cached_affinity.begin(), cached_affinity.end(), snapshot.affinity.begin());
    snapshot.exit_code = still_active;
    snapshot.running = 1;
    snapshot.uses_3d = detect_3d_modules(module_scan_budget) ? 1 : 0;
    snapshot.handle_count = m_handle_count;
    snapshot.cpu_now = sample_cpu_at(t, m_last_cpu_ticks);
    snapshot.cpu_1min = cpu_average_short();
    snapshot.cpu_5min = cpu_average_long();
    snapshot.thread_count = m_thread_count;
    snapshot.working_set = memory.working_set;
    snapshot.private_bytes = memory.private_bytes;
    snapshot.pagefile_usage = memory.pagefile_usage;
    snapshot.peak_pagefile_usage = memory.peak_pagefile_usage;
}

void process_info::changed_by_server()
{
    m_changed_by_server = true;
}

double process_info::sample_cpu()
{
    proc_stat_fields st;
    if (!m_proc.is_open() || m_proc.read_stat(st) != 0)
        return 0.0;
    return sample_cpu_at(now(), st.utime + st.stime);
}

double process_info::sample_cpu_at(int64_t now_ns, uint64_t cpu_ticks)
{
    // Against the monotonic clock, in signed arithmetic: a zero or negative
    // span yields no new sample (the last load stands) rather than a NaN or
    // a wrapped giant.
    int64_t span_ns = now_ns - m_last_wall_ns;
    if (span_ns <= 0)
        return m_last_load;
    double busy_s = cpu_ticks >= m_last_cpu_ticks
                        ? double(cpu_ticks - m_last_cpu_ticks) / double(proc__clock_ticks())
                        : 0.0;
    double load = busy_s / (double(span_ns) / 1e9) / double(processor_count) * 100.0;
    load = std::clamp(load, 0.0, 100.0);
    m_last_cpu_ticks = cpu_ticks;
    m_last_wall_ns = now_ns;
    m_last_load = load;
    m_cpu.push(load);
    return load;
}

bool process_info::detect_3d_modules(locked_counter* module_scan_budget)
{
    if (m_protected || !m_proc.is_open())
        return false;
    if (uses_3d)
        return true;
    if (m_module_scan.IsRunning()) {
        // A library loaded since maps it into the address space: while the
        // size of that stays the same, there is nothing new to find.
        if (m_vsize == m_vsize_scanned || m_module_scan.Elapsed_s() < module_rescan_s)
            return false;
        if (module_scan_budget && !module_scan_budget->try_take())
            return false;
    }
    m_module_scan.Start();
    m_vsize_scanned = m_vsize;
    bool found = false;
    if (m_proc.read_maps_3d(found) != 0 || !found)
        return false;
    uses_3d = 1;
    return true;
}

void process_info::read_affinity(byte_vector& destination)
{
    destination.assign(64, 0);
    cached_affinity.fill(0);
    std::array<uint8_t, 64> mask{};
    if (m_proc.read_affinity(mask) != 0)
        return;
    cached_affinity = mask;
    std::copy(mask.begin(), mask.end(), destination.begin());
}

bool process_info::memory_counters()
{
    process_memory_counters read;
    const bool ok = read_memory(read, true);
    memory = read;
    return ok;
}

bool process_info::read_memory(process_memory_counters& out, bool checked,
                               const proc_statm_fields* statm_read)
{
    const uint64_t peak_swap = memory.peak_pagefile_usage;
    const uint64_t peak_rss = memory.peak_working_set;
    out = process_memory_counters{};
    if (!m_proc.is_open())
        return false;
    // While nothing on the machine is swapped out, the short statm holds every
    // counter (VmSwap is 0); status, far costlier for the kernel to write, is
    // read when swap is in use, and once at first to learn the peak resident
    // size from before this server watched.
    if (m_status_read && !proc__swap_in_use()) {
        proc_statm_fields m;
        if (statm_read)
            m = *statm_read;
        else if (m_proc.read_statm(m, checked) != 0)
            return false;
        const uint64_t page = proc__page_size();
        out.working_set = m.resident * page;
        out.private_bytes = (m.resident >= m.shared ? m.resident - m.shared : 0) * page;
        out.peak_working_set = std::max(peak_rss, out.working_set);
        out.peak_pagefile_usage = peak_swap;
        return true;
    }
    proc_status_fields s;
    if (m_proc.read_status(s, checked) != 0)
        return false;
    m_status_read = true;
    out.working_set = s.vm_rss;
    out.peak_working_set = s.vm_hwm;
    out.private_bytes = s.rss_anon + s.vm_swap;
    out.pagefile_usage = s.vm_swap;
    // The kernel keeps no peak of swap use: keep the highest seen.
    out.peak_pagefile_usage = std::max(peak_swap, s.vm_swap);
    return true;
}

uint32_t process_info::exit_code() const
{
    // Another process's exit status cannot be read here; "still active" while it runs.
    return is_running() ? still_active : 0;
}

bool process_info::is_running() const
{
    return m_proc.is_running();
}

uint32_t process_info::priority_class()
{
    proc_stat_fields st;
    if (!m_proc.is_open() || m_proc.read_stat(st) != 0)
        return 0;
    uint32_t cls = priority_class__from_nice(st.nice);
    cached_priority_class = int32_t(cls);
    return cls;
}

uint32_t process_info::handle_count()
{
    if (!m_proc.is_open())
        return 0;
    uint32_t n = 0;
    m_handle_count = m_proc.count_fds(n) == 0 ? n : 0;
    m_handles_read_ns = now();
    m_handles_read = true;
    return m_handle_count;
}
