#include "server/system_info.h"

#include "platform/proc_table.h"

#include <exception>
#include <memory>

system_info::system_info(const process__log_accessor* log, system_info__config config)
    : m_log(log), m_actions([this](const logbuf& line, bool) { this->log(line); }), m_rules(m_actions)
{
    m_cpu.init();
    m_processor_count = int(std::max<uint32_t>(1, proc__processor_count()));
    if (config.supervise_helpers) {
        m_supervision = std::make_unique<helper_supervision>(
            [this](const logbuf& line, bool) { this->log(line); }, std::move(config.supervision));
        foreground_source = [sup = m_supervision.get()] {
            foreground_values fg;
            sup->read_foreground(fg.window, fg.pid);
            return fg;
        };
        m_actions.helper_pids = [sup = m_supervision.get()] {
            helper_program_pids pids;
            if (shm__main().is_mapped())
                pids.module_pid = shm__main().fields().module_pid();
            pids.bridge_pid = sup->bridge_pid();
            return pids;
        };
    }
}

system_info::~system_info()
{
    // The helpers are told to leave before the table goes.
    m_supervision.reset();
    for (auto& [pid, process] : m_table)
        delete process;
    m_table.clear();
}

void system_info::log(const logbuf& line) const
{
    if (!m_log || !*m_log)
        return;
    try {
        (*m_log)(line, true);
    } catch (...) {
        // A log sink that fails must not take the poller down with it.
    }
}

bool system_info::enumerate_processes(process_info__table& new_processes)
{
    foreground_values fg;
    if (foreground_source)
        fg = foreground_source();
    m_foreground_window.store(fg.window, std::memory_order_relaxed);
    m_foreground_pid.store(fg.pid, std::memory_order_relaxed);

    purge_ended_processes();
    new_processes.clear();

    uint32_t from = 0, to = 0;
    if (!listing_range(from, to))
        return false;
    open_unlisted(from, to, new_processes);
    return !new_processes.empty();
}

bool system_info::enumerate_processes_started_since(process_info__table& new_processes)
{
    new_processes.clear();
    uint32_t newest = 0;
    // After a wrap of the pids the next pass lists the whole table.
    if (!read_newest_pid(newest) || !m_newest_known || newest <= m_listed_newest)
        return false;
    const uint32_t from = m_settled_pid + 1;
    note_listing(true, newest);
    if (from == 1)
        m_passes_since_full = 0;
    open_unlisted(from, from == 1 ? UINT32_MAX : newest, new_processes);
    return !new_processes.empty();
}

void system_info::open_unlisted(uint32_t from, uint32_t to, process_info__table& new_processes)
{
    // Every process is listed: the table holds at most one descriptor per
    // process (and reads by path once descriptors run short), and the
    // descriptor limit was raised for that at start.
    // Both in ascending order: one walk along the table instead of a lookup
    // per listed process.
    auto known = m_table.lower_bound(from);
    for (uint32_t pid : proc_table__list_pids_from(from, to)) {
        while (known != m_table.end() && known->first < pid)
            ++known;
        if (pid == 0 || (known != m_table.end() && known->first == pid))
            continue;
        auto process = std::make_unique<process_info>();
        // A process that ended between the listing and the opening, or that
        // cannot be opened at all, is not listed.
        if (!process->open(pid, m_icon_scratch))
            continue;
        process_info* raw = process.release();
        m_table.emplace_hint(known, pid, raw);
        new_processes.emplace(pid, raw);
    }
}

bool system_info::listing_range(uint32_t& from, uint32_t& to)
{
    // Listing /proc costs the kernel more than reading most processes, so
    // a pass lists only the pids handed out since the listings before: pids
    // go upwards until they wrap, and no process can have started while the
    // newest pid stays the same (one that ended shows in its own update).
    // The whole table is listed at the first pass, after a wrap, and every
    // few passes for whatever could not be opened before. Pids past the
    // newest one were handed out after it was read and are the next
    // listing's: after a wrap the old processes above are not read each time.
    uint32_t newest = 0;
    const bool known = read_newest_pid(newest);
    from = 1;
    to = UINT32_MAX;
    if (known && m_newest_known && newest >= m_listed_newest &&
        ++m_passes_since_full < listing_every_passes) {
        if (newest == m_listed_newest && m_settled_pid == m_listed_newest)
            return false;
        from = m_settled_pid + 1;
        to = from == 1 ? UINT32_MAX : newest;
    }
    if (from == 1)
        m_passes_since_full = 0;
    note_listing(known, newest);
    return true;
}

bool system_info::read_newest_pid(uint32_t& pid) const
{
    return newest_pid_source ? newest_pid_source(pid) : proc_table__newest_pid(pid);
}

void system_info::note_listing(bool known, uint32_t newest)
{
    // A pid handed out just before a listing may not show in it yet: the
    // next listing starts past the pids the listing before this one knew of,
    // so it looks at this one's again.
    m_settled_pid = known && m_newest_known && newest >= m_listed_newest ? m_listed_newest : 0;
    m_newest_known = known;
    m_listed_newest = newest;
}

void system_info::purge_ended_processes()
{
    // Kept until a rule pass has dropped their rule states, so a pass that
    // was abandoned before its rules loses none.
    // The ids kept from such a pass are no longer in the table: only what
    // ends now is dropped here. What the last pass's update found alive
    // stands (it is read again in this pass and dropped then if it ended);
    // only a record no update has looked at since is asked here.
    for (auto it = m_table.begin(); it != m_table.end();) {
        process_info& p = *it->second;
        const process_info::liveness seen = p.last_seen();
        p.forget_liveness();
        if (p.is_open() && (seen == process_info::liveness::alive ||
                            (seen == process_info::liveness::unknown && p.is_running()))) {
            ++it;
            continue;
        }
        m_ended_pids.push_back(it->first);
        delete it->second;
        it = m_table.erase(it);
    }
}

void system_info::drop_processes_found_ended(const std::vector<uint32_t>& pids)
{
    for (uint32_t pid : pids) {
        auto it = m_table.find(pid);
        if (it == m_table.end() || it->second->last_seen() != process_info::liveness::ended)
            continue;
        m_ended_pids.push_back(pid);
        delete it->second;
        m_table.erase(it);
    }
}

void system_info::network_command(const process__network_command& command)
{
    if (command_hook) {
        command_hook(*this, command);
        return;
    }
    m_actions.network_command(m_table, command, m_processor_count);
}

void system_info::apply_rules(uint32_t step_ms)
{
    rule_pass pass;
    pass.processes = &m_table;
    pass.ended = m_ended_pids;
    pass.foreground_pid = foreground_pid();
    pass.cpu_count = m_processor_count;
    m_rules.apply_rules(pass, step_ms);
    m_ended_pids.clear();
    if (m_supervision)
        m_supervision->set_pacekeeper_requested(m_rules.pacekeeper_requested() != 0);
}

void system_info::set_rules(const process_rule__list& parallel, const process_rule__list& topdown)
{
    m_rules.set_rules(parallel, topdown);
}
