// How long a new process takes to reach the screen: the real main window,
// shown, connected to the real server program, with N extra idle children on
// the machine. Each iteration starts /bin/sleep at another moment of the
// server's 250 ms pass period and times it from the start to its row in the
// window's process list; the window's own event loop runs meanwhile, so its
// timers and queued calls bring the row in exactly as in the program.
//   start_to_row_median_ms, start_to_row_max_ms  over the iterations
// Needs QUM_Server and its helper programs built beside this program. Runs on
// $DISPLAY when set, else on the offscreen platform.
#include "../tests/server/server_process.h"
#include "bench/bench_children.h"
#include "client/app/autostart.h"
#include "client/app/embedded_images.h"
#include "client/app/main_window.h"
#include "client/app/tray_icon.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"
#include "platform/process_spawn.h"

#include <QApplication>
#include <QEventLoop>
#include <QStyleFactory>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

constexpr int pass_period_ms = 250;
// The server's first pass over 10,000 processes and the client's first full
// list take a while on a loaded machine.
constexpr int first_list_timeout_ms = 180000;
constexpr int row_timeout_ms = 10000;

// A desktop without a tray would minimise the window instead of hiding it.
struct no_tray : client__tray {
    bool available() const override { return true; }
    void set_icon_file(const QString&) override {}
    void set_tooltip(const QString&) override {}
    void show() override {}
};

bool listening(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// The real server on a free loopback port, every file of it in the folder,
// with the shipped passphrase.
struct server_child {
    pid_t pid = -1;
    uint16_t port = free_port();
    explicit server_child(const fs::path& folder)
    {
        fs::create_directories(folder / "runtime");
        fs::permissions(folder / "runtime", fs::perms::owner_all);
        pid = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"},
                    {"XDG_DOCUMENTS_DIR=" + folder.string(), "HOME=" + folder.string(),
                     "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
                     "QUM_SERVER_PORT=" + std::to_string(port), "PATH=/usr/bin:/bin"},
                    (folder / "server.out").string());
        for (int i = 0; pid > 0 && i < 400 && !listening(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // SIGTERM lets it stop its helper programs.
    ~server_child()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
};

// The main window as the program builds it, with its configuration in the
// folder, a tray that is no desktop's and no splash.
struct shown_window {
    fs::path folder;
    QUM__client_instance application;
    std::unique_ptr<__AutoStart> autostart;
    std::unique_ptr<QUM__client_instance__Impl> window;

    shown_window(const fs::path& where, uint16_t port) : folder(where)
    {
        fs::create_directories(folder / "client");
        autostart =
            std::make_unique<__AutoStart>(L"/nonexistent/QUM_Client", (folder / "autostart").wstring());
        const fs::path main_icon = folder / "QUM_MAIN.ico", blocked_icon = folder / "QUM_BLOCKED.ico";
        QUM__client_instance__Impl::write_lock_icon(main_icon.wstring(), resource__tray_icon_main(),
                                                    resource__tray_icon_main__size());
        QUM__client_instance__Impl::write_lock_icon(blocked_icon.wstring(), resource__tray_icon_blocked(),
                                                    resource__tray_icon_blocked__size());
        client__window_options options;
        options.args = {"QUM_Client"};
        options.config_folder = (folder / "client").wstring() + L"/";
        options.icon_main = QString::fromStdString(main_icon.string());
        options.icon_blocked = QString::fromStdString(blocked_icon.string());
        options.tray = std::make_unique<no_tray>();
        options.server = L"127.0.0.1:" + std::to_wstring(port);
        options.splash = [] {};
        options.autostart = autostart.get();
        options.open_url = [](const QUrl&) { return true; };
        options.program_file = (folder / "QUM_Client").string();
        window = std::make_unique<QUM__client_instance__Impl>(application, std::move(options));
    }

    client__process_list__model& model() const { return window->processes().model_of_list(); }
};

// Runs the event loop until the pid has a row (true) or the time is up. The
// model is looked at only when rows arrive, so waiting adds no latency and
// no work; start, when given, runs first from inside the loop.
bool run_until_listed(const client__process_list__model& model, const int& pid, int timeout_ms,
                      const std::function<void()>& start = {})
{
    QEventLoop loop;
    bool listed = false;
    auto check = [&] {
        if (pid > 0 && model.row_of(uint32_t(pid))) {
            listed = true;
            loop.quit();
        }
    };
    QList<QMetaObject::Connection> hooks{QObject::connect(&model, &QAbstractItemModel::rowsInserted, check),
                                         QObject::connect(&model, &QAbstractItemModel::modelReset, check),
                                         QObject::connect(&model, &QAbstractItemModel::layoutChanged, check)};
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    QTimer::singleShot(0, &loop, [&] {
        if (start)
            start();
        check();
    });
    loop.exec();
    for (const auto& hook : hooks)
        QObject::disconnect(hook);
    return listed;
}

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
    if (!std::getenv("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // As the client program sets itself up.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_CTYPE, "C.UTF-8");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
