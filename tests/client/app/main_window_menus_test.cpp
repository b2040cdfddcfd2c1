// The main window's menus, each command triggered as the menu bar would.
#include "client/app/about_page.h"
#include "client/app/autostart.h"
#include "client/app/connect_dialog.h"
#include "client/app/log_panel.h"
#include "client/net/network_client.h"
#include "client/editors/connection_viewer.h"
#include "client/editors/connection_viewer__impl.h"
#include "client/config/client_config.h"
#include "client/settings/settings_host.h"
#include "client/widgets/prompt.h"
#include "tests/client/app/main_window_fixture.h"
#include "tests/client/net/silent_listener.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <fstream>

namespace
{

// Every reading of this clock is 100 ms later than the one before.
int64_t fast_clock()
{
    static int64_t now = 0;
    return now += 100'000'000;
}

QStringList entries_of(QMenu* menu)
{
    QStringList out;
    for (QAction* action : menu->actions())
        out << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return out;
}

TEST_F(MainWindowFixture, MenusInOrder)
{
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:1");
    const struct {
        QString title;
        QStringList entries;
    } menus[] = {
        {"File", {"Site Manager", "Connect", "-", "Settings", "-", "Close"}},
        {"Rules", {"Top-Down", "Parallel", "Firewall", "-", "Server Connections (view)"}},
        {"Export", {"Log"}},
        {"Startup", {"Start at Login"}},
        {"List", {"Auto-Fit"}},
        {"Help", {"About", "-", "Online Documentation", "Kelvox Forum Discussion"}},
    };
    const QList<QAction*> bar = w.menu_bar().actions();
    ASSERT_EQ(bar.size(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(bar[i]->text(), menus[i].title);
        ASSERT_TRUE(bar[i]->menu());
        EXPECT_EQ(entries_of(bar[i]->menu()), menus[i].entries) << menus[i].title.toStdString();
    }
    QAction* log = w.menu_action("Export/Log");
    ASSERT_TRUE(log && log->menu());
    EXPECT_EQ(entries_of(log->menu()), QStringList({"Server", "Client"}));
    log->trigger(); // only a submenu: nothing happens
    EXPECT_TRUE(w.menu_action("Startup/Start at Login")->isCheckable());
}

// File > Close answered "No" keeps the client; the other File and Rules
// entries reach the site manager and the settings dialog's tabs.
TEST_F(MainWindowFixture, FileAndRulesCommands)
{
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:1");
    const nana_choice__hook before = nana_choice__set_hook([](nana_FaderForm& form) {
        for (QPushButton* b : form.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("No"))
                b->click();
    });
    w.menu_action("File/Close")->trigger();
    nana_choice__set_hook(before);
    EXPECT_FALSE(w.exit_requested());
    EXPECT_TRUE(w.main_form().isVisible());
    w.OnTimer__tick();
    EXPECT_FALSE(w.finished());

    // Without an open settings dialog the Blacklist action is refused;
    // File > Settings opens the dialog, and the action reaches its firewall list.
    EXPECT_EQ(w.add_blacklist_rules({L"10.0.0.1"}), L"Settings panel must be opened first.");
    w.menu_action("File/Settings")->trigger();
    ASSERT_NE(w.settings().dialog(), nullptr);
    EXPECT_EQ(w.add_blacklist_rules({L"10.0.0.1"}), L"");
    EXPECT_EQ(w.add_blacklist_rules({L"10.0.0.1"}),
              L"\"BLOCK\" rules are already defined in the editor for all selected addresses.");
    const client__settings_dlg* open = w.settings().dialog();
    w.menu_action("Rules/Parallel")->trigger(); // the open dialog switches: no second one
    EXPECT_EQ(w.settings().dialog(), open);

    int site_manager_runs = 0, opens = 0;
    std::vector<std::pair<uint32_t, bool>> tabs;
    w.site_manager__show = [&] { ++site_manager_runs; };
    w.open_settings = [&] { ++opens; };
    w.settings__show_tab = [&](uint32_t tab, bool focus) { tabs.emplace_back(tab, focus); };
    w.menu_action("File/Site Manager")->trigger();
    EXPECT_EQ(site_manager_runs, 1);
    for (const char* path : {"File/Settings", "Rules/Top-Down", "Rules/Parallel", "Rules/Firewall"})
        w.menu_action(path)->trigger();
    EXPECT_EQ(opens, 4);
    const std::vector<std::pair<uint32_t, bool>> expected{{0, true}, {6, true}, {5, true}, {4, true}};
    EXPECT_EQ(tabs, expected);

    // The connection viewer fades in; the about page and Auto-Fit need no server.
    w.menu_action("Rules/Server Connections (view)")->trigger();
    EXPECT_TRUE(w.connections().impl().isVisible());
    w.menu_action("List/Auto-Fit")->trigger();
}

// File > Connect with an address that never answers: the address is stored,
// the connection starts, and the window's timers keep firing meanwhile.
TEST_F(MainWindowFixture, ConnectToASilentAddressKeepsTheLoopRunning)
{
    silent_listener silent;
    ASSERT_NE(silent.port, 0);
    const std::wstring address = silent.address();
    {
        QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:1");
        QElapsedTimer since_confirm;
        qint64 first_tick_ms = -1;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (first_tick_ms < 0 && since_confirm.isValid())
                first_tick_ms = since_confirm.elapsed();
        });
        ticker.start();
        const client__connect_dialog__hook before =
            client__connect_dialog__set_hook([&](client__connect_dialog& d) {
                d.set_clock(fast_clock);
                d.address_field().setText(QString::fromStdWString(address));
                d.passphrase_field().setText(QStringLiteral("whatever"));
                since_confirm.start();
                d.confirm_button().click();
            });
        w.menu_action("File/Connect")->trigger();
        client__connect_dialog__set_hook(before);
        EXPECT_EQ(std::wstring(w.config().dst_address.value), address);
        ASSERT_TRUE(pump_until([&] { return first_tick_ms >= 0; }, 5000));
        // Held by the connect, the loop would tick only after the 5 s time-out.
        EXPECT_LT(first_tick_ms, 2500);
        EXPECT_NE(client_log().find(L"Initiating connection to [" + address + L"]"), std::wstring::npos);
        EXPECT_TRUE(pump_until(
            [&] { return std::wstring(w.network().status().peek()).find(address) != std::wstring::npos; }));
        window.reset();
    }
}

