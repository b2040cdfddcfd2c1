// Cost of reading every process on this machine into full snapshots, per
// process per pass: once as the poller first meets them (everything read) and
// once in the steady passes that follow (the per-pass counters only).
#include "foundation/sync.h"
#include "platform/proc_table.h"
#include "protocol/process_snapshot.h"
#include "server/process_info.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace
{

void per_process(benchmark::State& state, int64_t processes)
{
    state.counters["processes"] = double(processes) / double(state.iterations());
    state.counters["per_process"] =
        benchmark::Counter(double(processes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_first_sight_pass(benchmark::State& state)
{
    byte_vector scratch;
    process_info__snapshot snap;
    locked_counter budget;
    int64_t total = 0;
    for (auto _ : state) {
        budget.reset(1000000);
        for (uint32_t pid : proc_table__list_pids()) {
            process_info info;
            if (!info.open(pid, scratch))
                continue;
            info.update(snap, &budget);
            benchmark::DoNotOptimize(snap.working_set);
            ++total;
        }
    }
    per_process(state, total);
}
BENCHMARK(BM_first_sight_pass)->Unit(benchmark::kMillisecond);

void BM_steady_pass(benchmark::State& state)
{
    byte_vector scratch;
    std::vector<std::unique_ptr<process_info>> table;
    for (uint32_t pid : proc_table__list_pids()) {
        auto info = std::make_unique<process_info>();
        if (info->open(pid, scratch))
            table.push_back(std::move(info));
    }
    std::vector<process_info__snapshot> snaps(table.size());
    locked_counter budget;
    int64_t total = 0;
    for (auto _ : state) {
        budget.reset(uint32_t(2 * (table.size() / 64 + 1)));
        for (size_t i = 0; i < table.size(); ++i)
            table[i]->update(snaps[i], &budget);
        total += int64_t(table.size());
    }
    per_process(state, total);
}
BENCHMARK(BM_steady_pass)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
