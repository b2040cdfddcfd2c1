#pragma once
// The outermost shell of the server program: the service states, the stop
// control and the server thread that builds the server object, keeps it alive
// until a stop request arrives and destroys it. States go to the service
// manager when there is one (see platform/service.h) and to the console trace.
#include "foundation/std_str.h"
#include "foundation/sync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

enum class service__state : uint8_t { start_pending, running, stop_pending, stopped };

// The object the server thread keeps alive; destroying it stops the server.
class service__server
{
  public:
    virtual ~service__server() = default;
};

class service_shell
{
  public:
    static constexpr uint32_t control__stop = 1;
    static constexpr uint32_t control__interrogate = 4;

    // Builds and starts the server; null when it could not start (it logs why).
    using server_factory = std::function<std::unique_ptr<service__server>()>;
    // Sends one state text to the service manager (platform default when empty).
    using notifier = std::function<int(const std::string&)>;

    explicit service_shell(server_factory factory, notifier notify = {});

    // The service main: start pending, the server thread run and joined,
    // stopped. The service manager is told READY=1 only once the server has
    // started (it listens); a server that could not start ends the service at
    // once, and run returns 1 so that the service manager's restart policy can
    // act. Returns 0 once the server object is gone after a stop.
    int run();
    // The control handler: a stop while running becomes stop pending (the
    // service manager is told STOPPING=1) and wakes the server thread; any
    // other control, or a stop in any other state, changes nothing.
    void control(uint32_t code);

    service__state state() const { return current.load(); }

  private:
    void report(service__state state);
    void ServerMain();

    server_factory factory;
    notifier notify;
    std::atomic<service__state> current{service__state::start_pending};
    CWaitableObject stop_event;
    int exit_status = 0;
};

// Checks that the capabilities the server's work needs are effective: a
// success line when they all are, else a WARNING naming the missing ones.
// True when none is missing.
bool ElevateToken();

// The whole program: blocks the stop signals before any thread starts, lets
// SIGTERM and SIGINT stop the service, runs it. Returns the exit status.
int service__program_main(service_shell::server_factory factory);
