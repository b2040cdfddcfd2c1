#include "modules/compute/helper_module.h"

#include "foundation/encoding.h"
#include "modules/compute/device_coordinator.h"
#include "modules/compute/module_log.h"
#include "platform/own_priority.h"
#include "platform/proc_priority.h"

#include <unistd.h>

const CStdStr<wchar_t>& compute_module__version()
{
    static const CStdStr<wchar_t> version(L"v1.0.7");
    return version;
}

void set_realtime_priority()
{
    if (own_priority__class() == priority_class__realtime)
        return;
    own_priority__set_class(priority_class__realtime);
    const uint32_t now = own_priority__class();
    if (now != priority_class__high && now != priority_class__realtime)
        module_log__write(module_log__compute_prefix(), L"Adjusting process priority");
}

bool adjust_timer_resolution() { return true; }

void run_server(const CStdStr<wchar_t>& last_argument, helper_runtime__config config)
{
    IPC_log_backend backend;
    module_log__relay_scope relay(backend);

    if (!shm__main__is_valid())
        return;
    shm__main_block fields = shm__main().fields();
    if (fields.module_enabled() == 0 || fields.server_pid() == 0)
        return;
    if (!shm__main__claim_launch_token(last_argument))
        return;

    const module_log_prefix& prefix = module_log__compute_prefix();
    module_log__write(prefix, L"INIT");
    module_log__write(prefix, L"VERSION " + compute_module__version());
    module_log__write(prefix, L"Adjusting timer resolution");
    adjust_timer_resolution();

    compute_services services;
    services.log = [](const CStdStr<wchar_t>& text) { module_log__write(module_log__compute_prefix(), text); };
    services.enabled_cleared = [] {
        return shm__main().is_mapped() && shm__main().fields().module_enabled() == 0;
    };

    helper_runtime runtime(helper_block{fields.base(), shm__main__control_mutex_name, true},
                           static_cast<uint32_t>(getpid()), config);
    runtime.run(set_realtime_priority, [&services](CWaitableObject& stop) {
        ThreadCoordinator__callback(stop, services);
    });
}

int compute_module__entry(int argc, char** argv)
{
    shm__static_init();
    const CStdStr<wchar_t> last = argc > 0 ? ss_utf8_to_wide(argv[argc - 1]) : CStdStr<wchar_t>();
    return helper_program__entry(L"QUMM_HelperModule.lock", [&] { run_server(last); });
}
