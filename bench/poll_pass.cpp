// Cost of one full poller pass (listing, per-process updates on the worker,
// map hand-off) on this machine, with extra idle children beside what runs
// already. cpu_share_4hz is the processor time the poller spends per second
// at four passes a second, in percent of one processor.
#include "bench/bench_children.h"
#include "platform/process_spawn.h"
#include "server/threaded_sysinfo.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <vector>

namespace
{

void pass_and_hand_back(threaded_sysinfo& poller, size_t& listed)
{
    poller.run_pass();
    if (process_map* map = poller.take_process_map()) {
        listed = map->size();
        poller.recycle_process_map(map);
    }
}

void BM_poll_pass(benchmark::State& state)
{
    bench_children extra(state.range(0));
    threaded_sysinfo__options options;
    options.start_poller = false;
    options.system.supervise_helpers = false;
    threaded_sysinfo poller(nullptr, options);

    size_t listed = 0;
    auto t0 = std::chrono::steady_clock::now();
    pass_and_hand_back(poller, listed); // opens every process once
    state.counters["first_pass_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The first CPU samples and the identity re-reads of young processes.
    pass_and_hand_back(poller, listed);

    std::clock_t cpu0 = std::clock();
    auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        pass_and_hand_back(poller, listed);
    double wall_us_per_pass =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wall0).count() /
        double(state.iterations());
    // Every thread of this program: the worker does most of a pass.
    double cpu_s_per_pass = double(std::clock() - cpu0) / CLOCKS_PER_SEC / double(state.iterations());

    state.counters["processes"] = double(listed);
    state.counters["per_process_us"] = listed ? wall_us_per_pass / double(listed) : 0.0;
    state.counters["cpu_per_process_us"] = listed ? cpu_s_per_pass * 1e6 / double(listed) : 0.0;
    state.counters["cpu_share_4hz_pct"] = cpu_s_per_pass * 4.0 * 100.0;
}
BENCHMARK(BM_poll_pass)->Arg(0)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
