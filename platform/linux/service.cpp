#include "platform/service.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <linux/capability.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace
{

sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

struct capability_name {
    int bit;
    const char* name;
};
constexpr capability_name required[] = {
    {CAP_SYS_PTRACE, "CAP_SYS_PTRACE"}, {CAP_SYS_NICE, "CAP_SYS_NICE"}, {CAP_KILL, "CAP_KILL"},
    {CAP_SETUID, "CAP_SETUID"},         {CAP_SETGID, "CAP_SETGID"},     {CAP_NET_ADMIN, "CAP_NET_ADMIN"},
};

} // namespace

int service__block_stop_signals()
{
    sigset_t set = stop_signal_set();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

service__stop_waiter::service__stop_waiter(std::function<void(int)> on_stop) : on_stop(std::move(on_stop))
{
    // The signals stay blocked in every thread: the descriptor takes them off
    // the pending set.
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
    wake_fd = eventfd(0, EFD_CLOEXEC);
    thread = std::thread([this] { wait__callback(); });
}

service__stop_waiter::~service__stop_waiter()
{
    stopping = true;
    if (wake_fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
    if (thread.joinable())
        thread.join();
    for (int fd : {signal_fd, wake_fd})
        if (fd >= 0)
            ::close(fd);
}

void service__stop_waiter::wait__callback()
{
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (signal_fd < 0 || wake_fd < 0) {
        // No descriptors: the signals are looked for ten times a second.
        const timespec timeout{0, 100 * 1000 * 1000};
        while (!stopping.load()) {
            const int signal_number = sigtimedwait(&set, nullptr, &timeout);
            if (signal_number > 0 && on_stop)
                on_stop(signal_number);
        }
        return;
    }
    while (!stopping.load()) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue; // EINTR
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        signalfd_siginfo info{};
        if (::read(signal_fd, &info, sizeof info) == ssize_t(sizeof info) && on_stop)
            on_stop(int(info.ssi_signo));
    }
}

int service__notify(const std::string& state)
{
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    if (!socket_name || !*socket_name)
        return 0;
    // The variable stays set: the stop report follows the ready report.
    return sd_notify(0, state.c_str());
}

std::vector<std::string> service__required_capabilities()
{
    std::vector<std::string> names;
    for (const auto& c : required)
        names.emplace_back(c.name);
    return names;
}

std::vector<std::string> service__missing_capabilities()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    const bool read = syscall(SYS_capget, &header, data) == 0;
    std::vector<std::string> missing;
    for (const auto& c : required) {
        const bool effective = read && (data[c.bit / 32].effective & (1u << (c.bit % 32))) != 0;
        if (!effective)
            missing.emplace_back(c.name);
    }
    return missing;
}
