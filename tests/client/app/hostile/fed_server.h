#pragma once
// A scripted server that sends the process-list messages a test hands it, as
// a server's cycle would (an empty difference at least every 250 ms), and
// keeps the batches of process commands the client sends back; and the
// messages themselves: full lists and differences in the order given.
#include "tests/client/app/hostile/hostile_peer.h"

#include "protocol/process_command.h"
#include "protocol/process_snapshot.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using process_map = std::map<uint32_t, process_info__snapshot>;

// A process of the program /usr/bin/<name>.
inline process_info__snapshot record(uint32_t pid, const std::wstring& name, uint64_t start_time,
                                     double cpu = 0)
{
    process_info__snapshot s;
    s.pid = pid;
    s.path = L"/usr/bin/" + name;
    s.command_line = s.path;
    s.owner_user = L"user";
    s.priority_class = 0x20;
    s.priority_error = priority_error__none;
    s.start_time = start_time;
    s.cpu_now = cpu;
    s.thread_count = 1;
    return s;
}

inline Network_Packet full_list(const process_map& processes)
{
    Network_Packet p = script_message(net_msg__type::full_update);
    p.append(uint32_t(processes.size()));
    for (const auto& [pid, s] : processes) {
        p.append(pid);
        s.write_packet(p);
    }
    return p;
}

// One difference message, its entries in the order given.
class difference
{
  public:
    difference() { p.append(uint32_t(0)); }
    difference& remove(uint32_t pid)
    {
        p.append(uint8_t(2));
        p.append(pid);
        ++count;
        return *this;
    }
    difference& add(const process_info__snapshot& s)
    {
        p.append(uint8_t(0));
        p.append(s.pid);
        s.write_packet(p);
        ++count;
        return *this;
    }
    difference& change(const process_info__snapshot& now, const process_info__snapshot& before)
    {
        p.append(uint8_t(1));
        p.append(now.pid);
        now.write_difference(p, before);
        ++count;
        return *this;
    }
    Network_Packet done() const
    {
        Network_Packet out = p;
        std::memcpy(out.payload.data() + 1, &count, 4); // little-endian hosts only
        return out;
    }

  private:
    Network_Packet p = script_message(net_msg__type::difference_update);
    uint32_t count = 0;
};

// A server that sends what the test hands it and keeps the batches of
// process commands the client sends back.
class fed_server
{
  public:
    explicit fed_server(const std::wstring& passphrase)
        : server(passphrase, [this](hostile_connection& h) { serve(h); })
    {
    }
    std::wstring address() const { return server.address(); }
    bool connected() const { return server.authenticated.load() >= 1; }
    // Connections the client made (each reconnection one more).
    int connections() const { return server.authenticated.load(); }
    // Ends the connection the client holds, as a server that restarts; the
    // client connects again, and what is handed over meanwhile goes out then.
    void hang_up() { hanging_up = true; }
    void send(Network_Packet message)
    {
        std::lock_guard<std::mutex> guard(lock);
        outbox.push_back(std::move(message));
    }
    std::vector<std::vector<process__network_command>> batches()
    {
        std::lock_guard<std::mutex> guard(lock);
        return received;
    }

  private:
    void serve(hostile_connection& h)
    {
        // As a server's cycle does, an (empty) difference at least every
        // 250 ms: the client drops a server that sends nothing for 30 s.
        const Network_Packet quiet = difference().done();
        auto last_sent = std::chrono::steady_clock::now();
        hanging_up = false;
        while (!h.stopped() && !h.gone() && !hanging_up) {
            std::deque<Network_Packet> out;
            {
                std::lock_guard<std::mutex> guard(lock);
                out.swap(outbox);
            }
            if (out.empty() && std::chrono::steady_clock::now() - last_sent > std::chrono::milliseconds(250))
                out.push_back(quiet);
            for (const Network_Packet& m : out) {
                if (!h.send(m))
                    return;
                last_sent = std::chrono::steady_clock::now();
            }
            Network_Packet in;
            if (!h.receive(in, 20) || in.payload.empty() ||
                in.payload[0] != net_msg::client_immediate_action__type)
                continue;
            in.cursor = 1;
            net_msg::client_immediate_action batch;
            if (batch.read_packet(in)) {
                std::lock_guard<std::mutex> guard(lock);
                received.push_back(batch.commands);
            }
        }
    }

    std::mutex lock;
    std::deque<Network_Packet> outbox;
    std::vector<std::vector<process__network_command>> received;
    std::atomic<bool> hanging_up{false};
    // Last: its thread serves once the rest is built, and ends first.
    hostile_server server;
};
