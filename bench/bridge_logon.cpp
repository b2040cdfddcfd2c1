// How soon the session bridge runs after a console logon, and what the bridge
// launcher costs while nobody is at the console. The logon comes at a random
// moment after the launcher has found nobody (as a user's would); each run
// starts a supervision with the real bridge program.
//   BM_logon_to_bridge/1   logind announces the logon (the server's way)
//   BM_logon_to_bridge/0   nothing announces it (a machine without logind):
//                          the launcher finds it at its next look
//   time                   from the logon to the bridge started, on average
//   slowest_ms             the longest of the runs (target: under 250 ms)
//   launch_ms              from the logon to the launcher starting the bridge
//                          (the rest is the start of the process itself)
//   looks_per_s            console look-ups per second while nobody was there
#include "foundation/encoding.h"
#include "protocol/shared_blocks.h"
#include "server/helper_supervision.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace
{

using clock_type = std::chrono::steady_clock;

void BM_logon_to_bridge(benchmark::State& state)
{
    const bool announced = state.range(0) != 0;
    const std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / ("qum_bench_logon_" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const int logind = eventfd(0, EFD_CLOEXEC);
    std::mt19937 random(12345);
    double looks_per_s_sum = 0;
    double slowest_s = 0;
    double launch_s_sum = 0;
    for (auto _ : state) {
        auto looks = std::make_shared<std::atomic<int>>(0);
        auto logged_on = std::make_shared<std::atomic<bool>>(false);
        helper_supervision__config config;
        config.program_folder = ss_utf8_to_wide(QUM_BIN_DIR "/");
        config.console_session = [looks, logged_on, runtime](console_session& s) {
            ++*looks;
            if (!*logged_on)
                return ENOENT;
            const int rc = console_session__describe_user(getuid(), s);
            s.runtime_dir = runtime.string();
            return rc;
        };
        if (announced)
            config.console_watch = [logind](console_session_watch& w) { return w.listen_to(logind); };
        else
            config.console_watch = [](console_session_watch&) { return ENOENT; };
        auto supervision = std::make_unique<helper_supervision>(nullptr, config);
        while (looks->load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto nobody_since = clock_type::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 1000));
        const int idle_looks = looks->load();
        const auto logon = clock_type::now();
        looks_per_s_sum += (idle_looks - 1) / std::chrono::duration<double>(logon - nobody_since).count();
        *logged_on = true;
        if (announced) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(logind, &one, sizeof one);
        }
        while (supervision->launch_count(helper_kind::bridge) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        launch_s_sum += std::chrono::duration<double>(clock_type::now() - logon).count();
        while (supervision->bridge_pid() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double took_s = std::chrono::duration<double>(clock_type::now() - logon).count();
        state.SetIterationTime(took_s);
        slowest_s = std::max(slowest_s, took_s);
        supervision.reset();
    }
    state.counters["looks_per_s"] = looks_per_s_sum / double(state.iterations());
    state.counters["slowest_ms"] = slowest_s * 1000;
    state.counters["launch_ms"] = launch_s_sum * 1000 / double(state.iterations());
    ::close(logind);
    std::filesystem::remove_all(runtime);
}
BENCHMARK(BM_logon_to_bridge)->Arg(1)->Arg(0)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
