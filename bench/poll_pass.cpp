// Cost of the poller's steady pass on this machine, with extra idle children
// beside what runs already (and, for the busy mix, children that wake forty
// times a second to work a little; for the starting mix, a child that starts
// that many short-lived programs a second), paced at four passes a second as
// in the server, against `top -b -d 0.25` reading the same machine in the
// same run. heard 1: the kernel's exec announcements are listened to (where
// this program may), each pass taking those that wait; heard 0: each pass
// compares the program file of every process that ran instead, as a server
// without CAP_NET_ADMIN does:
//   cpu_per_process_us      processor time of a pass (every thread of this
//                           program) per listed process
//   top_per_process_us      top's processor time per refresh per process
//   vs_top                  the first over the second
//   pass_ms                 wall time of one pass (it must stay well under 125)
//   held_per_process_B      resident bytes this program gained from building
//                           the poller and its passes, per listed process
// BM_memory_returned: resident size of this program with a fresh poller
// (after six seconds of passes), with 5,000 more processes, and six seconds
// after those have ended.
#include "bench/bench_children.h"
#include "platform/heap.h"
#include "platform/proc_table.h"
#include "platform/process_spawn.h"
#include "server/threaded_sysinfo.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

double process_cpu_s()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double resident_bytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

size_t machine_processes()
{
    return proc_table__list_pids().size();
}

