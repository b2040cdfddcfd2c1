#include "platform/process_events.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// About a thousand announcements (the kernel counts each at several hundred
// bytes): room for a burst of starts while the listener is not scheduled.
constexpr uint32_t default_receive_bytes = 1u << 20;
// What one call to take reads at most, so that a flood of execs cannot hold
// its caller for long; the rest waits for the next call.
constexpr int messages_per_take = 4096;
constexpr int confirm_wait_ms = 1000, confirm_step_ms = 100;

constexpr size_t event_offset = NLMSG_LENGTH(0) + sizeof(cn_msg);
constexpr size_t message_bytes = event_offset + sizeof(proc_event);

// What the kernel sends to every listener on each fork, exit, change of
// user or name and so on: only execs (and the answer to a subscription)
// get through to this socket, the rest is dropped before it is queued.
// Classic filters load in network byte order.
int attach_exec_filter(int fd)
{
    const uint32_t what_at = uint32_t(event_offset + offsetof(proc_event, what));
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, uint32_t(offsetof(nlmsghdr, nlmsg_type))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(NLMSG_DONE), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 uint32_t(NLMSG_LENGTH(0) + offsetof(cn_msg, id) + offsetof(cb_id, idx))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_IDX_PROC), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 uint32_t(NLMSG_LENGTH(0) + offsetof(cn_msg, id) + offsetof(cb_id, val))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(CN_VAL_PROC), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, what_at),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_NONE), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0 : errno;
}

} // namespace

process_events__listener::~process_events__listener()
{
    close();
}

void process_events__listener::close()
{
    if (m_socket >= 0) {
        // The kernel builds announcements while anyone listens: say so.
        subscribe(false);
        ::close(m_socket);
    }
    if (m_wake >= 0)
        ::close(m_wake);
    m_socket = m_wake = -1;
    m_port = 0;
}

int process_events__listener::subscribe(bool listen)
{
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t));
    header.nlmsg_type = NLMSG_DONE;
    header.nlmsg_pid = m_port;
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    // The kernel answers every listener, with this number plus one: it tells
    // the answer meant for this socket (the sequence number is the kernel's).
    message.ack = m_tag;
    message.len = sizeof(uint32_t);
    const uint32_t operation = listen ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE;
    char request[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t))] = {};
    std::memcpy(request, &header, sizeof header);
    std::memcpy(request + NLMSG_LENGTH(0), &message, sizeof message);
    std::memcpy(request + event_offset, &operation, sizeof operation);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do
        n = ::sendto(m_socket, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof request) ? 0 : n < 0 ? errno : EIO;
}

int process_events__listener::open(uint32_t receive_bytes)
{
    close();
    m_socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (m_socket < 0)
        return errno;
    const int fail = [&] {
        const int bytes = int(receive_bytes ? receive_bytes : default_receive_bytes);
        // Past the system's cap where the capability allows it; within it otherwise.
        if (::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        if (int err = attach_exec_filter(m_socket))
            return err;
        sockaddr_nl self{};
        self.nl_family = AF_NETLINK;
        self.nl_groups = CN_IDX_PROC;
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
            return errno;
        // Connected to the kernel, the socket refuses what any other process
        // sends to it: a forgery is turned away before it is queued, so it
        // cannot take the room the kernel's announcements need either.
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::connect(m_socket, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0)
            return errno;
        socklen_t length = sizeof self;
        if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&self), &length) != 0)
            return errno;
        m_port = self.nl_pid;
        m_tag = m_port;
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0)
            return errno;
        return subscribe(true);
    }();
    // The answer comes at once; execs announced meanwhile are kept for the
    // first take.
    int err = fail;
    bool confirmed = false;
    int confirm_error = 0;
    for (int waited = 0; !err && !confirmed;) {
        int read_err = 0;
        if (read_one(m_early, read_err, confirmed, confirm_error))
            continue;
        if (read_err == ENOBUFS) {
            m_early_lost = true;
        } else if (read_err) {
            err = read_err;
        } else if (waited >= confirm_wait_ms) {
            err = ETIMEDOUT;
        } else {
            pollfd p{m_socket, POLLIN, 0};
            ::poll(&p, 1, confirm_step_ms);
            waited += confirm_step_ms;
        }
    }
    if (!err)
        err = confirm_error;
    if (err) {
        if (m_wake >= 0)
            ::close(m_wake);
        ::close(m_socket);
        m_socket = m_wake = -1;
        m_port = 0;
        m_early.clear();
        m_early_lost = false;
    }
    return err;
}

