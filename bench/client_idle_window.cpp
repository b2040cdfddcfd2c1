// What the shown main window costs while nothing happens but the server's
// four updates a second: the real window, 1500 × 950, shown, connected to the
// real server program, with N extra idle children on the machine and three
// loops that keep a share of a core busy, a share that changes from one
// update to the next (so the list's CPU figures, bars and lines move as on a
// desktop in use). Once the whole list is in and the window has settled, the
// window's event loop runs for a while and both programs are measured over
// it, every thread of each:
//   client_wakeups_per_s, server_wakeups_per_s   context switches a second
//   client_cpu_percent, server_cpu_percent       time on a processor, % of one core
//   display_bytes_per_s                          bytes the window wrote to its
//                                                X connection (on $DISPLAY only)
// The bytes are counted where the X library hands them to the kernel: this
// program's own writev and sendmsg on the connection's socket (the library
// writes through nothing else), wrapped by definitions in this program that
// take the C library's place. Every pixel a paint changes goes through that
// socket (the client paints without shared memory), so it is also what a
// remote display would carry. Each update needs a receive, a decode and one
// repaint of what changed (with the traffic indicator's flash, a second
// short one): about a dozen wake-ups a second of the window. Needs
// QUM_Server and its helper programs built beside this program. Runs on
// $DISPLAY when set, else on the offscreen platform (no bytes counted);
// keep the machine otherwise quiet.
#include "bench/bench_children.h"
#include "bench/bench_client_window.h"
#include "client/widgets/fader_form.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace
{
// The X connection's socket once known, and what was written to it.
std::atomic<int> display_fd{-1};
std::atomic<uint64_t> display_bytes{0};

void count_written(int fd, ssize_t written)
{
    if (written > 0 && fd == display_fd.load(std::memory_order_relaxed))
        display_bytes.fetch_add(uint64_t(written), std::memory_order_relaxed);
}

template <typename F> F next_definition(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

// The X library's writes, counted on their way to the C library's own.
extern "C" ssize_t writev(int fd, const iovec* iov, int count)
{
    static const auto real = next_definition<ssize_t (*)(int, const iovec*, int)>("writev");
    const ssize_t written = real(fd, iov, count);
    count_written(fd, written);
    return written;
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    static const auto real = next_definition<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    const ssize_t written = real(fd, message, flags);
    count_written(fd, written);
    return written;
}

namespace
{

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr int first_list_timeout_ms = 180000;
constexpr int settle_ms = 5000;
constexpr int measure_ms = 20000;
constexpr int window_width = 1500;
constexpr int window_height = 950;
constexpr int busy_loops = 3;

const char busy_loop_argument[] = "--busy-loop";

// Busy for up to 65 ms, a length that changes every round, then asleep for
// a quarter of a second: about a tenth of a core, never the same two
// updates running. Starts no process: the list's rows stay as they are.
[[noreturn]] void busy_loop()
{
    uint32_t n = 1;
    for (;;) {
        n = (n * 75 + 74) % 65537;
        const auto until = steady::now() + std::chrono::microseconds(n);
        while (steady::now() < until) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// This program again, running the loop.
struct busy_children {
    std::vector<int> pids;
    busy_children()
    {
        for (int i = 0; i < busy_loops; ++i) {
            int pid = 0;
            if (process_spawn__start("/proc/self/exe", {"client_idle_window", busy_loop_argument}, pid) == 0)
                pids.push_back(pid);
        }
    }
    ~busy_children()
    {
        for (int pid : pids) {
            process_spawn__kill(pid);
            int code = 0;
            process_spawn__wait(pid, 5000, code);
        }
    }
};

// The socket of the toolkit's X connection; -1 off X.
int x_connection_socket()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    return connection ? xcb_get_file_descriptor(connection) : -1;
}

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
        busy_children busy;
        bench_window::shown_window shown(folder, server.port);
        shown.window->main_form().resize(window_width, window_height);
        display_fd = x_connection_socket();
        const int last = extra.pids.empty() ? int(server.pid) : extra.pids.back();
        if (!bench_window::run_until_listed(shown.model(), last, first_list_timeout_ms)) {
            state.SkipWithError("the client did not list the machine's processes");
            return;
        }
        run_loop_for(settle_ms);
        for (auto _ : state) {
            const usage client_before = own_usage(), server_before = usage_of(server.pid);
            const uint64_t bytes_before = display_bytes.load();
            const auto started = steady::now();
            run_loop_for(measure_ms);
            const double s = std::chrono::duration<double>(steady::now() - started).count();
            const usage client_after = own_usage(), server_after = usage_of(server.pid);
            if (display_fd >= 0)
                state.counters["display_bytes_per_s"] = double(display_bytes.load() - bytes_before) / s;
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
    if (argc == 2 && std::string(argv[1]) == busy_loop_argument)
        busy_loop();
    return bench_window::run_benchmarks(argc, argv);
}
