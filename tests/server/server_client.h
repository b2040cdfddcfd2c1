#pragma once
// A test client of the server written from the protocol's own types: it
// connects, authenticates, records every message it receives in order and
// keeps the process table that messages 4 and 5 describe.
#include "foundation/channel_key.h"
#include "foundation/logbuf.h"
#include "foundation/network_packet.h"
#include "protocol/net_frame.h"
#include "protocol/net_protocol.h"
#include "protocol/process_command.h"
#include "protocol/process_snapshot.h"
#include "protocol/threaded_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct test_client__state {
    channel_key key;
    Network_Packet in;
    Network_Packet keep_alive;
    bool authenticated = false;
};

class test_client
{
  public:
    using connection = TCP_ThreadedSocket<test_client__state>;

    // Connects and sends the challenge under the passphrase's key.
    bool connect(uint16_t port, const std::wstring& passphrase = L"7_CalmAnySeas%",
                 const std::wstring& token = net_msg__auth_token())
    {
        socket = NetSock__connect<test_client__state>(
            L"127.0.0.1", port, 5, [this](connection& c) { on_receive(c); },
            [this](connection& c) { on_periodic(c); },
            [passphrase](connection& c) { c.state->key.derive_from_passphrase(passphrase); },
            [this](connection&) { on_closed(); });
        if (!socket)
            return false;
        Network_Packet challenge;
        net_msg__build_auth_challenge(challenge, token, net_msg__protocol_version);
        std::lock_guard lock(send_mutex);
        challenge_sent = std::chrono::steady_clock::now();
        return NetSock__send(challenge, *socket, socket->state->key.key, socket->state->key.iv) == 0;
    }

