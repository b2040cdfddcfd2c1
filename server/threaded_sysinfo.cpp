#include "server/threaded_sysinfo.h"

#include "foundation/encoding.h"
#include "foundation/sync.h"
#include "platform/descriptor_limit.h"
#include "platform/heap.h"
#include "platform/process_events.h"
#include "protocol/process_snapshot.h"
#include "server/poll_pacer.h"
#include "server/system_info.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace
{
constexpr uint32_t wait__forever = 0xFFFFFFFF;
// Rule delays count this much per pass, whatever the pass really took.
constexpr uint32_t rule_step_ms = 250;
// The exec listener waits for the kernel alone: a stop wakes it, so an idle
// machine costs it no wake-ups.
constexpr uint32_t exec_listen_wait_ms = wait__forever;
// Pids of announced execs held for the next pass at most: a flood past it
// counts as announcements lost.
constexpr size_t heard_execs_limit = 65536;

CStdStr<wchar_t> exception_text(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ss_utf8_to_wide(ex.what());
    } catch (...) {
        return L"unknown exception";
    }
}
} // namespace

struct threaded_sysinfo__Impl {
    explicit threaded_sysinfo__Impl(process__log_accessor log, const threaded_sysinfo__options& options);
    ~threaded_sysinfo__Impl();

    void log(const logbuf& line);
    void PollerThread__callback();
    void PollerThread__WORKER_callback();
    void ExecListener__callback();
    // Takes what the kernel announced (waiting up to wait_ms) for the next
    // pass; false once the listener has failed.
    bool hear_execs(uint32_t wait_ms, std::vector<uint32_t>& pids);
    // At the start of a pass: the processes whose execs were announced read
    // their identity again; after lost announcements every one checks its
    // executable.
    void apply_heard_execs();
    void note_execs_heard(const process_info__table& opened);
    // Returns false when the stop event ended the wait.
    bool wait(uint32_t ms) { return m_stop.Wait(ms) != 0; }
    bool wait_for_worker();
    bool run_one_pass();
    bool pass(process_map*& out);
    void reclaim_returned_maps();
    void Build_WorkerQueue(process_map& out);
    void drain_worker_queue();
    void run_pending_commands();
    void publish(process_map* out);
    void return_memory_of_ended();
    void trim_free_snapshots();
    void read_late_processes(process_map& out);
    // One from the pool, or a new one when the pool is empty.
    process_info__snapshot* take_snapshot();

    threaded_sysinfo__options m_options;
    process__log_accessor m_log;

    CriticalSection_Wrapper m_command_lock;
    std::atomic<uint8_t> m_commands_pending{0};
    std::vector<process__network_command> m_commands;

    CWaitableObject m_stop;
    locked_queue__ptr_tuple<poller_work_item> m_work_queue;
    locked_counter m_module_scan_budget;
    CWaitableObject m_work_ready, m_work_done;
    CriticalSection_Wrapper m_worker_lock;
    int32_t m_busy_workers = 0;
    // Written by the worker during the work phase, read by the poller after it.
    std::vector<uint32_t> m_failed_pids;
    std::vector<uint32_t> m_ended_pids;
    // The most processes listed since the heap was last given back.
    size_t m_table_high = 0;
    int m_trim_in_passes = 0;
    // The heap is given back twice after processes went: once their own
    // records have, and once more after what the update cycle kept of them
    // for newcomers (a state made while they ran, and the messages behind
    // it, kept for up to a minute) has gone too.
    bool m_trim_again = false;
    static constexpr int late_trim_passes = 320;
    bool m_queue_corrupt = false;

    std::thread m_poller;
    std::vector<std::thread> m_workers;