// Help > About centres the page over the main form; its close box hides it,
// and the next Help > About shows the same page again.
TEST_F(MainWindowFixture, AboutShowsTheSamePageEveryTime)
{
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:1");
    AboutPage__Impl* page = &w.about();
    page->set_clock(fast_clock);
    EXPECT_FALSE(page->isVisible());
    w.menu_action("Help/About")->trigger();
    ASSERT_TRUE(pump_until([&] { return page->isVisible() && !page->is_fading(); }));
    const QPoint centre = w.main_form().mapToGlobal(w.main_form().rect().center());
    EXPECT_LE((page->geometry().center() - centre).manhattanLength(), 2);

    EXPECT_FALSE(page->close());
    ASSERT_TRUE(pump_until([&] { return !page->isVisible(); }));
    w.menu_action("Help/About")->trigger();
    ASSERT_TRUE(pump_until([&] { return page->isVisible(); }));
    EXPECT_EQ(&w.about(), page);
}

// Start at Login adds and removes the entry; the check follows what is
// really there, also when the entry cannot be written.
TEST_F(MainWindowFixture, StartWithWindowsFollowsTheEntry)
{
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:1");
    QAction* item = w.menu_action("Startup/Start at Login");
    const std::filesystem::path entry = folder / "autostart" / "QUM_Client_AutoStart.desktop";
    EXPECT_FALSE(item->isChecked());
    item->trigger();
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(item->isChecked());
    item->trigger();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(item->isChecked());

    std::filesystem::remove_all(folder / "autostart");
    std::ofstream(folder / "autostart") << "in the way";
    item->trigger();
    EXPECT_FALSE(item->isChecked());
    EXPECT_NE(client_log().find(L"Failed to write autostart entry to"), std::wstring::npos);
}

// The two help pages log their line and open the installed documentation,
// or nothing when it is not installed.
TEST_F(MainWindowFixture, HelpPagesOpenTheInstalledDocumentation)
{
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:1");
    w.menu_action("Help/Online Documentation")->trigger();
    EXPECT_TRUE(opened_urls.empty());
    EXPECT_NE(
        client_log().find(L"QUM__client_instance__Impl::QUM__client_instance__Impl(...) --> Opening Online "
                          L"Documentation"),
        std::wstring::npos)
        << ss_wide_to_utf8(client_log());

    std::filesystem::create_directories(folder / "share/doc/qum");
    std::ofstream(folder / "share/doc/qum/README.md") << "# QUM\n";
    w.menu_action("Help/Kelvox Forum Discussion")->trigger();
    EXPECT_NE(client_log().find(L"Opening Kelvox Discussion"), std::wstring::npos);
    ASSERT_EQ(opened_urls.size(), 1u);
    EXPECT_EQ(opened_urls[0].toLocalFile().toStdString(), (folder / "share/doc/qum/README.md").string());
}

// Export > Log > Client writes the Client tab to the chosen file.
TEST_F(MainWindowFixture, ExportLogClient)
{
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:1");
    const std::filesystem::path target = folder / "client_log.txt";
    const client_logger__file_chooser before = client_logger__set_file_chooser([&](QWidget*, const QString&) {
        return std::optional<QString>(QString::fromStdString(target.string()));
    });
    w.menu_action("Export/Log/Client")->trigger();
    client_logger__set_file_chooser(before);
    ASSERT_TRUE(std::filesystem::exists(target));
    std::ifstream in(target, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Client INIT"), std::string::npos);
}

// The splash runs while the window is built when the configuration asks for
// it, and not otherwise.
TEST_F(MainWindowFixture, SplashFollowsTheSetting)
{
    build({"QUM_Client"}, L"127.0.0.1:1");
    EXPECT_EQ(splash_runs, 1); // on by default
    window->config().misc__show_splash.set(false);
    window.reset(); // saves the change
    build({"QUM_Client"}, L"127.0.0.1:1");
    EXPECT_EQ(splash_runs, 1);
}

} // namespace
