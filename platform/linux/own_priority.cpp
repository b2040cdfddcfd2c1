/*
 * Reads and sets the process's priority class through nice values, translating with the
 * priority_class__ helpers.
 */
#include "platform/own_priority.h"

#include "platform/proc_priority.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

uint32_t own_priority__class()
{
    // getpriority can return -1 as a real value, so errno is cleared to tell that apart from
    // failure; a failure reports the normal class.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (nice == -1 && errno != 0)
        return priority_class__normal;
    return priority_class__from_nice(nice);
}

int own_priority__set_class(uint32_t priority_class)
{
    int nice = 0;
    if (!priority_class__to_nice(priority_class, nice))
        return EINVAL;
    // setpriority on an id changes only that thread on Linux, so every task under /proc/self/task
    // is set, and the dot entries fail the number check. A failure other than a vanished thread is
    // remembered; the first is returned while the remaining threads are still attempted.
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return errno;
    int first_error = 0;
    while (dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid <= 0)
            continue;
        // A thread that ended meanwhile is no failure.
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH && !first_error)
            first_error = errno;
    }
    closedir(tasks);
    return first_error;
}