bool process_events__listener::read_one(std::vector<uint32_t>& exec_pids, int& err, bool& confirmed,
                                        int& confirm_error)
{
    alignas(nlmsghdr) char buffer[4096];
    sockaddr_nl sender{};
    iovec io{buffer, sizeof buffer};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    ssize_t n;
    do
        n = ::recvmsg(m_socket, &header, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        err = errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
        return false;
    }
    // Only the kernel sends from port 0; anything else is another process
    // speaking in its name (one with the right to send to the whole group).
    // A cut message is no announcement either.
    if (header.msg_namelen != sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0 ||
        (header.msg_flags & MSG_TRUNC) != 0)
        return true;
    size_t left = size_t(n);
    for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != NLMSG_DONE || h->nlmsg_len < message_bytes)
            continue;
        cn_msg message;
        std::memcpy(&message, NLMSG_DATA(h), sizeof message);
        if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC ||
            message.len < sizeof(proc_event))
            continue;
        proc_event event;
        std::memcpy(&event, reinterpret_cast<const char*>(h) + event_offset, sizeof event);
        if (event.what == proc_event::PROC_EVENT_EXEC) {
            exec_pids.push_back(uint32_t(event.event_data.exec.process_tgid));
        } else if (event.what == proc_event::PROC_EVENT_NONE && message.ack == m_tag + 1) {
            confirmed = true;
            confirm_error = int(event.event_data.ack.err);
        }
    }
    return true;
}

int process_events__listener::take(uint32_t wait_ms, std::vector<uint32_t>& exec_pids)
{
    if (m_socket < 0)
        return EBADF;
    int err = 0;
    if (!m_early.empty() || m_early_lost) {
        exec_pids.insert(exec_pids.end(), m_early.begin(), m_early.end());
        m_early.clear();
        err = m_early_lost ? ENOBUFS : 0;
        m_early_lost = false;
        wait_ms = 0;
    }
    if (wait_ms > 0) {
        pollfd p[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int n =
            ::poll(p, 2, wait_ms == 0xFFFFFFFFu ? -1 : int(std::min<uint32_t>(wait_ms, 0x7FFFFFFF)));
        if (n < 0 && errno != EINTR)
            return errno;
        // A socket that can no longer be read would make every later wait
        // end at once.
        if (n > 0 && (p[0].revents & POLLNVAL) != 0)
            return EBADF;
        if (n > 0 && (p[0].revents & POLLHUP) != 0)
            return EPIPE;
        if (n <= 0 || (p[0].revents & (POLLIN | POLLERR)) == 0)
            return err;
    }
    bool confirmed = false;
    int confirm_error = 0;
    for (int i = 0; i < messages_per_take; ++i) {
        int read_err = 0;
        if (read_one(exec_pids, read_err, confirmed, confirm_error))
            continue;
        if (read_err == ENOBUFS) {
            // Reported once; what is still queued follows.
            err = ENOBUFS;
            continue;
        }
        if (read_err)
            return read_err;
        break;
    }
    return err;
}

void process_events__listener::wake()
{
    if (m_wake < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

const char* process_events__open_failure(int open_error)
{
    switch (open_error) {
    case EPERM:
    case EACCES:
        return "they need CAP_NET_ADMIN";
    case ECONNREFUSED:
        // The connector's kernel socket is made in the first network
        // namespace only, so a listener anywhere else finds no one to
        // subscribe with, whatever its capabilities.
        return "this process runs in a network namespace of its own, as in a container, and the kernel "
               "announces execs only to listeners in the machine's initial network namespace";
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
        return "this kernel or sandbox offers no process-events connector";
    case ETIMEDOUT:
        return "the kernel did not confirm the subscription";
    default:
        return "the kernel's process-events connector refused the listener";
    }
}