    // The kernel's exec announcements: a thread of its own hands the pids to
    // the next pass.
    process_events__listener m_exec_events;
    std::thread m_exec_listener;
    CriticalSection_Wrapper m_exec_lock;
    std::vector<uint32_t> m_heard_execs;
    bool m_execs_lost = false;
    int m_listener_error = 0;
    // Poller thread only: whether the table's processes rely on the
    // announcements, and what was logged of them.
    bool m_execs_heard = false;
    bool m_loss_logged = false;
    std::vector<uint32_t> m_heard_scratch;

    system_info m_info;

    CLockVar<process_map*> m_published{nullptr};
    CWaitableObject m_map_published;
    std::atomic<int64_t> m_published_ns{0};
    simple_queue<process_info__snapshot*> m_free_snapshots;
    simple_queue<process_map*> m_free_maps;
    locked_queue<process_map*> m_returned_maps;

    std::atomic<uint64_t> m_passes{0}, m_maps_created{0}, m_snapshots_created{0};
};

threaded_sysinfo__Impl::threaded_sysinfo__Impl(process__log_accessor log,
                                               const threaded_sysinfo__options& options)
    : m_options(options), m_log(std::move(log)), m_info(&m_log, options.system)
{
    uint64_t limit = 0;
    if (int err = descriptor_limit__raise_to_hard(&limit); err != 0)
        this->log(logbuf__WARNING(LOGBUF__HEADER())
                      .append(logbuf::format(L"descriptor limit stays at %llu (errno %d): processes beyond "
                                             L"about seven eighths of it are read the slower way",
                                             (unsigned long long)limit, err)));
    if (m_options.hear_execs) {
        // Before the first listing: an exec of a process opened later is
        // announced after it was opened.
        const int err = m_exec_events.open(m_options.exec_announcement_bytes);
        m_execs_heard = err == 0;
        if (err) {
            const std::string_view why = process_events__open_failure(err);
            this->log(logbuf__WARNING(LOGBUF__HEADER())
                          .append(logbuf::format(
                              L"the kernel's exec announcements cannot be heard (errno %d; %ls): an exec is "
                              L"told by the name, memory layout and program file of the process, and one "
                              L"that keeps all three goes unseen",
                              err, std::wstring(why.begin(), why.end()).c_str())));
        }
    }
    m_published.exchange(nullptr);
    m_map_published.Reset();
    m_stop.Reset();
    m_work_ready.Reset();
    // The worker is idle until the first pass hands it work.
    m_work_done.Set();
    try {
        if (m_options.start_poller && m_execs_heard)
            m_exec_listener = std::thread([this] { ExecListener__callback(); });
        if (m_options.start_poller)
            m_poller = std::thread([this] { PollerThread__callback(); });
        m_workers.emplace_back([this] { PollerThread__WORKER_callback(); });
    } catch (...) {
        m_stop.Set();
        m_exec_events.wake();
        if (m_exec_listener.joinable())
            m_exec_listener.join();
        if (m_poller.joinable())
            m_poller.join();
        throw;
    }
}

threaded_sysinfo__Impl::~threaded_sysinfo__Impl()
{
    m_stop.Set();
    m_exec_events.wake();
    for (auto& t : m_workers)
        if (t.joinable())
            t.join();
    if (m_poller.joinable())
        m_poller.join();
    if (m_exec_listener.joinable())
        m_exec_listener.join();

    // What the worker queue still names lives in the maps freed below.
    while (m_work_queue.size())
        m_work_queue.pop();
    if (process_map* waiting = m_published.exchange(nullptr))
        m_returned_maps.push(waiting);
    while (process_info__snapshot* s = m_free_snapshots.pop())
        delete s;
    auto destroy_map = [](process_map* map) {
        for (auto& [pid, snapshot] : *map)
            delete snapshot;
        delete map;
    };
    while (process_map* map = m_free_maps.pop())
        destroy_map(map);
    while (process_map* map = m_returned_maps.pop())
        destroy_map(map);
}

