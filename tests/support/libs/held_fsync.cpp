// Preloaded into a program, holds its fsync and fdatasync of chosen files up
// the way a disk that does not answer does: the calling thread waits in the
// kernel, where a signal the kernel hands it waits too (its handler runs only
// once the call returns), while the end of the process still takes it.
// QUM_TEST_HELD_FSYNC="<ms>:<part of the path>" holds each flush of a file
// whose path holds that part for that long.
#include <dlfcn.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

int child__callback(void* arg)
{
    // The child shares the waiting thread's memory: plain system calls only.
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    const long ms = *static_cast<const long*>(arg);
    timespec left{ms / 1000, (ms % 1000) * 1000000};
    while (syscall(SYS_nanosleep, &left, &left) != 0) {
    }
    return 0;
}

// A vfork parent waits for its child killably, as a thread waits for a disk:
// no signal but a fatal one ends the wait.
void hold(int fd)
{
    const char* spec = std::getenv("QUM_TEST_HELD_FSYNC");
    char* rest = nullptr;
    long ms = spec ? std::strtol(spec, &rest, 10) : 0;
    if (ms <= 0 || !rest || *rest != ':' || rest[1] == '\0')
        return;
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    if (!std::strstr(path, rest + 1))
        return;
    // The child's stack: this thread does not run until the child has ended.
    alignas(16) char stack[16 << 10];
    const int saved = errno;
    const pid_t child = clone(child__callback, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &ms);
    if (child > 0)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    errno = saved;
}

template <typename F> F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd)
{
    hold(fd);
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    hold(fd);
    static const auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}
