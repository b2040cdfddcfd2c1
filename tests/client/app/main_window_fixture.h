/*
 * Builds the real main window for tests in a fresh temporary folder per fixture, with the tray
 * replaced by a recording fake, the splash and URL opening replaced by counters, and autostart and
 * the lock icons placed in that folder. The constructor prepares the folder and icons; build then
 * creates the window with this run's arguments, server, stop guard and tray availability. The
 * destructor destroys the window before removing the folder it used.
 */
#pragma once
// A main window built in a private folder with a tray the test watches.
#include "client/app/autostart.h"
#include "client/app/embedded_images.h"
#include "client/app/log_panel.h"
#include "client/app/main_window.h"
#include "client/app/tray_icon.h"
#include "foundation/encoding.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <filesystem>
#include <functional>
#include <memory>

#include <unistd.h>

// Records what the window asks of the tray: icon paths in order, the last tooltip and whether it
// was shown; has_tray decides available().
struct fake_tray : client__tray {
    bool available() const override { return has_tray; }
    void set_icon_file(const QString& path) override { icons.push_back(path); }
    void set_tooltip(const QString& text) override { tooltip = text; }
    void show() override { shown = true; }
    bool has_tray = true;
    bool shown = false;
    std::vector<QString> icons;
    QString tooltip;
};

// Pumps events until done() holds; false after a generous deadline.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 15000)
{
    QElapsedTimer clock;
    clock.start();
    // done is checked before each turn, so a condition already true returns true at once; one that
    // never holds runs the loop for timeout_ms and returns false.
    while (!done()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct MainWindowFixture : ::testing::Test {
    MainWindowFixture()
    {
        // The static counter and the pid give each fixture in the process its own folder, such as
        // suffix 4242_0 then 4242_1; remove_all clears whatever an earlier run left under that
        // name.
        static int n = 0;
        folder = std::filesystem::temp_directory_path() /
                 ("qum_main_window_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "client");
        autostart =
            std::make_unique<__AutoStart>(L"/opt/qum/lib/qum/QUM_Client", (folder / "autostart").wstring());
        icon_main = folder / "QUM_MAIN.ico";
        icon_blocked = folder / "QUM_BLOCKED.ico";
        // Both icon files exist before any window is built, so options can name them.
        QUM__client_instance__Impl::write_lock_icon(icon_main.wstring(), resource__tray_icon_main(),
                                                    resource__tray_icon_main__size());
        QUM__client_instance__Impl::write_lock_icon(icon_blocked.wstring(), resource__tray_icon_blocked(),
                                                    resource__tray_icon_blocked__size());
    }
    ~MainWindowFixture() override
    {
        // The window goes before the folder it reads and writes is removed.
        window.reset();
        std::filesystem::remove_all(folder);
    }

    // server: this run's address; empty keeps the stored one.
    QUM__client_instance__Impl& build(std::vector<std::string> args = {"QUM_Client"},
                                      std::wstring server = L"", client__stop_guard* stop_guard = nullptr,
                                      bool has_tray = true)
    {
        client__window_options options;
        options.args = std::move(args);
        options.config_folder = (folder / "client").wstring() + L"/";
        options.icon_main = QString::fromStdString(icon_main.string());
        options.icon_blocked = QString::fromStdString(icon_blocked.string());
        auto t = std::make_unique<fake_tray>();
        t->has_tray = has_tray;
        // Ownership moves into the options; tray keeps only a raw pointer, valid while the window
        // lives.
        tray = t.get();
        options.tray = std::move(t);
        options.server = server;
        options.passphrase = passphrase;
        options.stop_guard = stop_guard;
        // Never the real splash: a count of the runs the configuration asked for.
        options.splash = [this] { ++splash_runs; };
        options.autostart = autostart.get();
        options.open_url = [this](const QUrl& url) {
            opened_urls.push_back(url);
            return true;
        };
        options.program_file = (folder / "lib" / "qum" / "QUM_Client").string();
        window = std::make_unique<QUM__client_instance__Impl>(application, std::move(options));
        return *window;
    }

    std::wstring client_log() const { return window->log_panel().client_pane().get_text(); }

    // This run's passphrase; empty: the stored one.
    std::wstring passphrase;
    std::filesystem::path folder;
    std::filesystem::path icon_main;
    std::filesystem::path icon_blocked;
    QUM__client_instance application;
    fake_tray* tray = nullptr;
    int splash_runs = 0;
    std::unique_ptr<__AutoStart> autostart;
    std::vector<QUrl> opened_urls;
    std::unique_ptr<QUM__client_instance__Impl> window;
};
