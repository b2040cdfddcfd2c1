/*
 * Supplies the program's process source. When the poller header is present, a private class
 * forwards each call of the server's interface unchanged to a threaded_sysinfo it owns, and the
 * factory builds one around the given log accessor. Otherwise the factory throws, and a working
 * source has to come from another factory.
 */
#include "server/process_source.h"
// Built with the process poller when the build has it.

#include <stdexcept>

#if __has_include("server/threaded_sysinfo.h")
#include "server/threaded_sysinfo.h"

namespace
{

// The process poller behind the network server's view of it.
class sysinfo_process_source : public server__process_source
{
  public:
    explicit sysinfo_process_source(process__log_accessor log) : poller(std::move(log)) {}
    server__process_map* take_process_map() override { return poller.take_process_map(); }
    void recycle_process_map(server__process_map* map) override { poller.recycle_process_map(map); }
    void cpu_loads(std::vector<double>& loads) override { poller.cpu_loads(loads); }
    memory_history__record memory_sample() override { return poller.memory_sample(); }
    uint32_t update_interval() override { return poller.update_interval(); }
    // Hands out the address of the poller's own object, so it stays usable only as long as this
    // source lives.
    CWaitableObject* map_published() override { return &poller.map_published(); }
    void queue_commands(const std::vector<process__network_command>& commands) override
    {
        poller.queue_commands(commands);
    }
    void set_rules(const process_rule__list& parallel, const process_rule__list& topdown) override
    {
        poller.set_rules(parallel, topdown);
    }
    bool pacekeeper_requested() override { return poller.pacekeeper_requested(); }

  private:
    threaded_sysinfo poller;
};

} // namespace

std::unique_ptr<server__process_source> server__make_default_process_source(process__log_accessor log)
{
    return std::make_unique<sysinfo_process_source>(std::move(log));
}

#else

// Throws runtime_error on every call; the log accessor is ignored.
std::unique_ptr<server__process_source> server__make_default_process_source(process__log_accessor)
{
    throw std::runtime_error("server__make_default_process_source : this build has no process poller");
}

#endif
