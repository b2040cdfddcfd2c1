#include "platform/thread_priority.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// getpriority returns -1 for nice -1 too, so failure is told apart by errno.
int read_nice(id_t who, int& nice_out)
{
    errno = 0;
    const int v = getpriority(PRIO_PROCESS, who);
    if (v == -1 && errno != 0)
        return errno;
    nice_out = v;
    return 0;
}

id_t own_tid()
{
    return static_cast<id_t>(syscall(SYS_gettid));
}

} // namespace

int thread_priority__process_nice()
{
    int v = 0;
    return read_nice(static_cast<id_t>(getpid()), v) == 0 ? v : 0;
}

int thread_priority__current_nice(int& nice_out)
{
    return read_nice(own_tid(), nice_out);
}

int thread_priority__set_highest()
{
    const int target = std::clamp(thread_priority__process_nice() - 2, -20, 19);
    if (setpriority(PRIO_PROCESS, own_tid(), target) != 0)
        return errno;
    return 0;
}
