#include "platform/proc_system.h"

#include "platform/linux/proc_file.h"

#include <cerrno>

int proc_system__read_cpu_ticks(std::vector<proc_cpu_ticks>& out)
{
    std::string text;
    if (int rc = proc_file::read_at(AT_FDCWD, "/proc/stat", text, 1 << 20))
        return rc;
    uint64_t btime = 0;
    return proc_cpu_stat__parse(text, out, btime) ? 0 : EINVAL;
}

int proc_system__read_meminfo(proc_meminfo_fields& out)
{
    std::string text;
    if (int rc = proc_file::read_at(AT_FDCWD, "/proc/meminfo", text, 1 << 16))
        return rc;
    return proc_meminfo__parse(text, out) ? 0 : EINVAL;
}
