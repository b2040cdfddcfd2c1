#pragma once
// A server's side of the process and statistics messages, fed to the real
// network client's dispatcher over a plain buffer, so the views under test
// get their data through the callbacks they install, as in the program.
#include "client/config/client_config.h"
#include "foundation/encoding.h"
#include "foundation/os_helpers.h"
#include "tests/client/net/client_test_link.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

struct process_view__temp_folder {
    std::filesystem::path root;
    process_view__temp_folder()
    {
        static std::atomic<int> n{0};
        root = std::filesystem::temp_directory_path() /
               ("qum_process_view_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        std::filesystem::remove_all(root);
    }
    ~process_view__temp_folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    CStdStr<wchar_t> wide() const { return ss_utf8_to_wide(root.string()) + L"/"; }
};

inline process_info__snapshot process_view__process(uint32_t pid, const wchar_t* path, double cpu = 0)
{
    process_info__snapshot s;
    s.pid = pid;
    s.path = path;
    s.cpu_now = cpu;
    s.priority_class = NORMAL_PRIORITY_CLASS;
    s.priority_error = priority_error__none;
    s.start_time = 1700000000 + pid;
    return s;
}

struct process_view__fake_server {
    CQUM_Client__Impl client{[](bool) {}, [] {}, [] {}, CQUM_Client__log_sink{}};
    test_link link{true};
    std::map<uint32_t, process_info__snapshot> state; // what the client last received

    void pump()
    {
        while (client.OnReceive(link)) {
        }
    }

    void send_full(const std::map<uint32_t, process_info__snapshot>& processes)
    {
        Network_Packet p;
        p.append(uint8_t(net_msg__type::full_update));
        p.append(uint32_t(processes.size()));
        for (const auto& [pid, s] : processes) {
            p.append(pid);
            s.write_packet(p);
        }
        state = processes;
        link.receive(p);
        pump();
    }

    // The differences from the last state sent: removals, changes, additions.
    void send_difference(const std::map<uint32_t, process_info__snapshot>& processes)
    {
        Network_Packet p;
        p.append(uint8_t(net_msg__type::difference_update));
        const size_t count_at = p.payload.size();
        p.append(uint32_t(0));
        uint32_t count = 0;
        for (const auto& [pid, old] : state)
            if (!processes.count(pid)) {
                p.append(uint8_t(2));
                p.append(pid);
                ++count;
            }
        for (const auto& [pid, s] : processes) {
            auto it = state.find(pid);
            if (it == state.end()) {
                p.append(uint8_t(0));
                p.append(pid);
                s.write_packet(p);
            } else {
                p.append(uint8_t(1));
                p.append(pid);
                s.write_difference(p, it->second);
            }
            ++count;
        }
        std::memcpy(p.payload.data() + count_at, &count, 4); // little-endian hosts only
        state = processes;
        link.receive(p);
        pump();
    }

    // A process sent whole under an id the client holds (it ran another program).
    // As the server sends a process that ran another program: its removal
    // and then its addition, next to each other in one message.
    void send_replacement(const process_info__snapshot& s)
    {
        Network_Packet p;
        p.append(uint8_t(net_msg__type::difference_update));
        p.append(uint32_t(2));
        p.append(uint8_t(2));
        p.append(s.pid);
        p.append(uint8_t(0));
        p.append(s.pid);
        s.write_packet(p);
        state[s.pid] = s;
        link.receive(p);
        pump();
    }

    void send_samples(const std::vector<net_msg__sys_sample>& samples, bool as_history)
    {
        Network_Packet p;
        if (as_history) {
            p.append(uint8_t(net_msg__type::sys_info__complete_history));
            p.append(uint32_t(samples.size()));
            for (const auto& s : samples)
                net_msg__append_sys_sample(p, s);
            link.receive(p);
        } else {
            for (const auto& s : samples) {
                Network_Packet one;
                net_msg__build_sys_info_update(one, s);
                link.receive(one);
            }
        }
        pump();
    }
};
