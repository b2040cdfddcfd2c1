// What the shown main window costs while nothing happens but the server's
// four updates a second: the real window, shown, connected to the real server
// program, with N extra idle children on the machine. Once the whole list is
// in and the window has settled, the window's event loop runs for a while
// and both programs are measured over it, every thread of each:
//   client_wakeups_per_s, server_wakeups_per_s   context switches a second
//   client_cpu_percent, server_cpu_percent       time on a processor, % of one core
// Each update needs a receive, a decode and one repaint of what changed
// (with the traffic indicator's flash, a second short one): about a dozen
// wake-ups a second of the window. Needs QUM_Server and its helper programs
// built beside this program. Runs on $DISPLAY when set, else on the
// offscreen platform; keep the machine otherwise quiet.
#include "bench/bench_children.h"
#include "bench/bench_client_window.h"

#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr int first_list_timeout_ms = 180000;
constexpr int settle_ms = 5000;
constexpr int measure_ms = 20000;

struct usage {
    uint64_t switches = 0;
    uint64_t cpu_ns = 0;
};

// This program, all its threads, those ended too.
usage own_usage()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto ns = [](const timeval& t) {
        return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_usec) * 1000u;
    };
    return {uint64_t(r.ru_nvcsw + r.ru_nivcsw), ns(r.ru_utime) + ns(r.ru_stime)};
}

// Another program, its threads alive now, from what the scheduler counts.
usage usage_of(int pid)
{
    usage u;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return u;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + e->d_name;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                u.switches += std::stoull(line.substr(line.find(':') + 1));
        std::ifstream schedstat(task + "/schedstat");
        uint64_t ns = 0;
        if (schedstat >> ns)
            u.cpu_ns += ns;
    }
    closedir(dir);
    return u;
}

void run_loop_for(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void BM_IdleWindow(benchmark::State& state)
{
    const fs::path folder = fs::temp_directory_path() / ("qum_bench_idle_window_" + std::to_string(getpid()));
    fs::remove_all(folder);
    bench_children extra(state.range(0));
    {
        bench_window::server_child server(folder / "server");
        if (server.pid <= 0 || !bench_window::listening(server.port)) {
            state.SkipWithError("the server did not start (is QUM_Server built?)");
            return;
        }
        bench_window::shown_window shown(folder, server.port);
        const int last = extra.pids.empty() ? int(server.pid) : extra.pids.back();
        if (!bench_window::run_until_listed(shown.model(), last, first_list_timeout_ms)) {
            state.SkipWithError("the client did not list the machine's processes");
            return;
        }
        run_loop_for(settle_ms);
        for (auto _ : state) {
            const usage client_before = own_usage(), server_before = usage_of(server.pid);
            const auto started = steady::now();
            run_loop_for(measure_ms);
            const double s = std::chrono::duration<double>(steady::now() - started).count();
            const usage client_after = own_usage(), server_after = usage_of(server.pid);
            state.SetIterationTime(s);
            state.counters["client_wakeups_per_s"] =
                double(client_after.switches - client_before.switches) / s;
            state.counters["client_cpu_percent"] =
                double(client_after.cpu_ns - client_before.cpu_ns) / 1e7 / s;
            state.counters["server_wakeups_per_s"] =
                double(server_after.switches - server_before.switches) / s;
            state.counters["server_cpu_percent"] =
                double(server_after.cpu_ns - server_before.cpu_ns) / 1e7 / s;
        }
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_IdleWindow)->Arg(0)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    return bench_window::run_benchmarks(argc, argv);
}
