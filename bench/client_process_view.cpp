// The client's two per-tick costs: applying a difference update of the server's
// process list to the list's model, and one graph frame with 64 CPUs. Both run
// inside the 100 ms GUI tick.
#include "bench/bench_client_samples.h"
#include "bench/qt_benchmark_main.h"
#include "client/config/client_config.h"
#include "client/process_view/cpu_graph.h"
#include "client/process_view/process_list_model.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

namespace
{

// Two thousand rows; each timed update changes a tenth of them.
constexpr uint32_t process_count = 2000;

// Fills pids 1 to 2000; pid × 7919 % 1000 spreads them over 1000 executable names, so names repeat
// (pid 1 gives worker-919, pid 2 gives worker-838).
void make_processes(CQUM_Client__process_data& data)
{
    for (uint32_t pid = 1; pid <= process_count; ++pid) {
        process_info__snapshot& s = data.map[pid];
        s.pid = pid;
        s.path = L"/usr/lib/program/worker-" + std::to_wstring(pid * 7919 % 1000);
        s.command_line = s.path + L" --serve";
        s.owner_user = L"user";
        s.priority_class = 0x20;
        s.priority_error = priority_error__none;
        s.cpu_now = double(pid % 100);
        s.working_set = uint64_t(pid) * 4096;
    }
    data.full_update = true;
}

// 200 of 2000 processes (10 %) change their CPU load and working set.
void BM_ProcessList_DifferenceUpdate(benchmark::State& state)
{
    client__process_list__model model;
    CQUM_Client__process_data data;
    make_processes(data);
    // The whole list is loaded once, outside the timing, so each iteration times only a difference
    // update.
    model.apply_update(data, true);
    // Arg 1 sorts by the CPU column, which every update changes, so rows may move; Arg 0 keeps the
    // Executable order.
    if (state.range(0) != 0)
        model.sort_by(plc__cpu_now, false);
    // A fixed seed gives every run the same picks.
    std::mt19937 random(42);
    for (auto _ : state) {
        state.PauseTiming();
        // The map is kept between iterations, but the three lists are emptied so each message
        // carries only this round's changes.
        data.full_update = false;
        data.added.clear();
        data.removed.clear();
        data.changed.clear();
        for (uint32_t i = 0; i < process_count / 10; ++i) {
            // Picks are made with replacement, so a pid can be drawn twice and then appears twice
            // in changed.
            const uint32_t pid = 1 + random() % process_count;
            process_info__snapshot& s = data.map[pid];
            s.cpu_now = double(random() % 10000) / 100.0;
            s.working_set += 4096;
            // Marks only these two field groups as changed for the model.
            s.changed_groups = snapshot_group__cpu_now | snapshot_group__working_set;
            data.changed.push_back(pid);
        }
        state.ResumeTiming();
        model.apply_update(data, false);
        benchmark::DoNotOptimize(model.rowCount());
    }
    state.SetLabel(state.range(0) != 0 ? "sorted by CPU (re-sorts)" : "sorted by Executable");
}
BENCHMARK(BM_ProcessList_DifferenceUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One pass at 1200 × 400 with 64 CPUs and full histories: a scrolling frame
// (the usual one per sample), or a full rebuild.
void BM_CpuGraph_Frame(benchmark::State& state)
{
    bench_client_config temp("client", false);
    QUM__client_config& config = *temp.config;
    config.graph__checkbox_show_titles.set(true);
    config.graph__checkbox_bottom_timestamps.set(true);
    config.graph__checkbox_show_key.set(true);
    config.graph__checkbox_show_MEM_instantaneous.set(true);
    config.graph__checkbox_show_CPU_instantaneous.set(true);
    config.graph__checkbox_plot_mem.set(true);
    config.graph__checkbox_CPU_average.set(false);
    config.graph__vertical_pixels__plot_spacing.set(1);
    client__cpu_graph__Impl graph(config, QApplication::font());
    std::mt19937 random(7);
    std::vector<double> loads(64);
    auto next_sample = [&] {
        for (double& v : loads)
            v = double(random() % 10000) / 100.0;
        // 16 GiB total memory, with 0 to 15 GiB in use.
        graph.add_sample(loads, uint64_t(16) << 30, uint64_t(random() % 16) << 30);
    };
    // Fills the history to capacity so every timed frame plots full histories.
    for (size_t i = 0; i < cpu_graph__history_capacity; ++i)
        next_sample();
    // Drawn twice at the timed size before the loop, so timing starts from a graph already drawn
    // at 1200 × 400.
    graph.draw(1200, 400);
    graph.draw(1200, 400);
    const bool full = state.range(0) != 0;
    for (auto _ : state) {
        next_sample();
        if (full)
            graph.dirty = true;
        graph.draw(1200, 400);
        // Reading the canvas keeps the draw from being optimised away.
        benchmark::DoNotOptimize(graph.canvas().constBits());
    }
    state.SetLabel(full ? "full rebuild" : "scroll");
}
BENCHMARK(BM_CpuGraph_Frame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return qt_benchmark_main(argc, argv);
}
