#include "platform/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace
{

int write_end = -1;

void on_signal(int number)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a request; dropping this one loses nothing.
    [[maybe_unused]] const ssize_t n = write(write_end, &byte, 1);
    errno = saved;
}

int install()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -errno;
    write_end = fds[1];
    struct sigaction action {
    };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        if (sigaction(number, &action, nullptr) != 0)
            return -errno;
    return fds[0];
}

} // namespace

int stop_signals__pipe()
{
    static std::once_flag once;
    static int read_end = -1;
    std::call_once(once, [] { read_end = install(); });
    return read_end;
}

int stop_signals__take(int fd)
{
    unsigned char byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    return n == 1 ? byte : 0;
}

int stop_signals__terminate()
{
    return SIGTERM;
}

int stop_signals__hangup()
{
    return SIGHUP;
}