// Processor seconds of one `top -b -d 0.25 -n refreshes` run, from its
// resource use as it is reaped.
double top_run_cpu_s(int refreshes)
{
    const std::string n = std::to_string(refreshes);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execl("/usr/bin/top", "top", "-b", "-d", "0.25", "-n", n.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// top's processor time per refresh per process, without its start and its
// first refresh (which reads what later ones keep): two runs, the difference.
double top_us_per_process(int refreshes, size_t processes)
{
    const double short_run = top_run_cpu_s(2);
    const double long_run = top_run_cpu_s(2 + refreshes);
    if (short_run < 0 || long_run < 0 || processes == 0)
        return -1;
    return (long_run - short_run) / refreshes / double(processes) * 1e6;
}

// Children that wake every 25 ms and work for half a millisecond.
struct busy_children {
    std::vector<pid_t> pids;
    explicit busy_children(int64_t n)
    {
        for (int64_t i = 0; i < n; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                for (;;) {
                    timespec t0{}, t{};
                    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
                    do
                        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
                    while ((t.tv_sec - t0.tv_sec) * 1'000'000'000L + (t.tv_nsec - t0.tv_nsec) < 500'000);
                    timespec rest{0, 25'000'000};
                    ::nanosleep(&rest, nullptr);
                }
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~busy_children()
    {
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : pids)
            ::waitpid(pid, nullptr, 0);
    }
};

// A child that starts /bin/true `per_second` times a second, as a build or a
// shell loop does; each start is a new pid the passes must find.
struct starting_child {
    pid_t pid = -1;
    explicit starting_child(int64_t per_second)
    {
        if (per_second <= 0)
            return;
        pid = ::fork();
        if (pid != 0)
            return;
        const long period_ns = 1'000'000'000L / long(per_second);
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        // Bounded: the benchmark kills it, and it never outlives ten minutes.
        for (long i = 0; i < 600L * per_second; ++i) {
            int child = 0;
            if (process_spawn__start("/bin/true", {"true"}, child) == 0) {
                int code = 0;
                process_spawn__wait(child, 5000, code);
            }
            next.tv_nsec += period_ns;
            while (next.tv_nsec >= 1'000'000'000L) {
                next.tv_nsec -= 1'000'000'000L;
                ++next.tv_sec;
            }
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        ::_exit(0);
    }
    ~starting_child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

threaded_sysinfo__options manual_options(bool hear_execs = true)
{
    threaded_sysinfo__options options;
    options.start_poller = false;
    options.hear_execs = hear_execs;
    options.system.supervise_helpers = false;
    return options;
}

// One pass; the map is held until the next pass's is taken, as the update
// cycle holds the previous one.
struct pass_runner {
    threaded_sysinfo& poller;
    process_map* held = nullptr;
    size_t listed = 0;
    ~pass_runner()
    {
        if (held)
            poller.recycle_process_map(held);
    }
    void operator()()
    {
        poller.run_pass();
        if (process_map* map = poller.take_process_map()) {
            listed = map->size();
            if (held)
                poller.recycle_process_map(held);
            held = map;
        }
    }
};

void BM_poll_pass(benchmark::State& state)
{
    bench_children extra(state.range(0));
    busy_children busy(state.range(1));
    starting_child starting(state.range(2));
    const double rss0 = resident_bytes();
    {
        threaded_sysinfo poller(nullptr, manual_options(state.range(3) != 0));
        pass_runner pass{poller};
        auto t0 = clock_type::now();
        pass(); // opens every process once
        state.counters["first_pass_ms"] =
            std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
        // The first CPU samples and the identity re-reads of young processes.
        for (int i = 0; i < 3; ++i)
            pass();

        double pass_wall_s = 0;
        const double cpu0 = process_cpu_s();
        for (auto _ : state) {
            const auto begin = clock_type::now();
            pass();
            const auto end = clock_type::now();
            pass_wall_s += std::chrono::duration<double>(end - begin).count();
            state.PauseTiming();
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(250));
            state.ResumeTiming();
        }
        const double cpu_per_pass = (process_cpu_s() - cpu0) / double(state.iterations());
        const double n = double(pass.listed);
        state.counters["processes"] = n;
        state.counters["pass_ms"] = pass_wall_s / double(state.iterations()) * 1e3;
        state.counters["cpu_per_process_us"] = n ? cpu_per_pass * 1e6 / n : 0.0;
        state.counters["held_per_process_B"] = n ? (resident_bytes() - rss0) / n : 0.0;
        state.counters["cpu_share_4hz_pct"] = cpu_per_pass * 4.0 * 100.0;
    }
    const double top = top_us_per_process(16, machine_processes());
    state.counters["top_per_process_us"] = top;
    if (top > 0)
        state.counters["vs_top"] = state.counters["cpu_per_process_us"].value / top;
}
BENCHMARK(BM_poll_pass)
    ->ArgNames({"idle", "busy", "starts", "heard"})
    ->Args({0, 0, 0, 1})
    ->Args({0, 0, 100, 1})
    ->Args({2000, 0, 0, 1})
    ->Args({5000, 0, 0, 1})
    ->Args({10000, 0, 0, 1})
    ->Args({10000, 0, 100, 1})
    ->Args({2000, 100, 0, 1})
    ->Args({0, 0, 100, 0})
    ->Args({10000, 0, 0, 0})
    ->Args({10000, 0, 100, 0})
    ->Args({2000, 100, 0, 0})
    ->Iterations(24)
    ->Unit(benchmark::kMillisecond);

void BM_memory_returned(benchmark::State& state)
{
    // What the benchmarks before this one left free in the heap goes first.
    heap__return_free_memory();
    for (auto _ : state) {
        threaded_sysinfo poller(nullptr, manual_options());
        pass_runner pass{poller};
        for (int i = 0; i < 24; ++i)
            pass();
        const double fresh = resident_bytes();
        {
            bench_children extra(state.range(0));
            for (int i = 0; i < 8; ++i)
                pass();
            state.counters["rss_with_MB"] = resident_bytes() / 1e6;
        }
        for (int i = 0; i < 24; ++i)
            pass();
        const double after = resident_bytes();
        state.counters["rss_fresh_MB"] = fresh / 1e6;
        state.counters["rss_after_MB"] = after / 1e6;
        state.counters["after_vs_fresh"] = after / fresh;
    }
}
BENCHMARK(BM_memory_returned)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