void threaded_sysinfo__Impl::log(const logbuf& line)
{
    if (!m_log)
        return;
    try {
        m_log(line, true);
    } catch (...) {
        // A log sink that fails must not end a poller thread.
    }
}

void threaded_sysinfo__Impl::PollerThread__callback()
{
    if (!wait(m_options.first_pass_delay_ms))
        return;
    poll_pacer pacer(m_options.now_ns);
    while (!m_stop.IsSet()) {
        pacer.pass_begins();
        if (!run_one_pass())
            break;
        if (!wait(pacer.rest_ms()))
            break;
    }
}

bool threaded_sysinfo__Impl::run_one_pass()
{
    process_map* out = nullptr;
    try {
        bool published = pass(out);
        ++m_passes;
        return published;
    } catch (...) {
        // Only the poller's own steps throw here, never while the worker
        // works, so the queue and the pass's map can be taken back safely.
        log(logbuf__ERROR(LOGBUF__HEADER())
                .append(logbuf::format(L"pass abandoned: %ls",
                                       exception_text(std::current_exception()).c_str())));
        while (m_work_queue.size())
            m_work_queue.pop();
        if (out)
            m_returned_maps.push(out);
        return !m_stop.IsSet();
    }
}

bool threaded_sysinfo__Impl::wait_for_worker()
{
    CWaitableObject::WaitForMultiple({&m_work_done, &m_stop}, wait__forever, false);
    return m_work_done.IsSet();
}

bool threaded_sysinfo__Impl::pass(process_map*& out)
{
    reclaim_returned_maps();
    if (!wait_for_worker() || m_stop.IsSet())
        return false;
    // A command queued while the flag is read waits for the next pass.
    if (m_commands_pending.load(std::memory_order_acquire))
        run_pending_commands();

    out = m_free_maps.pop();
    if (!out) {
        out = new process_map;
        ++m_maps_created;
    }

    apply_heard_execs();
    // Command lines come with the opening of each new process.
    process_info__table new_processes;
    m_info.enumerate_processes(new_processes);
    note_execs_heard(new_processes);
    Build_WorkerQueue(*out);
    trim_free_snapshots();
    const uint32_t n = uint32_t(m_work_queue.size());
    m_module_scan_budget.reset(2 * (n / 64 + 1));
    m_failed_pids.clear();
    m_ended_pids.clear();
    m_queue_corrupt = false;

    {
        CriticalSection_EntryWrapper guard(m_worker_lock);
        m_work_done.Reset();
        m_busy_workers = int32_t(m_workers.size());
    }
    if (m_stop.IsSet()) {
        m_work_done.Set();
        while (m_work_queue.size())
            m_work_queue.pop();
        m_returned_maps.push(out);
        out = nullptr;
        return false;
    }
    m_work_ready.Set();
    if (!wait_for_worker()) {
        // Stopping while the worker may still fill this map: it goes where
        // only the destructor, after joining the worker, frees it.
        m_returned_maps.push(out);
        out = nullptr;
        return false;
    }
    m_work_ready.Reset();

    if (m_queue_corrupt) {
        log(logbuf__ERROR(LOGBUF__HEADER())
                .append(logbuf::text(L"worker queue held an empty entry; the pass's map is dropped")));
        m_returned_maps.push(out);
        out = nullptr;
        return true;
    }
    // A snapshot whose update failed holds what it held before, possibly
    // another process's values: it is not published. Nor is the snapshot of
    // a process the update found ended.
    for (uint32_t pid : m_failed_pids) {
        auto it = out->find(pid);
        if (it != out->end()) {
            m_free_snapshots.push(it->second);
            out->erase(it);
        }
    }
    for (uint32_t pid : m_ended_pids) {
        auto it = out->find(pid);
        if (it != out->end()) {
            m_free_snapshots.push(it->second);
            out->erase(it);
        }
    }
    m_info.drop_processes_found_ended(m_ended_pids);
    read_late_processes(*out);

    try {
        m_info.apply_rules(rule_step_ms);
    } catch (...) {
        log(logbuf__ERROR(LOGBUF__HEADER())
                .append(logbuf::format(L"rule pass failed: %ls",
                                       exception_text(std::current_exception()).c_str())));
    }
    publish(out);
    out = nullptr;
    return_memory_of_ended();
    return true;
}

