#include "modules/compute/compute_services.h"

#include "foundation/sync.h"
#include "modules/compute/device_coordinator.h"
#include "platform/thread_priority.h"

#include <cstdarg>

void compute_services::write(const wchar_t* fmt, ...) const
{
    if (!log)
        return;
    CStdStr<wchar_t> text;
    va_list ap;
    va_start(ap, fmt);
    text.FormatV(fmt, ap);
    va_end(ap);
    log(text);
}

const opencl_api& compute_services::api() const
{
    return cl ? *cl : opencl_api__system();
}

std::vector<uint32_t> compute_services::device_counts() const
{
    return count_devices ? count_devices() : opencl__count_devices(api());
}

bool compute_services::is_enabled_cleared() const
{
    return enabled_cleared ? enabled_cleared() : false;
}

void compute_services::raise_priority() const
{
    if (raise_thread_priority)
        raise_thread_priority();
    else
        thread_priority__set_highest(); // refused without CAP_SYS_NICE: the thread keeps its priority
}

bool compute_services::wait_for(CWaitableObject& event, uint32_t ms) const
{
    return wait ? wait(event, ms) : event.Wait(ms) == 0;
}
