#include "platform/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace
{

int write_end = -1;

sigset_t stop_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, number);
    return set;
}

void pass_on(int number)
{
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a request; dropping this one loses nothing.
    [[maybe_unused]] const ssize_t n = write(write_end, &byte, 1);
}

void on_signal(int number)
{
    const int saved = errno;
    pass_on(number);
    errno = saved;
}

// A thread of its own, blocked only here: the one thread the kernel can hand
// the signals to once every other thread blocks them.
void take__callback()
{
    const sigset_t set = stop_set();
    for (;;) {
        const int number = sigwaitinfo(&set, nullptr);
        if (number > 0)
            pass_on(number);
    }
}

// Runs in the child of a fork: a program started from here must not inherit
// signals it cannot receive, nor a handler that would write into this
// program's pipe before the exec.
void child_defaults()
{
    struct sigaction action {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(number, &action, nullptr);
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
    // Without a way to give children their signals back, or a thread to take
    // them, the handler serves them on whatever thread the kernel picks.
    if (pthread_atfork(nullptr, nullptr, child_defaults) != 0)
        return fds[0];
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread(take__callback).detach();
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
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

struct stop_signals__watcher::state {
    int fd = -1;
    // Written by the destructor to end the wait.
    int wake_fd = -1;
    std::atomic<bool> stopping{false};
    std::function<void(int)> on_stop;
    std::thread thread;

    void wait__callback()
    {
        while (!stopping.load()) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, wake_fd >= 0 ? 2 : 1, wake_fd >= 0 ? -1 : 100) < 0)
                continue; // EINTR
            if ((fds[0].revents & (POLLIN | POLLHUP)) == 0)
                continue;
            for (int number = stop_signals__take(fd); number != 0 && !stopping.load();
                 number = stop_signals__take(fd))
                if (on_stop)
                    on_stop(number);
            if ((fds[0].revents & POLLHUP) != 0)
                return;
        }
    }
};

stop_signals__watcher::stop_signals__watcher(int fd, std::function<void(int)> on_stop)
    : impl(std::make_unique<state>())
{
    impl->fd = fd;
    impl->on_stop = std::move(on_stop);
    if (fd < 0)
        return;
    impl->wake_fd = eventfd(0, EFD_CLOEXEC);
    impl->thread = std::thread([s = impl.get()] { s->wait__callback(); });
}

stop_signals__watcher::~stop_signals__watcher()
{
    impl->stopping = true;
    if (impl->wake_fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(impl->wake_fd, &one, sizeof one);
    }
    if (impl->thread.joinable())
        impl->thread.join();
    if (impl->wake_fd >= 0)
        ::close(impl->wake_fd);
}
