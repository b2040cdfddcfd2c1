/*
 * Thin wrappers over Linux socket calls for a TCP server: listening on an IPv4 port, accepting,
 * waiting for input, timeouts, shutdown and the count of unacknowledged bytes. Functions that only
 * report status return 0 or an errno value, while accept and wait_readable return negative errno
 * values alongside their ordinary results.
 */
#include "platform/net_socket.h"

#include <cerrno>
#include <csignal>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

// For 2500 ms the result is 2 seconds and 500000 microseconds.
timeval to_timeval(uint32_t ms)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

} // namespace

int net_socket__set_timeouts(int fd, uint32_t send_ms, uint32_t receive_ms)
{
    if (fd < 0)
        return EBADF;
    const timeval send_tv = to_timeval(send_ms);
    const timeval receive_tv = to_timeval(receive_ms);
    // A value of 0 means sends or receives block without limit.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv) != 0)
        return errno;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_tv, sizeof receive_tv) != 0)
        return errno;
    return 0;
}

int net_socket__unacknowledged(int fd, uint64_t& bytes)
{
    if (fd < 0)
        return EBADF;
    int queued = 0;
    // SIOCOUTQ gives the bytes still in the send queue; a negative count is reported as 0.
    if (ioctl(fd, SIOCOUTQ, &queued) != 0)
        return errno;
    bytes = queued > 0 ? uint64_t(queued) : 0;
    return 0;
}

int net_socket__shutdown(int fd)
{
    if (fd < 0)
        return EBADF;
    return shutdown(fd, SHUT_RDWR) == 0 ? 0 : errno;
}

void net_socket__ignore_sigpipe()
{
    static std::once_flag once;
    // Done once per process, after which a write to a closed connection fails with EPIPE instead
    // of ending the process.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

int net_socket__wait_readable(int fd, uint32_t ms)
{
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    // Values above INT_MAX wait without limit. The result is 1 when ready, which includes hang-up
    // or error because poll reports those regardless; 0 on timeout or a signal; and minus errno on
    // failure.
    const int n = ::poll(&p, 1, ms > 0x7FFFFFFFu ? -1 : static_cast<int>(ms));
    if (n < 0)
        return errno == EINTR ? 0 : -errno;
    return n > 0 ? 1 : 0;
}

int net_socket__listen(uint16_t port, int& fd)
{
    fd = -1;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binds all IPv4 interfaces; SO_REUSEADDR lets a restarted server bind while old connections
    // linger in TIME_WAIT.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(s);
        return error;
    }
    fd = s;
    return 0;
}

int net_socket__accept(int listen_fd)
{
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // The result is a new descriptor, or minus errno.
    return fd >= 0 ? fd : -errno;
}

void net_socket__close(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

void net_socket__stop_listening(int listen_fd)
{
    // Linux wakes a poll on a listening socket that is shut down (POLLHUP).
    if (listen_fd >= 0)
        ::shutdown(listen_fd, SHUT_RDWR);
}
