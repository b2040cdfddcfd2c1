#pragma once
// A scripted server on loopback that completes the real handshake with the
// client and then runs one attack on every connection until it is stopped.
#include "foundation/channel_key.h"
#include "foundation/network_packet.h"
#include "protocol/net_frame.h"
#include "protocol/net_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A message of the given type, its body still to be appended.
inline Network_Packet script_message(net_msg__type type)
{
    Network_Packet p;
    p.append(uint8_t(type));
    return p;
}

// One accepted client: frames go out under the key in force.
class hostile_connection
{
  public:
    hostile_connection(int fd, const std::atomic<bool>& stopping) : fd(fd), stopping(stopping) {}
    ~hostile_connection() { ::close(fd); }

    // False once the client has gone (or the server stops).
    bool send_raw(const byte_vector& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            if (stopping)
                return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }
    bool send(const byte_vector& payload)
    {
        return send_raw(NetSock__encode_frame(payload, key.key, key.iv));
    }
    bool send(const Network_Packet& packet) { return send(packet.payload); }
    // The whole frame of a message under the key in force, to send again and
    // again without encoding it each time.
    byte_vector frame(const Network_Packet& packet) const
    {
        return NetSock__encode_frame(packet.payload, key.key, key.iv);
    }
    // Whether the client has closed its end (reads and drops what it sent).
    bool client_closed(int wait_ms = 0)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return false;
        uint8_t buffer[4096];
        return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0;
    }
    // Waits up to ms, in slices that notice the end of the server.
    bool wait(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (stopping || client_closed(10))
                return false;
        }
        return true;
    }
    // Reads one whole frame under the key in force; false on a timeout or a close.
    bool receive(Network_Packet& packet, int timeout_ms = 10000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (pending.size() >= 4) {
                NetSock__buffer_source source(pending, NetSock__ring_limit__default);
                const NetSock__frame_result r = NetSock__receive_frame(packet, source, key.key, key.iv);
                if (r == NetSock__frame_result::ready) {
                    uint32_t length = 0;
                    std::memcpy(&length, pending.data(), 4);
                    pending.erase(pending.begin(), pending.begin() + 4 + length);
                    return true;
                }
                if (r != NetSock__frame_result::incomplete)
                    return false;
            }
            if (stopping || std::chrono::steady_clock::now() > until)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                return false;
            }
            pending.insert(pending.end(), buffer, buffer + n);
        }
    }

    // Whether a receive found the client's end closed.
    bool gone() const { return closed; }
    // Whether the server is stopping.
    bool stopped() const { return stopping; }

    channel_key key;

  private:
    bool closed = false;
    int fd;
    const std::atomic<bool>& stopping;
    byte_vector pending;
};

class hostile_server
{
  public:
    using attack = std::function<void(hostile_connection&)>;

    // complete_handshake false hands the connection over before the client's
    // challenge is answered.
    hostile_server(const std::wstring& passphrase, attack script, bool complete_handshake = true)
        : script(std::move(script)), handshake(complete_handshake)
    {
        passphrase_key.derive_from_passphrase(passphrase);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 16);
        socklen_t length = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { run(); });
    }
    ~hostile_server()
    {
        stopping = true;
        thread.join();
        ::close(listener);
    }

    std::wstring address() const { return L"127.0.0.1:" + std::to_wstring(port); }
    uint16_t port = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> authenticated{0};
    // When each connection was accepted.
    std::vector<std::chrono::steady_clock::time_point> accept_times()
    {
        std::lock_guard<std::mutex> guard(times_lock);
        return times;
    }

  private:
    void run()
    {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++accepted;
            {
                std::lock_guard<std::mutex> guard(times_lock);
                times.push_back(std::chrono::steady_clock::now());
            }
            hostile_connection c(fd, stopping);
            c.key = passphrase_key;
            if (handshake) {
                Network_Packet challenge;
                if (!c.receive(challenge) || challenge.payload.empty() ||
                    challenge.payload[0] != uint8_t(net_msg__type::auth_challenge))
                    continue;
                const channel_key session = channel_key::randomize();
                Network_Packet answer;
                net_msg__build_auth_response(answer, session);
                if (!c.send(answer))
                    continue;
                c.key = session;
                ++authenticated;
            }
            script(c);
        }
    }

    attack script;
    bool handshake;
    channel_key passphrase_key;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::mutex times_lock;
    std::vector<std::chrono::steady_clock::time_point> times;
};
