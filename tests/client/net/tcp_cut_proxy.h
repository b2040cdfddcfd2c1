/*
 * Relays loopback TCP to a target port through a listener of its own. resume opens the listener
 * and starts an accepting thread, which connects a socket to the target for each client and hands
 * both to a relay thread that copies bytes each way. cut stops the acceptor, shuts every relayed
 * socket so the relays end, joins them and closes everything. A later resume listens again on the
 * port picked the first time.
 */
#pragma once
// A loopback relay in front of a server that a test can cut: every relayed
// connection closes and new ones are refused, as if the server were gone,
// until it listens again on the same port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class tcp_cut_proxy
{
  public:
    explicit tcp_cut_proxy(uint16_t target) : target(target) { resume(); }
    ~tcp_cut_proxy() { cut(); }

    void resume()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // On the first call port is 0, so the system picks a free port. Later calls bind the port
        // read back below, and SO_REUSEADDR lets that rebind go through.
        sockaddr_in a = loopback(port);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener, 16);
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Reset before the thread starts: cut leaves it true, and accept_loop would otherwise
        // leave its loop at once.
        stopping = false;
        acceptor = std::thread([this] { accept_loop(); });
    }
    void cut()
    {
        if (listener < 0)
            return;
        stopping = true;
        // Shutting the listener down makes the blocked accept4 return an error, so the acceptor
        // ends and the join can finish.
        shutdown(listener, SHUT_RDWR);
        acceptor.join();
        {
            std::lock_guard lock(mutex);
            for (int fd : open_fds)
                shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : pumps)
            t.join();
        pumps.clear();
        // Closing waits until every relay has been joined, so no relay thread still polls a
        // descriptor number the system could hand out again.
        for (int fd : open_fds)
            close(fd);
        open_fds.clear();
        close(listener);
        listener = -1;
    }

    uint16_t port = 0;

  private:
    static sockaddr_in loopback(uint16_t p)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(p);
        return a;
    }
    void accept_loop()
    {
        while (!stopping) {
            const int in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0)
                return;
            const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(target);
            connect(out, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            std::lock_guard lock(mutex);
            open_fds.push_back(in);
            open_fds.push_back(out);
            pumps.emplace_back([in, out] { relay(in, out); });
        }
    }
    static void relay(int a, int b)
    {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buffer[16384];
        for (;;) {
            if (poll(fds, 2, -1) < 0)
                return;
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents)
                    continue;
                const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
                // A read of 0 or an error, or a short write, ends the relay. Shutting both sockets
                // passes the close on to both peers; closing is left to cut.
                if (n <= 0 || write(fds[1 - i].fd, buffer, size_t(n)) != n) {
                    shutdown(a, SHUT_RDWR);
                    shutdown(b, SHUT_RDWR);
                    return;
                }
            }
        }
    }

    uint16_t target;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<int> open_fds;
    std::vector<std::thread> pumps;
};