process_info__snapshot* threaded_sysinfo__Impl::take_snapshot()
{
    process_info__snapshot* snapshot = m_free_snapshots.pop();
    if (!snapshot) {
        snapshot = new process_info__snapshot;
        ++m_snapshots_created;
    }
    return snapshot;
}

void threaded_sysinfo__Impl::read_late_processes(process_map& out)
{
    // The workers take tens of milliseconds on a large machine: a process
    // that started meanwhile is read here, on this thread, and published
    // with this pass instead of waiting a whole period for the next one.
    process_info__table late;
    if (!m_info.enumerate_processes_started_since(late))
        return;
    note_execs_heard(late);
    std::vector<uint32_t> ended;
    for (auto& [pid, process] : late) {
        process_info__snapshot* snapshot = take_snapshot();
        snapshot->thread_count = 0;
        try {
            process->update(*snapshot, &m_module_scan_budget);
        } catch (...) {
            // Read again, as any process, in the next pass.
            m_free_snapshots.push(snapshot);
            log(logbuf__ERROR(LOGBUF__HEADER())
                    .append(logbuf::format(L"process %u not updated: %ls", pid,
                                           exception_text(std::current_exception()).c_str())));
            continue;
        }
        if (process->last_seen() == process_info::liveness::ended) {
            m_free_snapshots.push(snapshot);
            ended.push_back(pid);
            continue;
        }
        try {
            out[pid] = snapshot;
        } catch (...) {
            delete snapshot;
            throw;
        }
    }
    m_info.drop_processes_found_ended(ended);
}

void threaded_sysinfo__Impl::trim_free_snapshots()
{
    // A pass takes one snapshot per process, and the map handed back each
    // pass brings as many: a little more than that is all the pool needs.
    const size_t n = m_info.process_count();
    while (m_free_snapshots.size() > n + n / 8 + 16)
        delete m_free_snapshots.pop();
}

void threaded_sysinfo__Impl::return_memory_of_ended()
{
    // Once many processes have gone, what their records and snapshots held
    // is given back; the allocator would keep it for the program otherwise.
    const size_t n = m_info.process_count();
    trim_free_snapshots();
    // Their snapshots come back with the maps the update cycle still holds,
    // one and two passes later: the heap is given back after those.
    if (m_trim_in_passes > 0 && --m_trim_in_passes == 0) {
        heap__return_free_memory();
        m_trim_again = !m_trim_again;
        if (m_trim_again)
            m_trim_in_passes = late_trim_passes;
    }
    if (n >= m_table_high) {
        m_table_high = n;
        return;
    }
    if (m_table_high - n >= 256 && n < m_table_high - m_table_high / 4) {
        m_trim_in_passes = 3;
        m_trim_again = false;
        m_table_high = n;
    }
}

void threaded_sysinfo__Impl::publish(process_map* out)
{
    // An untaken map goes back to the pool, so only the newest ever waits.
    if (process_map* previous = m_published.exchange(out))
        m_returned_maps.push(previous);
    m_published_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count(),
                         std::memory_order_relaxed);
    m_map_published.Set();
}

void threaded_sysinfo__Impl::reclaim_returned_maps()
{
    while (process_map* map = m_returned_maps.pop()) {
        for (auto& [pid, snapshot] : *map) {
            // A text an ended process alone still held goes now, not when
            // the snapshot is next filled.
            snapshot->command_line = snapshot__text();
            m_free_snapshots.push(snapshot);
        }
        map->clear();
        m_free_maps.push(map);
    }
}

