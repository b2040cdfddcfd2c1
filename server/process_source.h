#pragma once
// What the network server takes from the process poller: the newest published
// process map (handed back once used), the machine's load, the Pacekeeper
// request, and the two ways in: process commands and the rule sets. The real
// poller stands behind it in the program; tests put their own in its place.
#include "foundation/logbuf.h"
#include "foundation/sync.h"
#include "protocol/process_command.h"
#include "protocol/process_rule.h"
#include "protocol/process_snapshot.h"
#include "server/system_load.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// One pass's snapshots by process id, ascending. Whoever holds the map holds
// its snapshots.
using server__process_map = std::map<unsigned long, process_info__snapshot*>;

class server__process_source
{
  public:
    virtual ~server__process_source() = default;
    // The newest published map, or null when none was published since the last take.
    virtual server__process_map* take_process_map() = 0;
    virtual void recycle_process_map(server__process_map* map) = 0;
    virtual void cpu_loads(std::vector<double>& loads) = 0;
    virtual memory_history__record memory_sample() = 0;
    // The update cycle's period in milliseconds.
    virtual uint32_t update_interval() = 0;
    // Set when a map is published, for a cycle that follows the passes rather
    // than a clock of its own; null: the cycle runs every update_interval.
    virtual CWaitableObject* map_published() { return nullptr; }
    virtual void queue_commands(const std::vector<process__network_command>& commands) = 0;
    virtual void set_rules(const process_rule__list& parallel, const process_rule__list& topdown) = 0;
    virtual bool pacekeeper_requested() = 0;
};

using server__process_source_factory = std::function<std::unique_ptr<server__process_source>(process__log_accessor)>;

// The program's poller (the process poller with the helper-program supervision).
std::unique_ptr<server__process_source> server__make_default_process_source(process__log_accessor log);
