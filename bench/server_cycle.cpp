// The network server's update cycle on this machine, with 2,000 extra idle
// children beside what runs already, the real process poller (250 ms passes)
// and real clients on loopback:
//   BM_steady_state_bytes  bytes a client receives per second from the
//                          differences against what resending the full list
//                          every cycle would cost (frames on the wire and
//                          payload before compression)
//   BM_cycle_cpu/N         the update thread's CPU time for one cycle (build
//                          and compress the messages once, append them to the
//                          stream and wake each of N clients, whose own
//                          senders encrypt them), median over the
//                          cycles measured; the clients come from 127.0.0.2
//                          upwards, four to an address, below the cap
//   BM_priority_latency    from a priority command leaving a client to that
//                          client seeing the new class, median
//   BM_new_process_latency/N  with N extra children: from the publication of
//                          the first pass that lists a newly started process
//                          to a client holding its record, median (and from
//                          the start of the process, and from its start to
//                          the publication of that pass)
//   BM_list_text_budget/N/K  deciding what of each path, command line and
//                          icon goes out, for N processes of a synthetic map
//                          against the previous cycle's, 64 of them new each
//                          cycle: K = 0 everything fits, 1 the icons (4 KiB
//                          each) pass the budget, 2 the command lines (2,500
//                          characters each) pass it too, 3 with paths of
//                          3,900 characters as well
#include "bench/bench_children.h"
#include "../tests/server/server_client.h"
#include "foundation/os_helpers.h"
#include "platform/process_spawn.h"
#include "server/list_text_budget.h"
#include "server/network_server.h"
#include "server/threaded_sysinfo.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace
{

double thread_cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The real poller without helper programs. The update thread takes a map,
// runs the cycle and then hands the previous map back: the thread CPU time
// between the take and that hand-back is one cycle's work.
class measured_source : public server__process_source
{
  public:
    explicit measured_source(process__log_accessor log) : poller(std::move(log), options()) {}
    server__process_map* take_process_map() override
    {
        server__process_map* map = poller.take_process_map();
        if (map) {
            const uint32_t watched = watch_pid.load();
            if (watched != 0 && found_ns.load() == 0 && map->count(watched) != 0)
                found_ns = poller.counts().published_ns;
            CQUM_Server__Impl* s = server.load();
            if (s && measure_full_payload) {
                Network_Packet full;
                s->write_full_update(*map, full);
                full_payload = full.payload.size();
            }
            cycle_start = thread_cpu_us();
        }
        return map;
    }
    void recycle_process_map(server__process_map* map) override
    {
        const double took = thread_cpu_us() - cycle_start;
        poller.recycle_process_map(map);
        std::lock_guard lock(mutex);
        if (server)
            cycle_cpu_us.push_back(took);
        ++cycles;
        changed.notify_all();
    }
    void cpu_loads(std::vector<double>& loads) override { poller.cpu_loads(loads); }
    memory_history__record memory_sample() override { return poller.memory_sample(); }
    uint32_t update_interval() override { return poller.update_interval(); }
    CWaitableObject* map_published() override { return &poller.map_published(); }
    void queue_commands(const std::vector<process__network_command>& commands) override
    {
        poller.queue_commands(commands);
    }
    void set_rules(const process_rule__list& parallel, const process_rule__list& topdown) override
    {
        poller.set_rules(parallel, topdown);
    }
    bool pacekeeper_requested() override { return poller.pacekeeper_requested(); }

    void wait_cycles(uint64_t n)
    {
        std::unique_lock lock(mutex);
        const uint64_t until = cycles + n;
        changed.wait_for(lock, std::chrono::seconds(10 + n), [&] { return cycles >= until; });
    }

    std::atomic<CQUM_Server__Impl*> server{nullptr};
    // Encoding a whole list on every take costs the cycle tens of
    // milliseconds at 10,000 processes: only the bytes benchmark asks for it.
    std::atomic<bool> measure_full_payload{false};
    std::atomic<size_t> full_payload{0};
    // The publication time of the first map taken that lists watch_pid.
    std::atomic<uint32_t> watch_pid{0};
    std::atomic<int64_t> found_ns{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> cycle_cpu_us;
    uint64_t cycles = 0;

  private:
    static threaded_sysinfo__options options()
    {
        threaded_sysinfo__options o;
        o.first_pass_delay_ms = 0;
        o.system.supervise_helpers = false;
        return o;
    }
    threaded_sysinfo poller;
    double cycle_start = 0;
};

// A server on a free loopback port with its files in a private folder, and
// the machine's processes plus 2,000 children.
// The poller in this process keeps descriptors for every process, and the
// client library's connect waits with select, which takes only numbers below
// 1024: low numbers are held back before the poller starts and handed to the
// clients one by one.
struct low_descriptors {
    std::vector<int> held;
    low_descriptors()
    {
        for (int i = 0; i < 160; ++i)
            held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    ~low_descriptors()
    {
        for (int fd : held)
            ::close(fd);
    }
    void release_one()
    {
        if (!held.empty()) {
            ::close(held.back());
            held.pop_back();
        }
    }
};

struct bench_server {
    low_descriptors low;
    bench_children extra;
    std::filesystem::path folder;
    measured_source* source = nullptr;
    std::unique_ptr<CQUM_Server__Impl> server;
    uint16_t port = 0;

    explicit bench_server(int64_t children = 2000) : extra(children)
    {
        folder = std::filesystem::temp_directory_path() / ("qum_bench_cycle_" + std::to_string(getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        CQUM_Server__options options;
        options.config_folder = ss_utf8_to_wide(folder.string() + "/");
        options.credentials_path = ss_utf8_to_wide((folder / "credentials.txt").string());
        options.make_process_source = [this](process__log_accessor log) {
            auto s = std::make_unique<measured_source>(std::move(log));
            source = s.get();
            return s;
        };
        for (int attempt = 0; attempt < 20 && !server; ++attempt) {
            port = uint16_t(20000 + (getpid() * 7 + attempt * 131) % 30000);
            options.port_override = port;
            options.bind_retry_ms = 0; // a taken port: the next one at once
            auto candidate = std::make_unique<CQUM_Server__Impl>(options);
            candidate->start();
            if (candidate->is_listening())
                server = std::move(candidate);
        }
        if (server) {
            source->server = server.get();
            // Clients from other loopback addresses than 127.0.0.1 pass the firewall.
            {
                CriticalSection_EntryWrapper guard(server->config__general__lock);
                server->config__general->SERVER__whitelist_blacklist.value = L"allow => 127.0.0.*";
            }
            server->reload_firewall();
        }
    }
    ~bench_server()
    {
        server.reset();
        std::filesystem::remove_all(folder);
    }
    bool join(test_client& c, const char* source = nullptr)
    {
        // Three: the poller may hold one or two for a moment while it reads.
        for (int i = 0; i < 3; ++i)
            low.release_one();
        const bool connected = source ? c.connect_from(source, port) : c.connect(port);
        return connected && c.wait_for([&] { return !c.full_states.empty(); }, 20000);
    }
    // As join, the benchmark skipped with the reason when the client cannot.
    bool join_or_skip(benchmark::State& state, test_client& c, const char* source = nullptr)
    {
        if (!server) {
            state.SkipWithError("no free port");
            return false;
        }
        if (!join(c, source)) {
            state.SkipWithError("no full state");
            return false;
        }
        return true;
    }
};

uint64_t wire_total(test_client& c)
{
    uint64_t sum = 0;
    for (const auto& [type, n] : c.wire_bytes)
        sum += n;
    return sum;
}

void BM_steady_state_bytes(benchmark::State& state)
{
    bench_server s;
    test_client client;
    if (!s.join_or_skip(state, client))
        return;
    s.source->measure_full_payload = true;
    s.source->wait_cycles(2);
    uint64_t wire0, diff_wire0, diff_payload0, full_wire = 0;
    {
        std::lock_guard lock(client.mutex);
        wire0 = wire_total(client);
        diff_wire0 = client.wire_bytes[5];
        diff_payload0 = client.payload_bytes[5];
        full_wire = client.wire_bytes[4];
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        s.source->wait_cycles(1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::lock_guard lock(client.mutex);
    const double per_second = 1000.0 / s.source->update_interval();
    state.counters["processes"] = double(client.table.size());
    state.counters["all_messages_wire_Bps"] = double(wire_total(client) - wire0) / seconds;
    state.counters["differences_wire_Bps"] = double(client.wire_bytes[5] - diff_wire0) / seconds;
    state.counters["differences_payload_Bps"] = double(client.payload_bytes[5] - diff_payload0) / seconds;
    // The full state the client got once (compressed on the wire) and the
    // current full list's payload, each as if sent every cycle.
    state.counters["full_every_cycle_wire_Bps"] = double(full_wire) * per_second;
    state.counters["full_every_cycle_payload_Bps"] = double(s.source->full_payload.load()) * per_second;
}
BENCHMARK(BM_steady_state_bytes)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_cycle_cpu(benchmark::State& state)
{
    bench_server s;
    std::vector<std::unique_ptr<test_client>> clients;
    for (int64_t i = 0; i < state.range(0); ++i) {
        clients.push_back(std::make_unique<test_client>());
        const std::string source = "127.0.0." + std::to_string(2 + i / 4);
        if (!s.join_or_skip(state, *clients.back(), source.c_str()))
            return;
    }
    s.source->wait_cycles(2);
    {
        std::lock_guard lock(s.source->mutex);
        s.source->cycle_cpu_us.clear();
    }
    for (auto _ : state)
        s.source->wait_cycles(1);
    std::lock_guard lock(s.source->mutex);
    state.counters["cycle_cpu_median_us"] = median(s.source->cycle_cpu_us);
    state.counters["cycle_cpu_max_us"] =
        s.source->cycle_cpu_us.empty()
            ? 0
            : *std::max_element(s.source->cycle_cpu_us.begin(), s.source->cycle_cpu_us.end());
}
BENCHMARK(BM_cycle_cpu)->Arg(1)->Arg(8)->Arg(32)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_priority_latency(benchmark::State& state)
{
    bench_server s;
    test_client client;
    if (!s.join_or_skip(state, client))
        return;
    const uint32_t target = uint32_t(s.extra.pids.at(0));
    process_identifier id;
    if (!client.wait_for([&] { return client.table.count(target) == 1; })) {
        state.SkipWithError("child not listed");
        return;
    }
    {
        std::lock_guard lock(client.mutex);
        const auto& snapshot = client.table[target];
        id = process_identifier(target, snapshot.path, snapshot.start_time);
    }
    std::vector<double> latencies_ms;
    bool high = false;
    for (auto _ : state) {
        high = !high;
        const uint64_t wanted = high ? HIGH_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
        net_msg::client_immediate_action batch;
        batch.add_all({process__network_command(process_command__set_priority, wanted, id)});
        Network_Packet packet;
        batch.write_packet(packet);
        const auto t0 = std::chrono::steady_clock::now();
        client.send(packet);
        if (!client.wait_for([&] { return client.table[target].priority_class == wanted; }, 5000)) {
            state.SkipWithError("the change never arrived");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        latencies_ms.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["latency_median_ms"] = median(latencies_ms);
    state.counters["latency_max_ms"] = *std::max_element(latencies_ms.begin(), latencies_ms.end());
}
BENCHMARK(BM_priority_latency)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BM_new_process_latency(benchmark::State& state)
{
    bench_server s(state.range(0));
    test_client client;
    if (!s.join_or_skip(state, client))
        return;
    // The machine settles after starting thousands of children at once.
    s.source->wait_cycles(state.range(0) >= 10000 ? 40 : 2);
    std::vector<double> from_pass_ms, from_start_ms, start_to_pass_ms;
    int round = 0;
    for (auto _ : state) {
        // Processes start at any moment of a pass's period, not just after one.
        std::this_thread::sleep_for(std::chrono::milliseconds(round++ * 89 % 250));
        s.source->found_ns = 0;
        int pid = 0;
        const int64_t started = steady_ns();
        if (process_spawn__start("/bin/sleep", {"sleep", "600"}, pid) != 0) {
            state.SkipWithError("no child");
            return;
        }
        s.source->watch_pid = uint32_t(pid);
        int64_t seen = 0;
        const bool listed = client.wait_for(
            [&] {
                if (client.table.count(uint32_t(pid)) == 0)
                    return false;
                seen = steady_ns();
                return true;
            },
            10000);
        process_spawn__kill(pid);
        int code = 0;
        process_spawn__wait(pid, 5000, code);
        if (!listed || s.source->found_ns.load() == 0) {
            state.SkipWithError("the new process never arrived");
            return;
        }
        from_pass_ms.push_back(double(seen - s.source->found_ns.load()) / 1e6);
        from_start_ms.push_back(double(seen - started) / 1e6);
        start_to_pass_ms.push_back(double(s.source->found_ns.load() - started) / 1e6);
        state.SetIterationTime(from_pass_ms.back() / 1000.0);
        s.source->wait_cycles(1);
    }
    state.counters["pass_to_client_median_ms"] = median(from_pass_ms);
    state.counters["pass_to_client_max_ms"] = *std::max_element(from_pass_ms.begin(), from_pass_ms.end());
    state.counters["start_to_client_median_ms"] = median(from_start_ms);
    state.counters["start_to_pass_median_ms"] = median(start_to_pass_ms);
}
BENCHMARK(BM_new_process_latency)->Arg(0)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseManualTime();

// Two maps of the same processes, as a cycle's map and the previous one.
struct budget_maps {
    std::vector<std::unique_ptr<process_info__snapshot>> held;
    server__process_map maps[2];
    budget_maps(int64_t processes, int64_t kind)
    {
        const snapshot__icon icon = kind > 0 ? snapshot__icon_share(byte_vector(4096, 7)) : nullptr;
        const snapshot__text line(std::wstring(kind > 1 ? 2500 : 40, L'x'));
        for (auto& map : maps)
            for (int64_t pid = 1; pid <= processes; ++pid) {
                held.push_back(std::make_unique<process_info__snapshot>());
                process_info__snapshot& s = *held.back();
                s.pid = uint32_t(pid);
                s.owner_user = L"nobody";
                s.path = kind > 2 ? L"/home/u/" + std::wstring(3892, L'p') : std::wstring(L"/usr/bin/sleep");
                s.command_line = line;
                s.start_time = 1700000000;
                s.icon_pixels = icon;
                map[uint32_t(pid)] = &s;
            }
    }
};

void BM_list_text_budget(benchmark::State& state)
{
    budget_maps m(state.range(0), state.range(1));
    list_text_budget__assign(m.maps[1], nullptr);
    int cycle = 0;
    uint64_t next_new = 0;
    std::vector<uint32_t> renewed;
    for (auto _ : state) {
        server__process_map& now = m.maps[cycle % 2];
        const server__process_map& before = m.maps[(cycle + 1) % 2];
        // Processes come and go: a few ids a cycle hold new processes, which
        // the next cycle holds as well.
        for (uint32_t id : renewed)
            now.at(id)->start_time = before.at(id)->start_time;
        renewed.clear();
        for (int i = 0; i < 64; ++i) {
            const auto id = uint32_t(1 + next_new++ % uint64_t(state.range(0)));
            now.at(id)->start_time = before.at(id)->start_time + 1;
            renewed.push_back(id);
        }
        benchmark::DoNotOptimize(list_text_budget__assign(now, &before));
        ++cycle;
    }
}
BENCHMARK(BM_list_text_budget)
    ->Args({16384, 0})
    ->Args({16384, 1})
    ->Args({16384, 2})
    ->Args({16384, 3})
    ->Args({65536, 0})
    ->Args({65536, 2})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
