// Cost of reading every process on this machine into full snapshots, per
// process per pass: once as the poller first meets them (everything read) and
// once in the steady passes that follow (the per-pass counters only); and the
// stat line's parse alone, which every pass does for every process that ran.
#include "foundation/sync.h"
#include "platform/proc_parse.h"
#include "platform/proc_table.h"
#include "protocol/process_snapshot.h"
#include "server/process_info.h"

#include <benchmark/benchmark.h>
#include <fstream>
#include <memory>
#include <sstream>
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

// The lines of this machine's processes, parsed over and over: the part of
// a pass that the image mark adds to.
void BM_stat_line_parse(benchmark::State& state)
{
    std::vector<std::string> lines;
    for (uint32_t pid : proc_table__list_pids()) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::stringstream text;
        text << f.rdbuf();
        if (!text.str().empty())
            lines.push_back(text.str());
    }
    proc_stat_fields fields;
    int64_t total = 0;
    for (auto _ : state) {
        for (const std::string& line : lines) {
            benchmark::DoNotOptimize(proc_stat__parse(line, fields));
            benchmark::DoNotOptimize(fields.image_mark);
        }
        total += int64_t(lines.size());
    }
    per_process(state, total);
}
BENCHMARK(BM_stat_line_parse)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