void threaded_sysinfo__Impl::Build_WorkerQueue(process_map& out)
{
    if (!out.empty())
        throw std::runtime_error("threaded_sysinfo__Impl::Build_WorkerQueue : the output map is not empty");
    for (auto& [pid, process] : m_info.processes()) {
        process_info__snapshot* snapshot = take_snapshot();
        try {
            out[pid] = snapshot;
        } catch (...) {
            delete snapshot;
            throw;
        }
        snapshot->thread_count = 0;
        m_work_queue.push({snapshot, process});
    }
}

void threaded_sysinfo__Impl::run_pending_commands()
{
    std::vector<process__network_command> commands;
    {
        CriticalSection_EntryWrapper guard(m_command_lock);
        commands.swap(m_commands);
        m_commands_pending.store(0, std::memory_order_release);
    }
    for (const auto& command : commands) {
        try {
            m_info.network_command(command);
        } catch (...) {
            log(logbuf__ERROR(LOGBUF__HEADER())
                    .append(logbuf::format(L"command failed: %ls",
                                           exception_text(std::current_exception()).c_str())));
        }
    }
}

void threaded_sysinfo__Impl::drain_worker_queue()
{
    for (;;) {
        auto [snapshot, process] = m_work_queue.pop();
        if (!snapshot || !process) {
            if (m_work_queue.size() != 0 || snapshot || process) {
                m_queue_corrupt = true;
                while (m_work_queue.size())
                    m_work_queue.pop();
            }
            return;
        }
        try {
            process->update(*snapshot, &m_module_scan_budget);
            if (process->last_seen() == process_info::liveness::ended)
                m_ended_pids.push_back(process->pid);
        } catch (...) {
            m_failed_pids.push_back(process->pid);
            log(logbuf__ERROR(LOGBUF__HEADER())
                    .append(logbuf::format(L"process %u not updated: %ls", process->pid,
                                           exception_text(std::current_exception()).c_str())));
        }
        if (m_stop.IsSet())
            return;
    }
}

void threaded_sysinfo__Impl::PollerThread__WORKER_callback()
{
    for (;;) {
        CWaitableObject::WaitForMultiple({&m_work_ready, &m_stop}, wait__forever, false);
        if (m_stop.IsSet())
            break;
        if (!m_work_ready.IsSet())
            continue;
        try {
            drain_worker_queue();
        } catch (...) {
            // Only the bookkeeping around the updates can get here (no
            // memory for a failure entry); the pass is then not published.
            m_queue_corrupt = true;
        }
        CriticalSection_EntryWrapper guard(m_worker_lock);
        if (m_busy_workers > 0) {
            if (m_busy_workers == 1) {
                m_work_ready.Reset();
                m_work_done.Set();
            }
            --m_busy_workers;
        }
    }
    // A poller waiting for this pass's work goes on.
    m_work_done.Set();
}

void threaded_sysinfo__Impl::ExecListener__callback()
{
    std::vector<uint32_t> pids;
    while (!m_stop.IsSet())
        if (!hear_execs(exec_listen_wait_ms, pids))
            return;
}

bool threaded_sysinfo__Impl::hear_execs(uint32_t wait_ms, std::vector<uint32_t>& pids)
{
    pids.clear();
    const int rc = m_exec_events.take(wait_ms, pids);
    CriticalSection_EntryWrapper guard(m_exec_lock);
    if (m_heard_execs.size() + pids.size() > heard_execs_limit) {
        m_heard_execs.clear();
        m_execs_lost = true;
    } else {
        m_heard_execs.insert(m_heard_execs.end(), pids.begin(), pids.end());
    }
    if (rc == ENOBUFS)
        m_execs_lost = true;
    else if (rc != 0)
        m_listener_error = rc;
    return rc == 0 || rc == ENOBUFS;
}

