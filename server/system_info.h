#pragma once
// The poller's view of the machine: the table of live processes (one
// process_info each, opened once), the processor and memory readers, the
// foreground values from the session bridge, and what acts on processes
// inside a pass (client commands, the rule sets). Used on the poller thread,
// except where a member says otherwise.
#include "foundation/logbuf.h"
#include "foundation/sync.h"
#include "protocol/process_command.h"
#include "protocol/process_rule.h"
#include "server/helper_supervision.h"
#include "server/process_actions.h"
#include "server/process_info.h"
#include "server/rule_engine.h"
#include "server/system_load.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// Live processes by id, ascending. The table owns the objects.
using process_info__table = process_info__by_pid;

struct system_info__config {
    // False: no helper programs are started and no shared blocks created
    // (tests and benchmarks).
    bool supervise_helpers = true;
    helper_supervision__config supervision;
};

struct foreground_values {
    uint64_t window = 0;
    uint32_t pid = 0;
};

class system_info
{
  public:
    // log is borrowed and must outlive this object.
    explicit system_info(const process__log_accessor* log, system_info__config config = {});
    ~system_info();
    system_info(const system_info&) = delete;
    system_info& operator=(const system_info&) = delete;

    // Drops the processes that ended, then opens every process not yet in
    // the table (when one may have started). new_processes gets those added;
    // true when there are any.
    bool enumerate_processes(process_info__table& new_processes);
    // After a pass's updates: opens the processes that started since the
    // listing (when the newest pid moved; only the pids past that listing's
    // are read), so a pass publishes what started while it read the others
    // instead of leaving them to the next one.
    bool enumerate_processes_started_since(process_info__table& new_processes);
    void purge_ended_processes();
    // After the updates of a pass: drops those of pids they found ended, so
    // a process that ended since the last pass is gone from this one.
    void drop_processes_found_ended(const std::vector<uint32_t>& pids);
    size_t process_count() const { return m_table.size(); }
    const process_info__table& processes() const { return m_table; }
    // Ids of the processes dropped since the last rule pass, which forgets
    // their rule states.
    const std::vector<uint32_t>& ended_pids() const { return m_ended_pids; }

    // One client command, on the poller thread between passes' work phases.
    void network_command(const process__network_command& command);
    // Both rule sets over the table; step_ms is the fixed time one pass counts for.
    void apply_rules(uint32_t step_ms);
    // From the thread that reloads the rules.
    void set_rules(const process_rule__list& parallel, const process_rule__list& topdown);

    // The update thread's readers.
    void cpu_loads(std::vector<double>& loads) { m_cpu.cpu_loads(loads); }
    memory_history__record memory_sample() { return system_load__memory_sample(); }

    // Read from any thread.
    bool pacekeeper_requested() const { return m_rules.pacekeeper_requested() != 0; }
    uint64_t foreground_window() const { return m_foreground_window.load(std::memory_order_relaxed); }
    uint32_t foreground_pid() const { return m_foreground_pid.load(std::memory_order_relaxed); }
    int processor_count() const { return m_processor_count; }

    // Where each pass reads the foreground values; by default the session
    // bridge's report. Both 0 while it is empty.
    std::function<foreground_values()> foreground_source;
    // Replaces the reading of the newest pid handed out (tests).
    std::function<bool(uint32_t&)> newest_pid_source;
    // Replaces what runs a client command (tests).
    std::function<void(system_info&, const process__network_command&)> command_hook;

    process_actions& actions() { return m_actions; }
    rule_engine& rules() { return m_rules; }
    // Null without supervision.
    helper_supervision* supervision() { return m_supervision.get(); }

  private:
    void log(const logbuf& line) const;
    // The pids this pass's listing of /proc reads (from 1 up: all of it);
    // false when no process can have started since the last listing.
    bool listing_range(uint32_t& from, uint32_t& to);
    // Records a listing made with `newest` as the newest pid handed out.
    void note_listing(bool known, uint32_t newest);
    bool read_newest_pid(uint32_t& pid) const;
    // Opens every listed process from pid `from` to `to` the table does not
    // hold yet.
    void open_unlisted(uint32_t from, uint32_t to, process_info__table& new_processes);
    static constexpr uint32_t listing_every_passes = 16;

    const process__log_accessor* m_log;
    byte_vector m_icon_scratch;
    std::atomic<uint64_t> m_foreground_window{0};
    std::atomic<uint32_t> m_foreground_pid{0};
    std::vector<uint32_t> m_ended_pids;
    cpu_load_query m_cpu;
    int m_processor_count = 1;
    process_actions m_actions;
    rule_engine m_rules;
    std::unique_ptr<helper_supervision> m_supervision;
    process_info__table m_table;
    // The newest pid handed out when /proc was last listed, and the one of
    // the listing before (the next listing starts past it; 0: at the start).
    uint32_t m_listed_newest = 0;
    uint32_t m_settled_pid = 0;
    bool m_newest_known = false;
    uint32_t m_passes_since_full = 0;
};
