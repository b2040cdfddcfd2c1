// Cutting a log line at its line breaks must stay linear in the number of
// breaks; pushing one such line packs no more lines than the queues keep.
#include "server/server_log_relay.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

logbuf line_with_breaks(int64_t breaks)
{
    std::wstring text;
    for (int64_t i = 0; i < breaks; ++i)
        text += L"bad rule line " + std::to_wstring(i) + L"\r\n";
    logbuf line;
    line.append(logbuf::color(200, 0, 0)).append(logbuf::text(text));
    return line;
}

void BM_relay_cut(benchmark::State& state)
{
    const logbuf line = line_with_breaks(state.range(0));
    for (auto _ : state) {
        size_t lines = 0;
        server_log_relay::cut(line, true, [&](logbuf&) { ++lines; });
        benchmark::DoNotOptimize(lines);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_relay_cut)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

void BM_relay_push(benchmark::State& state)
{
    const logbuf line = line_with_breaks(state.range(0));
    server_log_relay relay;
    relay.backlog_capacity = 2000;
    for (auto _ : state)
        relay.push(line, true);
}
BENCHMARK(BM_relay_push)->Arg(1)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
