// Preloaded into a program, holds its fsync and fdatasync of chosen files up
// the way a disk that does not answer does (held_in_kernel.h).
// QUM_TEST_HELD_FSYNC="<ms>:<part of the path>" holds each flush of a file
// whose path holds that part for that long.
#include "../held_in_kernel.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

void hold(int fd)
{
    const char* spec = std::getenv("QUM_TEST_HELD_FSYNC");
    char* rest = nullptr;
    const long ms = spec ? std::strtol(spec, &rest, 10) : 0;
    if (ms <= 0 || !rest || *rest != ':' || rest[1] == '\0')
        return;
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    if (std::strstr(path, rest + 1))
        held_in_kernel::hold(ms);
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
