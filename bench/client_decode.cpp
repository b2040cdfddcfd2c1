// The client's two halves of taking the largest messages a server may send:
// decoding on the connection's receive thread (frame, inflate, records) and
// applying on the GUI thread, which must give the event loop back within a
// tick. Messages: the full list at the client's process limit (65,536
// records, paths and command lines of typical length) and the server's
// largest history (4,000 samples of 256 processors).
#include "tests/client/net/client_test_link.h"

#include <benchmark/benchmark.h>

namespace
{

Network_Packet full_state()
{
    Network_Packet p;
    p.append(uint8_t(net_msg__type::full_update));
    p.append(uint32_t(CQUM_Client__max_processes));
    for (uint32_t pid = 1; pid <= CQUM_Client__max_processes; ++pid) {
        process_info__snapshot s;
        s.owner_user = L"someuser";
        s.path = L"/usr/lib/some/where/program-" + std::to_wstring(pid);
        s.command_line = s.path + L" --option=value --another-option /some/file/argument";
        s.priority_error = priority_error__none;
        s.priority_class = 0x20;
        p.append(pid);
        s.write_packet(p);
    }
    return p;
}

Network_Packet history()
{
    Network_Packet p;
    p.append(uint8_t(net_msg__type::sys_info__complete_history));
    p.append(uint32_t(4000));
    for (int i = 0; i < 4000; ++i)
        net_msg__append_sys_sample(p,
                                   {std::vector<double>(256, 42.5), uint64_t(1) << 36, uint64_t(1) << 35, 1});
    return p;
}

struct client_under_bench {
    CQUM_Client__Impl impl{{}, {}, {}, {}};
};

void decode(benchmark::State& state, const Network_Packet& payload)
{
    client_under_bench c;
    const byte_vector frame = [&] {
        test_link key_only(true);
        return NetSock__encode_frame(payload.payload, key_only.conn.key.key, key_only.conn.key.iv);
    }();
    for (auto _ : state) {
        state.PauseTiming();
        test_link link(true);
        link.receive_raw(frame);
        CQUM_Client__decoded message;
        state.ResumeTiming();
        benchmark::DoNotOptimize(c.impl.decode(link, message));
    }
    state.counters["frame_KiB"] = double(frame.size()) / 1024;
}

// The GUI thread's share: one apply of the decoded message, and the ticks
// (of the 20 ms budget) it takes.
void apply(benchmark::State& state, const Network_Packet& payload)
{
    client_under_bench c;
    test_link link(true);
    double total_ms = 0;
    int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        link.receive(payload);
        CQUM_Client__decoded message;
        if (c.impl.decode(link, message) != CQUM_Client__decode_result::message)
            state.SkipWithError("not decoded");
        CStopwatch watch;
        watch.Start();
        state.ResumeTiming();
        int ticks = 1;
        while (!c.impl.apply(link, message, &watch, CQUM_Client__apply_budget_ms)) {
            watch.Lap_ms();
            ++ticks;
        }
        state.PauseTiming();
        total_ms += ticks;
        ++n;
        state.ResumeTiming();
    }
    state.counters["ticks"] = n ? total_ms / double(n) : 0;
}

void BM_decode_full_state(benchmark::State& state)
{
    static const Network_Packet p = full_state();
    decode(state, p);
}
void BM_apply_full_state(benchmark::State& state)
{
    static const Network_Packet p = full_state();
    apply(state, p);
}
void BM_decode_history(benchmark::State& state)
{
    static const Network_Packet p = history();
    decode(state, p);
}
void BM_apply_history(benchmark::State& state)
{
    static const Network_Packet p = history();
    apply(state, p);
}

} // namespace

BENCHMARK(BM_decode_full_state)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apply_full_state)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_history)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apply_history)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
