/*
 * Picks a free display number, listens on a Unix socket there and opens a wake pipe, then runs
 * serve() on its own thread; the destructor writes to the pipe so that thread stops, joins it, and
 * only then closes held clients, the listener (removing its path) and the pipe. serve() handles
 * one connection at a time: silent mode keeps each accepted client open until destruction, while
 * the other mode hands it to relay() on the same thread. Only m_killed is read from outside that
 * thread.
 */
#pragma once
// A display socket of the test's own in /tmp/.X11-unix: either a server that
// accepts and never answers, or a relay to a real X server that kills that
// server right after the connection setup, so the client loses it in the
// middle of its work. display() is empty when no socket could be made.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace x_test
{

class fake_x_display
{
  public:
    enum class mode { silent, dies_after_setup };

    fake_x_display(mode m, std::string real_display = "", pid_t real_server = -1)
        : m_mode(m), m_real_display(std::move(real_display)), m_real_server(real_server)
    {
        ::mkdir("/tmp/.X11-unix", 01777);
        // The start number spreads parallel test processes apart, and up to 200 numbers in a row
        // are tried; for pid 12345 that is 5345 through 5544.
        for (int n = 5000 + getpid() % 2000, tries = 0; tries < 200 && m_listener < 0; ++n, ++tries)
            open_listener(n);
        // Without a listener display() stays empty; if only the pipe fails, no thread starts and
        // connections are never accepted.
        if (m_listener < 0 || pipe(m_wake) != 0)
            return;
        m_thread = std::thread([this] { serve(); });
    }
    ~fake_x_display()
    {
        if (m_thread.joinable()) {
            // One byte makes m_wake[0] readable, which both serve() and relay() poll, so the join
            // returns even during a relay.
            ssize_t ignored = write(m_wake[1], "x", 1);
            (void)ignored;
            m_thread.join();
        }
        // Closed only after the join, so serve() can no longer be adding to m_held.
        for (int fd : m_held)
            ::close(fd);
        if (m_listener >= 0) {
            ::close(m_listener);
            ::unlink(m_path.c_str());
        }
        for (int fd : m_wake)
            if (fd >= 0)
                ::close(fd);
    }
    const std::string& display() const { return m_display; }
    bool killed_server() const { return m_killed.load(); }

  private:
    static sockaddr_un address(const std::string& path, bool abstract)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The zeroed struct already holds the NUL that leads an abstract name and the one that
        // ends a filesystem path.
        std::memcpy(a.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
        return a;
    }
    static socklen_t length(const std::string& path, bool abstract)
    {
        return socklen_t(offsetof(sockaddr_un, sun_path) + path.size() +
                         1); // the NUL, or the abstract lead byte
    }
    static int connect_to(const std::string& path, bool abstract)
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(path, abstract);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), length(path, abstract)) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    void open_listener(int n)
    {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        struct stat st {
        };
        // Xlib tries the abstract name first: a server there would be met instead.
        if (::lstat(path.c_str(), &st) == 0)
            return;
        if (const int other = connect_to(path, true); other >= 0) {
            ::close(other);
            return;
        }
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address(path, false);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), length(path, false)) != 0 ||
            listen(fd, 8) != 0) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        m_listener = fd;
        m_path = path;
        // For example ":5345".
        m_display = ":";
        m_display += std::to_string(n);
    }
    void serve()
    {
        for (;;) {
            pollfd p[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            // The wake pipe is checked before the listener, so shutdown wins over pending
            // connections.
            if (p[1].revents)
                return;
            if (!(p[0].revents & POLLIN))
                continue;
            const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            if (m_mode == mode::silent)
                m_held.push_back(client);
            else if (!relay(client))
                return;
        }
    }
    // Passes bytes both ways until the server's setup reply has gone through
    // whole, then kills the server and drops both ends.
    bool relay(int client)
    {
        // Drops the leading colon, so ":0" becomes "/tmp/.X11-unix/X0".
        const std::string real_path = "/tmp/.X11-unix/X" + m_real_display.substr(1);
        const int server = connect_to(real_path, false);
        if (server < 0) {
            ::close(client);
            // Failing to reach the real server costs only this client; serving goes on.
            return true;
        }
        std::vector<uint8_t> reply;
        bool little_endian = true;
        bool first = true;
        for (;;) {
            pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(p, 3, -1) < 0 && errno != EINTR)
                break;
            if (p[2].revents) {
                ::close(client);
                ::close(server);
                return false;
            }
            uint8_t buffer[4096];
            if (p[0].revents) {
                const ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0 || write(server, buffer, size_t(n)) != n)
                    break;
                // The client's setup request begins with its byte order, 'l' for little-endian,
                // which governs how the reply's length field is read.
                if (first)
                    little_endian = buffer[0] == 'l';
                first = false;
            }
            if (p[1].revents) {
                const ssize_t n = read(server, buffer, sizeof buffer);
                if (n <= 0 || write(client, buffer, size_t(n)) != n)
                    break;
                reply.insert(reply.end(), buffer, buffer + n);
                if (reply.size() >= 8) {
                    // Bytes 6 and 7 of the setup reply count the extra data in 4-byte units;
                    // little-endian 0x10 0x00 means 16 units, so the whole reply is 8 + 64 = 72
                    // bytes.
                    const size_t extra =
                        little_endian ? size_t(reply[6] | reply[7] << 8) : size_t(reply[6] << 8 | reply[7]);
                    if (reply.size() >= 8 + 4 * extra) {
                        // The kill is sent only for a positive pid, but m_killed is set either
                        // way.
                        if (m_real_server > 0)
                            ::kill(m_real_server, SIGKILL);
                        m_killed = true;
                        // Leaving the loop closes both ends, so the client loses its connection
                        // just after a complete setup.
                        break;
                    }
                }
            }
        }
        ::close(client);
        ::close(server);
        return true;
    }

    mode m_mode;
    std::string m_real_display;
    pid_t m_real_server;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::string m_path;
    std::string m_display;
    std::vector<int> m_held;
    // Written on the serving thread and read by killed_server() from the test's thread.
    std::atomic<bool> m_killed{false};
    std::thread m_thread;
};

} // namespace x_test
