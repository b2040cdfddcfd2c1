#include "modules/bridge/session_bridge.h"

#include "platform/own_priority.h"
#include "platform/proc_priority.h"
#include "platform/x11_session.h"

#include <memory>
#include <unistd.h>

foreground_source foreground_source__x11()
{
    auto display = std::make_shared<CX11Foreground>();
    return [display](uint64_t& window, uint32_t& pid) {
        window = 0;
        pid = 0;
        if (!display->is_open() && display->open(std::string()) != 0)
            return;
        display->query(window, pid);
    };
}

void foreground_window__poller(CWaitableObject& stop, const foreground_source& source, uint32_t own_pid,
                               uint32_t period_ms)
{
    do {
        if (!shm__scope().is_mapped())
            continue;
        uint64_t window = 0;
        uint32_t pid = 0;
        if (source)
            source(window, pid);
        if (window == 0)
            pid = 0;
        shm__scope_block fields = shm__scope().fields();
        // The pair goes together, so the server never reads one pass's window
        // with another pass's process.
        shm__sequence_write update(fields.base(), shm__scope_block::offset__bridge_sequence);
        fields.set_foreground_window(window);
        fields.set_foreground_pid(pid);
    } while (stop.Wait(period_ms) != 0);

    // Values left behind would describe a session nobody watches any more.
    if (shm__scope().is_mapped()) {
        shm__scope_block fields = shm__scope().fields();
        shm__sequence_write update(fields.base(), shm__scope_block::offset__bridge_sequence);
        const uint32_t holder = fields.module_pid();
        if (holder == 0 || holder == own_pid) {
            fields.set_foreground_window(0);
            fields.set_foreground_pid(0);
        }
    }
}

void ensure_normal_priority()
{
    if (own_priority__class() != priority_class__normal)
        own_priority__set_class(priority_class__normal);
}

void session_bridge__run(helper_runtime__config config)
{
    if (!shm__scope__is_valid())
        return;
    shm__scope_block fields = shm__scope().fields();
    if (fields.server_pid() == 0)
        return;
    const uint32_t own_pid = static_cast<uint32_t>(getpid());
    const foreground_source source = foreground_source__x11();
    helper_runtime runtime(helper_block{fields.base(), L"", false, shm__scope_block::offset__bridge_sequence,
                                        shm__scope_block::offset__server_sequence},
                           own_pid, config);
    runtime.run(ensure_normal_priority, [&](CWaitableObject& stop) {
        foreground_window__poller(stop, source, own_pid, config.heartbeat_period_ms);
    });
}

int session_bridge__entry(int argc, char** argv)
{
    shm__static_init();
    // The server puts the launch token last; the bridge has no use for it.
    return helper_program__entry(L"QUMM_SessionBridge.lock", [] { session_bridge__run(); });
}
