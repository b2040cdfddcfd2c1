#pragma once
// A loopback listener whose accept queue is full: further connection requests
// get no answer, so an attempt on it lasts the whole connect time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

struct silent_listener {
    silent_listener()
    {
        stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(stuck, 0) != 0)
            return;
        socklen_t len = sizeof(a);
        ::getsockname(stuck, reinterpret_cast<sockaddr*>(&a), &len);
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers.push_back(fd);
        }
        port = ntohs(a.sin_port);
    }
    ~silent_listener()
    {
        for (int fd : fillers)
            ::close(fd);
        ::close(stuck);
    }
    silent_listener(const silent_listener&) = delete;
    silent_listener& operator=(const silent_listener&) = delete;

    // "127.0.0.1:port"; port 0 when the listener could not be made.
    std::wstring address() const { return L"127.0.0.1:" + std::to_wstring(port); }

    int stuck = -1;
    std::vector<int> fillers;
    uint16_t port = 0;
};
