#pragma once
// The real main window, shown, connected to the real server program: what the
// benchmarks that run the whole client share.
#include "../tests/server/server_process.h"
#include "client/app/autostart.h"
#include "client/app/embedded_images.h"
#include "client/app/main_window.h"
#include "client/app/toolkit_setup.h"
#include "client/app/tray_icon.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

namespace bench_window
{

namespace fs = std::filesystem;

// A desktop without a tray would minimise the window instead of hiding it.
struct no_tray : client__tray {
    bool available() const override { return true; }
    void set_icon_file(const QString&) override {}
    void set_tooltip(const QString&) override {}
    void show() override {}
};

inline bool listening(uint16_t port)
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
inline bool run_until_listed(const client__process_list__model& model, const int& pid, int timeout_ms,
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

// The benchmarks' program, with the toolkit set up as the client program sets
// it up: on $DISPLAY when set, else on the offscreen platform.
inline int run_benchmarks(int argc, char** argv)
{
    if (!std::getenv("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    client__toolkit_setup toolkit;
    QApplication app(argc, argv);
    toolkit.application_made();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench_window
