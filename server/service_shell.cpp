/*
 * Runs the service lifecycle. run reports start pending, then starts a thread that builds the
 * server through the factory, reports running and waits on stop_event. When woken, the thread
 * destroys the server, and run joins it, reports stopped and returns exit_status. control is the
 * only path that sets stop_event, and only when the state is running. service__program_main blocks
 * the stop signals first and routes them to control.
 */
#include "server/service_shell.h"

#include "foundation/console_trace.h"
#include "platform/service.h"

#include <thread>

namespace
{

const wchar_t* state_name(service__state state)
{
    switch (state) {
    case service__state::start_pending:
        return L"start pending";
    case service__state::running:
        return L"running";
    case service__state::stop_pending:
        return L"stop pending";
    case service__state::stopped:
        return L"stopped";
    }
    return L"?";
}

} // namespace

service_shell::service_shell(server_factory factory, notifier notify)
    : factory(std::move(factory)), notify(notify ? std::move(notify) : notifier(service__notify))
{
    stop_event.Reset();
}

void service_shell::report(service__state state)
{
    // Stored before notifying, so that a stop arriving during the notify already finds the state
    // running.
    current = state;
    const auto header = console_trace__function_header(__FUNCTION__, __PRETTY_FUNCTION__);
    int result = 0;
    // Only running and stop pending reach the service manager; the other states go only to the
    // trace. A negative result is logged as its positive error.
    if (state == service__state::running)
        result = notify("READY=1");
    else if (state == service__state::stop_pending)
        result = notify("STOPPING=1");
    if (result < 0)
        console_trace__format(header, L"QUM Backend-Server: status report (%ls) failed, error %d",
                              state_name(state), -result);
    console_trace__format(header, L"QUM Backend-Server: %ls", state_name(state));
}

int service_shell::run()
{
    report(service__state::start_pending);
    std::thread server_thread([this] { ServerMain(); });
    server_thread.join();
    report(service__state::stopped);
    return exit_status;
}

void service_shell::control(uint32_t code)
{
    if (code != control__stop)
        return;
    service__state expected = service__state::running;
    // The exchange lets exactly one stop leave running. A stop that arrives while the state is
    // start pending or already stopping is dropped.
    if (!current.compare_exchange_strong(expected, service__state::stop_pending))
        return;
    report(service__state::stop_pending);
    stop_event.Set();
}

void service_shell::ServerMain()
{
    // The result only produces a trace line; startup goes on either way.
    ElevateToken();
    std::unique_ptr<service__server> server = factory ? factory() : nullptr;
    if (!server) {
        exit_status = 1;
        return;
    }
    report(service__state::running);
    stop_event.Wait(0xFFFFFFFF);
    // Destroying it stops every thread of the server and saves what changed.
    server.reset();
}

bool ElevateToken()
{
    const auto header = console_trace__function_header(__FUNCTION__, __PRETTY_FUNCTION__);
    const auto missing = service__missing_capabilities();
    if (missing.empty()) {
        console_trace__write(header, L"Successfully set token privileges");
        return true;
    }
    std::string names;
    for (const auto& name : missing)
        names += (names.empty() ? "" : ", ") + name;
    console_trace__format(header,
                          L"WARNING: missing capabilities %s; processes of other users may not be read or "
                          L"changed, nor every exec seen",
                          names.c_str());
    return false;
}

int service__program_main(service_shell::server_factory factory)
{
    // Before any thread exists, so that only the stop waiter takes them.
    if (const int error = service__block_stop_signals(); error != 0)
        return error;
    service_shell shell(std::move(factory));
    // The waiter is destroyed when this scope ends, which is after run has returned.
    service__stop_waiter waiter([&shell](int) { shell.control(service_shell::control__stop); });
    return shell.run();
}
