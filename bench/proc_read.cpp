// Cost of reading every process on this machine into full snapshots, per
// process per pass: once as the poller first meets them (everything read) and
// once in the steady passes that follow (the per-pass counters only, with and
// without the kernel's exec announcements); the
// stat line's parse alone, which every pass does for every process that ran;
// and the cost of one listing of the process table: whole, as the first pass
// and every sixteenth do, against only the pids handed out lately, as the
// passes between do while processes start.
#include "bench/bench_children.h"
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

// execs 0: the kernel announces execs (a server with CAP_NET_ADMIN); 1: it
// does not, and each process that ran compares its program file; 2: every
// process compares it, as in the pass after announcements were lost.
void BM_steady_pass(benchmark::State& state)
{
    const int64_t execs = state.range(0);
    byte_vector scratch;
    std::vector<std::unique_ptr<process_info>> table;
    for (uint32_t pid : proc_table__list_pids()) {
        auto info = std::make_unique<process_info>();
        if (info->open(pid, scratch)) {
            info->set_execs_announced(execs != 1);
            table.push_back(std::move(info));
        }
    }
    std::vector<process_info__snapshot> snaps(table.size());
    locked_counter budget;
    int64_t total = 0;
    for (auto _ : state) {
        budget.reset(uint32_t(2 * (table.size() / 64 + 1)));
        for (size_t i = 0; i < table.size(); ++i) {
            if (execs == 2)
                table[i]->check_executable();
            table[i]->update(snaps[i], &budget);
        }
        total += int64_t(table.size());
    }
    per_process(state, total);
}
BENCHMARK(BM_steady_pass)->ArgName("execs")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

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

void BM_list_pids(benchmark::State& state)
{
    const bool tail = state.range(0) != 0;
    bench_children extra(state.range(1));
    // A whole listing first, as the poller's first pass: it learns where a
    // listing may start.
    proc_table__list_pids();
    size_t listed = 0;
    for (auto _ : state) {
        uint32_t newest = 0;
        proc_table__newest_pid(newest);
        // The last 64 pids handed out: what two passes see of a machine that
        // starts about a hundred processes a second.
        const auto pids =
            tail ? proc_table__list_pids_from(newest > 64 ? newest - 64 : 1) : proc_table__list_pids();
        listed = pids.size();
        benchmark::DoNotOptimize(pids.data());
    }
    state.counters["listed"] = double(listed);
}
BENCHMARK(BM_list_pids)
    ->ArgNames({"tail", "idle"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