void threaded_sysinfo__Impl::apply_heard_execs()
{
    if (!m_execs_heard)
        return;
    if (!m_options.start_poller)
        hear_execs(0, m_heard_scratch);
    bool lost = false;
    int error = 0;
    m_heard_scratch.clear();
    {
        CriticalSection_EntryWrapper guard(m_exec_lock);
        m_heard_scratch.swap(m_heard_execs);
        lost = m_execs_lost;
        m_execs_lost = false;
        error = m_listener_error;
    }
    const process_info__table& table = m_info.processes();
    for (uint32_t pid : m_heard_scratch) {
        auto it = table.find(pid);
        if (it != table.end())
            it->second->exec_announced();
    }
    if (error) {
        // Each process tells its execs by what the passes read from now on,
        // and one that went unheard meanwhile is looked for once.
        m_execs_heard = false;
        for (auto& [pid, process] : table) {
            process->set_execs_announced(false);
            process->check_executable();
        }
        log(logbuf__WARNING(LOGBUF__HEADER())
                .append(
                    logbuf::format(L"the kernel's exec announcements stopped (errno %d): an exec is told "
                                   L"by the name, memory layout and program file of the process from now on",
                                   error)));
        return;
    }
    if (!lost)
        return;
    for (auto& [pid, process] : table)
        process->check_executable();
    if (!m_loss_logged) {
        m_loss_logged = true;
        log(logbuf__WARNING(LOGBUF__HEADER())
                .append(logbuf::text(L"the kernel dropped exec announcements (more execs at once than it "
                                     L"holds): every process's program file is checked each time; an exec "
                                     L"of the same file again in that moment may go unseen")));
    }
}

void threaded_sysinfo__Impl::note_execs_heard(const process_info__table& opened)
{
    if (!m_execs_heard)
        return;
    for (auto& [pid, process] : opened)
        process->set_execs_announced(true);
}

// ---------------------------------------------------------------------------

threaded_sysinfo::threaded_sysinfo(process__log_accessor log, threaded_sysinfo__options options)
    : impl(std::make_unique<threaded_sysinfo__Impl>(std::move(log), options))
{
}

threaded_sysinfo::~threaded_sysinfo() = default;

process_map* threaded_sysinfo::take_process_map()
{
    return impl->m_published.exchange(nullptr);
}

CWaitableObject& threaded_sysinfo::map_published()
{
    return impl->m_map_published;
}

void threaded_sysinfo::recycle_process_map(process_map* map)
{
    if (map)
        impl->m_returned_maps.push(map);
}

void threaded_sysinfo::cpu_loads(std::vector<double>& loads)
{
    impl->m_info.cpu_loads(loads);
}

memory_history__record threaded_sysinfo::memory_sample()
{
    return impl->m_info.memory_sample();
}

void threaded_sysinfo::queue_commands(const std::vector<process__network_command>& commands)
{
    CriticalSection_EntryWrapper guard(impl->m_command_lock);
    impl->m_commands.insert(impl->m_commands.end(), commands.begin(), commands.end());
    if (!impl->m_commands.empty())
        impl->m_commands_pending.store(1, std::memory_order_release);
}

void threaded_sysinfo::set_rules(const process_rule__list& parallel, const process_rule__list& topdown)
{
    impl->m_info.set_rules(parallel, topdown);
}

bool threaded_sysinfo::pacekeeper_requested() const
{
    return impl->m_info.pacekeeper_requested();
}

bool threaded_sysinfo::run_pass()
{
    if (impl->m_options.start_poller)
        throw std::runtime_error("threaded_sysinfo::run_pass : the poller thread runs the passes");
    return impl->run_one_pass();
}

threaded_sysinfo__counts threaded_sysinfo::counts() const
{
    return {impl->m_passes.load(), impl->m_maps_created.load(), impl->m_snapshots_created.load(),
            impl->m_published_ns.load(std::memory_order_relaxed)};
}

system_info& threaded_sysinfo::info()
{
    return impl->m_info;
}
