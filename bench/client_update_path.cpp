// The client's whole update path for a large machine: 10,000 processes, ten
// new ones and ten gone every second, a few dozen changing, everything else
// sent with an empty mask as the server sends it. One iteration is one second
// of the server's traffic (four difference messages) followed by the
// once-a-second column fit, all on the GUI thread:
//   decode_ms   frames decrypted and inflated, entries applied to the record
//   model_ms    the list's model brought up to date (inside the callback)
//   fit_ms      the automatic column fit
//   cpu_ms      the three together: the client's CPU per second of traffic
//   bytes_per_process  heap the record and the list hold per process after
//                      the full list arrived (icons included)
#include "../tests/client/net/client_test_link.h"
#include "bench/bench_client_samples.h"
#include "bench/qt_benchmark_main.h"
#include "client/config/client_config.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"

#include <QApplication>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <random>

namespace
{

constexpr uint32_t process_count = 10000;
constexpr int messages_per_second = 4;
constexpr int new_per_second = 10;
constexpr int changed_per_message = 9;

double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The server's side: its current list, and the messages it sends.
struct fake_server {
    std::map<uint32_t, process_info__snapshot> live;
    std::deque<uint32_t> spawned; // oldest first: the ones that end next
    // Each about a kilobyte once packed.
    std::vector<byte_vector> icons = bench_client_icons(32);
    std::mt19937 random{42};
    uint32_t next_pid = 1;

    process_info__snapshot make(uint32_t pid)
    {
        process_info__snapshot s;
        s.pid = pid;
        const uint32_t program = pid * 7919 % 300;
        s.path = L"/usr/lib/program-" + std::to_wstring(program % 40) + L"/worker-" + std::to_wstring(program);
        std::wstring line = s.path + L" --serve";
        // Some command lines are far wider than any screen.
        if (program % 17 == 0)
            line += L" " + std::wstring(size_t(200 + program), L'x');
        s.command_line = line;
        s.owner_user = L"user";
        s.priority_class = 0x20;
        s.priority_error = priority_error__none;
        s.start_time = 1700000000 + pid;
        s.cpu_now = double(pid % 100) / 10;
        s.working_set = uint64_t(pid) * 4096;
        s.thread_count = 1 + pid % 5;
        s.affinity.assign(snapshot__affinity_entries, 1);
        s.icon_width = s.icon_height = 32;
        s.icon_pixels = snapshot__icon_share(icons[program % icons.size()]);
        return s;
    }

    Network_Packet full_list()
    {
        while (live.size() < process_count) {
            const uint32_t pid = next_pid++;
            live.emplace(pid, make(pid));
        }
        Network_Packet p;
        p.append(uint8_t(net_msg__type::full_update));
        p.append(uint32_t(live.size()));
        for (const auto& [pid, s] : live) {
            p.append(pid);
            s.write_packet(p);
        }
        return p;
    }

    // One cycle: a few processes change, `born` start and as many end.
    Network_Packet difference(int born)
    {
        std::map<uint32_t, process_info__snapshot> next = live;
        for (int i = 0; i < born && !spawned.empty(); ++i) {
            next.erase(spawned.front());
            spawned.pop_front();
        }
        for (int i = 0; i < born; ++i) {
            const uint32_t pid = next_pid++;
            next.emplace(pid, make(pid));
            spawned.push_back(pid);
        }
        for (int i = 0; i < changed_per_message; ++i) {
            auto it = next.begin();
            std::advance(it, random() % next.size());
            it->second.cpu_now = double(random() % 10000) / 100.0;
            it->second.working_set += 4096;
        }
        Network_Packet p;
        p.append(uint8_t(net_msg__type::difference_update));
        p.append(uint32_t(0));
        uint32_t entries = 0;
        for (const auto& [pid, s] : next) {
            auto old = live.find(pid);
            if (old != live.end()) {
                p.append(uint8_t(1));
                p.append(pid);
                s.write_difference(p, old->second);
            } else {
                p.append(uint8_t(0));
                p.append(pid);
                s.write_packet(p);
            }
            ++entries;
        }
        for (const auto& [pid, s] : live)
            if (next.count(pid) == 0) {
                p.append(uint8_t(2));
                p.append(pid);
                ++entries;
            }
        p.compact();
        std::memcpy(p.payload.data() + 1, &entries, 4);
        live = std::move(next);
        return p;
    }
};

size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

void BM_ClientUpdatePath(benchmark::State& state)
{
    bench_client_config temp("update", true);
    CQUM_Client__Impl client({}, {}, {}, CQUM_Client__log_sink{});
    CQUM_Client::process_data_callback list_callback;
    double model_ms = 0;
    client__process_list list(
        nullptr, [&](CQUM_Client::process_data_callback callback) { list_callback = std::move(callback); },
        *temp.config);
    client.set_callback__process_data([&](CQUM_Client__process_data& data) {
        const double t0 = thread_cpu_ms();
        if (list_callback)
            list_callback(data);
        model_ms += thread_cpu_ms() - t0;
    });
    list.resize(1600, 900);
    list.show();
    QCoreApplication::processEvents();

    fake_server server;
    test_link link(true);
    const size_t heap_before = heap_in_use();
    link.receive(server.full_list());
    if (client.dispatch(link) != CQUM_Client__dispatch_result::handled) {
        state.SkipWithError("full list refused");
        return;
    }
    list.resume_drawing();
    QCoreApplication::processEvents();
    const double bytes_per_process = double(heap_in_use() - heap_before) / process_count;
    list.fit_columns(true);

    double decode_total = 0, model_total = 0, fit_total = 0;
    int seconds = 0;
    for (auto _ : state) {
        std::vector<byte_vector> frames;
        for (int m = 0; m < messages_per_second; ++m) {
            const int born = new_per_second / messages_per_second + (m < new_per_second % messages_per_second);
            frames.push_back(NetSock__encode_frame(server.difference(born).payload, link.conn.key.key,
                                                   link.conn.key.iv));
        }
        model_ms = 0;
        const double t0 = thread_cpu_ms();
        for (const byte_vector& frame : frames) {
            link.receive_raw(frame);
            if (client.dispatch(link) != CQUM_Client__dispatch_result::handled) {
                state.SkipWithError("difference refused");
                return;
            }
            list.resume_drawing();
        }
        const double t1 = thread_cpu_ms();
        list.fit_columns(false);
        const double t2 = thread_cpu_ms();
        decode_total += (t1 - t0) - model_ms;
        model_total += model_ms;
        fit_total += t2 - t1;
        ++seconds;
        state.SetIterationTime((t2 - t0) / 1000.0);
    }
    state.counters["decode_ms"] = decode_total / seconds;
    state.counters["model_ms"] = model_total / seconds;
    state.counters["fit_ms"] = fit_total / seconds;
    state.counters["cpu_ms"] = (decode_total + model_total + fit_total) / seconds;
    state.counters["bytes_per_process"] = bytes_per_process;
    state.counters["rows"] = double(list.model_of_list().rowCount());
}
BENCHMARK(BM_ClientUpdatePath)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    return qt_benchmark_main(argc, argv);
}
