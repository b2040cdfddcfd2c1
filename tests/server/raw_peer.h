#pragma once
// A peer of the server tests on a raw socket from a chosen loopback address.
#include "foundation/encoding.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A raw peer from a chosen loopback address; optionally with a tiny receive
// buffer, so that a peer that stops reading stalls the server's sends soon.
struct raw_peer {
    int fd = -1;
    raw_peer(const std::string& from, uint16_t port, int receive_buffer = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
            // Small segments keep the server's send buffer for this peer small
            // too (loopback's 64 KiB segments would let the kernel take megabytes).
            const int segment = 536;
            setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
        }
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        remote.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~raw_peer()
    {
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return fd >= 0; }
    // True once the server has closed it (reads through what it was sent).
    bool closed_within(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return true;
        }
        return false;
    }
    bool send_byte(char b) { return ::send(fd, &b, 1, MSG_NOSIGNAL) == 1; }
    bool send_all(const byte_vector& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
};

} // namespace