    // As connect, from a loopback address of its own (bound before the
    // connect), so that many clients need not share one address's cap.
    bool connect_from(const char* source, uint16_t port, const std::wstring& passphrase = L"7_CalmAnySeas%")
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd);
            return false;
        }
        struct adopted : sf::TcpSocket {
            explicit adopted(int connected) { create(connected); }
        };
        socket = std::make_unique<connection>(
            new adopted(fd), [this](connection& c) { on_receive(c); },
            [this](connection& c) { on_periodic(c); },
            [passphrase](connection& c) { c.state->key.derive_from_passphrase(passphrase); },
            [this](connection&) { on_closed(); }, nullptr, nullptr);
        Network_Packet challenge;
        net_msg__build_auth_challenge(challenge, net_msg__auth_token(), net_msg__protocol_version);
        std::lock_guard lock(send_mutex);
        challenge_sent = std::chrono::steady_clock::now();
        return NetSock__send(challenge, *socket, socket->state->key.key, socket->state->key.iv) == 0;
    }

    void send(Network_Packet& packet)
    {
        std::lock_guard lock(send_mutex);
        NetSock__send(packet, *socket, socket->state->key.key, socket->state->key.iv);
    }

    // Waits until the predicate holds over the client's state (under its lock).
    // The bound is generous: a pass over thousands of processes under the
    // sanitizers on a busy machine takes seconds.
    bool wait_for(const std::function<bool()>& predicate, int ms = 30000)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), predicate);
    }
    bool log_has(const std::wstring& text)
    {
        for (const auto& line : log_lines)
            if (line.find(text) != std::wstring::npos)
                return true;
        return false;
    }

    std::mutex mutex;
    std::condition_variable changed;
    // False: after its challenge the client sends nothing until the keep-alive
    // rule asks for one (5 s of its own silence), as the protocol allows;
    // true: a frame under the session key at once, as the desktop client does.
    // Set before connect.
    bool proves_at_once = true;
    // A client on a slow link: its receive thread rests this long after each
    // read (at most 4 KiB), so a state of megabytes takes seconds to come in.
    // Set before connect.
    std::chrono::microseconds receive_pause{0};
    std::chrono::steady_clock::time_point challenge_sent, first_keep_alive;
    uint32_t keep_alives_sent = 0;
    std::vector<uint8_t> types;                                      // every message type, in order
    std::vector<std::chrono::steady_clock::time_point> arrivals;     // of each message of types
    std::vector<std::chrono::steady_clock::time_point> sample_times; // arrivals of message 8
    std::map<uint8_t, uint64_t> payload_bytes;         // payload bytes received, by message type
    std::map<uint8_t, uint64_t> wire_bytes;            // frame bytes on the wire, by message type
    std::map<uint8_t, uint64_t> largest_payload;       // the largest payload of each message type
    std::map<uint8_t, uint64_t> largest_frame;         // and the largest frame on the wire
    std::vector<byte_vector> full_states;              // payloads of message 4
    // The removals and additions of messages 5, with the message's number
    // (counted from 1) and the entry's place in it.
    struct entry_seen {
        size_t message;
        uint32_t place;
        uint8_t kind;
        uint32_t id;
    };
    std::vector<entry_seen> removals_and_additions;
    // How many differences the client has applied so far.
    size_t differences_applied()
    {
        std::lock_guard lock(mutex);
        return differences;
    }
    // The difference after the first `after` in which id went as a removal
    // followed at once by an addition (an exec); 0 while none. Under mutex.
    size_t removal_then_addition(uint32_t id, size_t after) const
    {
        const auto& seen = removals_and_additions;
        for (size_t i = 0; i + 1 < seen.size(); ++i)
            if (seen[i].message > after && seen[i].kind == 2 && seen[i].id == id &&
                seen[i + 1].message == seen[i].message && seen[i + 1].place == seen[i].place + 1 &&
                seen[i + 1].kind == 0 && seen[i + 1].id == id)
                return seen[i].message;
        return 0;
    }
    size_t differences = 0;                                       // messages 5 applied
    std::map<uint32_t, process_info__snapshot> table;             // processes as the messages describe them
    std::vector<std::wstring> log_lines;                          // from messages 6 and 7
    std::vector<std::pair<std::wstring, std::wstring>> variables; // from message 12
    std::vector<net_msg__sys_sample> samples;                     // from message 8
    // Every sample received, in the order it came: those of each message 9
    // (oldest first), and each message 8.
    std::vector<net_msg__sys_sample> samples_in_order;
    bool authenticated = false;
    bool closed = false;
    bool protocol_error = false;
    std::unique_ptr<connection> socket;

  private:
    // Keep-alives as a real client sends them, so that a long test is not timed out.
    void on_periodic(connection& c)
    {
        float since_receive = 0, since_send = 0;
        c.idle_clocks.read_s(since_receive, since_send);
        if (!net_msg__idle_check(c.state->authenticated, since_receive, since_send).send_keep_alive)
            return;
        net_msg__build_keep_alive(c.state->keep_alive);
        {
            std::lock_guard lock(send_mutex);
            NetSock__send(c.state->keep_alive, c, c.state->key.key, c.state->key.iv);
        }
        std::lock_guard lock(mutex);
        if (keep_alives_sent++ == 0)
            first_keep_alive = std::chrono::steady_clock::now();
    }
    void on_closed()
    {
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
    void on_receive(connection& c)
    {
        if (receive_pause.count() > 0)
            std::this_thread::sleep_for(receive_pause);
        for (;;) {
            Network_Packet& in = c.state->in;
            uint8_t length[4] = {};
            const bool has_length = c.receive_buffered_size() >= 4 && c.read_buffered(length, 4, true);
            const auto result = NetSock__receive_frame(in, c, c.state->key.key, c.state->key.iv);
            if (result == NetSock__frame_result::incomplete)
                return;
            channel_key session;
            const auto verdict = net_msg__client_judge(result, c.state->authenticated, in, L"", session);
            std::lock_guard lock(mutex);
            if (verdict.action == net_msg__action::close) {
                protocol_error = true;
                c.close();
                changed.notify_all();
                return;
            }
            types.push_back(uint8_t(verdict.type));
            arrivals.push_back(std::chrono::steady_clock::now());
            if (verdict.type == net_msg__type::sys_info__update)
                sample_times.push_back(std::chrono::steady_clock::now());
            payload_bytes[uint8_t(verdict.type)] += in.payload.size();
            uint64_t& largest = largest_payload[uint8_t(verdict.type)];
            largest = std::max<uint64_t>(largest, in.payload.size());
            if (has_length) {
                const uint64_t frame = 4 + (uint64_t(length[0]) | uint64_t(length[1]) << 8 |
                                            uint64_t(length[2]) << 16 | uint64_t(length[3]) << 24);
                wire_bytes[uint8_t(verdict.type)] += frame;
                uint64_t& largest_frame_seen = largest_frame[uint8_t(verdict.type)];
                largest_frame_seen = std::max(largest_frame_seen, frame);
            }
            if (verdict.action == net_msg__action::authenticate) {
                c.state->key = std::move(session);
                c.state->authenticated = authenticated = true;
                if (proves_at_once) {
                    Network_Packet proof;
                    net_msg__build_keep_alive(proof);
                    NetSock__send(proof, c, c.state->key.key, c.state->key.iv);
                }
            } else if (verdict.action == net_msg__action::handle) {
                if (!apply(verdict.type, in))
                    protocol_error = true;
            }
            changed.notify_all();
        }
    }

    bool apply(net_msg__type type, Network_Packet& in)
    {
        uint32_t n = 0;
        switch (type) {
        case net_msg__type::full_update: {
            full_states.push_back(in.payload);
            table.clear();
            if (!in.read(n))
                return false;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t id = 0;
                if (!in.read(id) || !table[id].read_packet(in, id))
                    return false;
            }
            return true;
        }
        case net_msg__type::difference_update: {
            if (!in.read(n))
                return false;
            ++differences;
            for (uint32_t i = 0; i < n; ++i) {
                uint8_t kind = 0;
                uint32_t id = 0;
                if (!in.read(kind) || !in.read(id))
                    return false;
                if (kind != 1)
                    removals_and_additions.push_back({differences, i, kind, id});
                if (kind == 0 && !table[id].read_packet(in, id))
                    return false;
                if (kind == 1 && !table[id].read_difference(in))
                    return false;
                if (kind == 2)
                    table.erase(id);
            }
            return true;
        }
        case net_msg__type::server_log:
        case net_msg__type::server_log__complete: {
            if (!in.read(n))
                return false;
            for (uint32_t i = 0; i < n; ++i) {
                logbuf line;
                if (!line.read_packet(in))
                    return false;
                log_lines.push_back(line.to_text());
            }
            return true;
        }
        case net_msg__type::sys_info__update: {
            net_msg__sys_sample sample;
            if (!net_msg__read_sys_sample(in, sample))
                return false;
            samples_in_order.push_back(sample);
            samples.push_back(std::move(sample));
            return true;
        }
        case net_msg__type::sys_info__complete_history: {
            std::vector<net_msg__sys_sample> history;
            bool count_read = false;
            if (!net_msg__read_complete_history(in, history, count_read))
                return false;
            samples_in_order.insert(samples_in_order.end(), history.begin(), history.end());
            return true;
        }
        case net_msg__type::variable__response: {
            std::vector<std::pair<std::wstring, std::wstring>> pairs;
            bool count_read = false;
            if (!net_msg__read_pairs(in, pairs, count_read))
                return false;
            variables.insert(variables.end(), pairs.begin(), pairs.end());
            return true;
        }
        default:
            return true;
        }
    }

    std::mutex send_mutex;
};
