#pragma once
// The server's process poller: four times a second it lists every process,
// runs the commands clients queued and the rule sets, fills one snapshot per
// process on its worker thread and publishes them as one process map for the
// update cycle. Maps and snapshots are recycled, so a steady pass allocates
// nothing for them.
#include "foundation/logbuf.h"
#include "foundation/sync.h"
#include "protocol/process_command.h"
#include "protocol/process_rule.h"
#include "server/poller_queues.h"
#include "server/system_info.h"
#include "server/system_load.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct threaded_sysinfo__Impl;

struct threaded_sysinfo__options {
    // Rest before the first pass.
    uint32_t first_pass_delay_ms = 2000;
    // Replaces the monotonic clock of the pacing (nanoseconds), for tests.
    int64_t (*now_ns)() = nullptr;
    // False: no poller thread; passes run only through run_pass (tests and
    // benchmarks), each taking the exec announcements that wait (no thread
    // listens for them). The worker thread runs either way.
    bool start_poller = true;
    // Whether the kernel's announcements of execs are listened to (where the
    // server may: root, or CAP_NET_ADMIN); false, or where it may not, each
    // pass tells an exec by what it reads of the process alone.
    bool hear_execs = true;
    // Room the kernel keeps for announcements not yet taken; 0: the
    // listener's own. Tests make it small to have some dropped.
    uint32_t exec_announcement_bytes = 0;
    system_info__config system;
};

struct threaded_sysinfo__counts {
    uint64_t passes = 0;
    uint64_t maps_created = 0;
    uint64_t snapshots_created = 0;
    // When the newest map was published (monotonic clock, nanoseconds); 0 before.
    int64_t published_ns = 0;
};

class threaded_sysinfo
{
  public:
    explicit threaded_sysinfo(process__log_accessor log, threaded_sysinfo__options options = {});
    // Stops and joins every thread. The map the caller took last must have
    // been handed back with recycle_process_map before.
    ~threaded_sysinfo();
    threaded_sysinfo(const threaded_sysinfo&) = delete;
    threaded_sysinfo& operator=(const threaded_sysinfo&) = delete;

    // The newest published map, or null when none waits; the caller holds it
    // (and its snapshots) until it hands it back.
    process_map* take_process_map();
    void recycle_process_map(process_map* map);
    // Set by every publication; whoever waits on it resets it before taking.
    CWaitableObject& map_published();

    void cpu_loads(std::vector<double>& loads);
    memory_history__record memory_sample();
    // The update cycle's period in milliseconds.
    uint32_t update_interval() const { return 250; }
    // Run at the start of the next pass, in order.
    void queue_commands(const std::vector<process__network_command>& commands);
    void set_rules(const process_rule__list& parallel, const process_rule__list& topdown);
    bool pacekeeper_requested() const;

    // One whole pass on the calling thread; only without a poller thread.
    // False when the poller is stopping and no map was published.
    bool run_pass();
    threaded_sysinfo__counts counts() const;
    // The process table and its hooks; touch it only between passes.
    system_info& info();

  private:
    std::unique_ptr<threaded_sysinfo__Impl> impl;
};
