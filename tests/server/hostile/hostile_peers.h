#pragma once
// Peers of the hostile-server tests: a raw socket from a chosen loopback
// address, the captured first frame an attacker replays, and an authenticated
// client on a raw socket that reads as told.
#include "../raw_peer.h"
#include "../server_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

using clock_type = std::chrono::steady_clock;
const std::wstring passphrase = L"7_CalmAnySeas%";

// Until the server listens on the port (at most a minute: its first passes
// read thousands of processes under the sanitizers).
inline void wait_until_listening(uint16_t port)
{
    const auto until = clock_type::now() + std::chrono::seconds(60);
    while (clock_type::now() < until && !raw_peer("127.0.0.1", port).ok())
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// Resident memory of a process once it has settled (three reads 500 ms apart
// within `within_kib`).
inline uint64_t settled_rss_kib(pid_t pid, uint64_t within_kib = 512)
{
    uint64_t last = process_rss_kib(pid);
    int steady = 0;
    for (int i = 0; i < 40 && steady < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const uint64_t now = process_rss_kib(pid);
        steady = (now > last ? now - last : last - now) < within_kib ? steady + 1 : 0;
        last = now;
    }
    return last;
}

byte_vector challenge_frame()
{
    channel_key k;
    k.derive_from_passphrase(passphrase);
    Network_Packet p;
    net_msg__build_auth_challenge(p, net_msg__auth_token(), net_msg__protocol_version);
    return NetSock__encode_frame(p.payload, k.key, k.iv);
}

// How a stuck client reads: never (a frozen program whose network thread still
// runs: what the server sends it piles up in the server), a trickle of 8 KiB/s
// (slow enough to keep its queue full, never so slow that it stalls), or
// whole frames as fast as they come.
enum class reading { never, slowly, fully };

// An authenticated client on a raw socket that keeps sending keep-alives (the
// first at once) and reads as told: a full reader takes frames off the wire
// without decoding them, noting the largest. The two others have a tiny
// receive buffer, so that the kernel holds next to nothing for them.
class stuck_client
{
  public:
    stuck_client(const std::string& from, uint16_t port, reading mode = reading::never)
        : peer(from, port, mode == reading::fully ? 0 : 4096), mode(mode)
    {
    }
    ~stuck_client()
    {
        stop = true;
        if (peer.fd >= 0)
            shutdown(peer.fd, SHUT_RDWR);
        if (keep_alive.joinable())
            keep_alive.join();
        if (reader.joinable())
            reader.join();
    }
    // Authenticates, then only sends keep-alives (and reads, if it does).
    bool start()
    {
        if (!peer.ok() || !peer.send_all(challenge_frame()))
            return false;
        channel_key k;
        k.derive_from_passphrase(passphrase);
        byte_vector head(4), body;
        if (!receive_exact(head))
            return false;
        body.resize(size_t(head[0]) | size_t(head[1]) << 8 | size_t(head[2]) << 16 | size_t(head[3]) << 24);
        if (body.size() > 4096 || !receive_exact(body))
            return false;
        byte_vector wire = head;
        wire.insert(wire.end(), body.begin(), body.end());
        NetSock__buffer_source source(wire);
        Network_Packet in;
        uint8_t type = 0;
        if (NetSock__receive_frame(in, source, k.key, k.iv) != NetSock__frame_result::ready ||
            !in.read(type) || !net_msg__read_auth_response(in, session))
            return false;
        Network_Packet alive;
        net_msg__build_keep_alive(alive);
        keep_alive =
            std::thread([this, frame = NetSock__encode_frame(alive.payload, session.key, session.iv)] {
                while (!stop && send(frame))
                    for (int i = 0; i < 20 && !stop; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
            });
        if (mode == reading::slowly)
            reader = std::thread([this] {
                char buffer[2048];
                const size_t chunk = std::min(sizeof(buffer), slow_chunk);
                while (!stop) {
                    const ssize_t n = recv(peer.fd, buffer, drain ? sizeof(buffer) : chunk, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ended = true;
                        break;
                    }
                    if (!drain || n <= 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(drain ? 5 : 250));
                }
            });
        if (mode == reading::fully)
            reader = std::thread([this] {
                byte_vector length(4), chunk;
                while (!stop && receive_exact(length)) {
                    const size_t n = size_t(length[0]) | size_t(length[1]) << 8 | size_t(length[2]) << 16 |
                                     size_t(length[3]) << 24;
                    chunk.resize(n);
                    if (!receive_exact(chunk))
                        break;
                    largest_frame = std::max(largest_frame.load(), n);
                }
            });
        return true;
    }
    bool send(const byte_vector& frame)
    {
        std::lock_guard lock(send_mutex);
        return peer.send_all(frame);
    }
    bool send(Network_Packet& packet)
    {
        return send(NetSock__encode_frame(packet.payload, session.key, session.iv));
    }

    std::atomic<size_t> largest_frame{0};
    std::atomic<bool> ended{false}; // a slow reader saw the server close
    std::atomic<bool> drain{false}; // a slow reader reads at full speed from now on
    // What a slow reader takes every 250 ms at most (8 KiB/s); set before start.
    size_t slow_chunk = 2048;

  private:
    bool receive_exact(byte_vector& out)
    {
        size_t done = 0;
        while (done < out.size()) {
            pollfd p{peer.fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                return false;
            const ssize_t n = recv(peer.fd, out.data() + done, out.size() - done, 0);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    raw_peer peer;
    reading mode;
    channel_key session;
    std::mutex send_mutex;
    std::atomic<bool> stop{false};
    std::thread keep_alive, reader;
};

} // namespace
