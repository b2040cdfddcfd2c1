/*
 * Raises the soft descriptor limit to the hard one and reports the soft limit left in force.
 */
#include "platform/descriptor_limit.h"

#include <cerrno>
#include <sys/resource.h>

int descriptor_limit__raise_to_hard(uint64_t* soft_out)
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return errno;
    int result = 0;
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim = raised;
        else
            result = errno;
    }
    if (soft_out)
        *soft_out = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(lim.rlim_cur);
    return result;
}
