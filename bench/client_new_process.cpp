// How long a new process takes to reach the screen: the real main window,
// shown, connected to the real server program, with N extra idle children on
// the machine. Each iteration starts /bin/sleep at another moment of the
// server's 250 ms pass period and times it from the start to its row in the
// window's process list; the window's own event loop runs meanwhile, so its
// timers and queued calls bring the row in exactly as in the program.
//   start_to_row_median_ms, start_to_row_max_ms  over the iterations
// Needs QUM_Server and its helper programs built beside this program. Runs on
// $DISPLAY when set, else on the offscreen platform.
#include "bench/bench_children.h"
#include "bench/bench_client_window.h"
#include "platform/process_spawn.h"

#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using bench_window::listening;
using bench_window::run_until_listed;
using bench_window::server_child;
using bench_window::shown_window;
using steady = std::chrono::steady_clock;

constexpr int pass_period_ms = 250;
// The server's first pass over 10,000 processes and the client's first full
// list take a while on a loaded machine.
constexpr int first_list_timeout_ms = 180000;
constexpr int row_timeout_ms = 10000;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_StartToRow(benchmark::State& state)
{
    const fs::path folder = fs::temp_directory_path() / ("qum_bench_new_process_" + std::to_string(getpid()));
    fs::remove_all(folder);
    bench_children extra(state.range(0));
    std::vector<double> latencies;
    {
        server_child server(folder / "server");
        if (server.pid <= 0 || !listening(server.port)) {
            state.SkipWithError("the server did not start (is QUM_Server built?)");
            return;
        }
        shown_window shown(folder, server.port);
        // Ready once the whole table, the last extra child included, is listed.
        const int last = extra.pids.empty() ? int(server.pid) : extra.pids.back();
        if (!run_until_listed(shown.model(), last, first_list_timeout_ms)) {
            state.SkipWithError("the client did not list the machine's processes");
            return;
        }
        int iteration = 0;
        for (auto _ : state) {
            // Golden-ratio steps spread the starts evenly over the period.
            const double phase = std::fmod(0.618034 * ++iteration, 1.0);
            int pid = 0;
            steady::time_point started;
            const bool listed =
                run_until_listed(shown.model(), pid, int(phase * pass_period_ms) + row_timeout_ms, [&] {
                    // Starts only after its share of the period, inside the loop.
                    QTimer::singleShot(int(phase * pass_period_ms), [&] {
                        started = steady::now();
                        process_spawn__start("/bin/sleep", {"sleep", "600"}, pid);
                    });
                });
            const double ms = std::chrono::duration<double, std::milli>(steady::now() - started).count();
            if (pid > 0) {
                process_spawn__kill(pid);
                int code = 0;
                process_spawn__wait(pid, 5000, code);
            }
            if (!listed) {
                state.SkipWithError("a new process was not listed within 10 s");
                break;
            }
            latencies.push_back(ms);
            state.SetIterationTime(ms / 1000.0);
        }
    }
    fs::remove_all(folder);
    state.counters["start_to_row_median_ms"] = median(latencies);
    state.counters["start_to_row_max_ms"] =
        latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
}
BENCHMARK(BM_StartToRow)->Arg(0)->Arg(10000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return bench_window::run_benchmarks(argc, argv);
}
