#pragma once
// A thread held in the kernel the way a disk that does not answer holds it:
// the parent of a vfork waits for its child killably, so a signal the kernel
// hands this thread waits too (its handler runs only once the wait ends),
// while the end of the process still takes it.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace held_in_kernel
{

inline int child__callback(void* arg)
{
    // The child shares the waiting thread's memory: plain system calls only.
    // It ends with the thread that waits for it.
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    const long ms = *static_cast<const long*>(arg);
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (syscall(SYS_nanosleep, &left, &left) != 0) {
    }
    return 0;
}

// Holds the calling thread for ms milliseconds; errno is kept.
inline void hold(long ms)
{
    // The child's stack: this thread does not run until the child has ended.
    alignas(16) char stack[16 << 10];
    const int saved = errno;
    const pid_t child = clone(child__callback, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &ms);
    if (child > 0)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    errno = saved;
}

} // namespace held_in_kernel
