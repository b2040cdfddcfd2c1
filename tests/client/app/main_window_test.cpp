#include "tests/client/app/main_window_fixture.h"

#include "client/app/statusbar.h"
#include "client/app/stop_guard.h"
#include "client/config/client_config.h"
#include "client/net/network_client.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/prompt.h"
#include "client/widgets/simple_blitter.h"
#include "client/widgets/splitter_container.h"
#include "platform/stop_signals.h"
#include "tests/support/eventually.h"

#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

TEST(ClientArgs, MinimizedInAnyCaseAtAnyPositionAndNothingElse)
{
    const struct {
        std::vector<std::string> args;
        bool minimized;
    } cases[] = {
        {{"QUM_Client"}, false},
        {{"QUM_Client", "minimized"}, true},
        {{"QUM_Client", "MINIMIZED"}, true},
        {{"QUM_Client", "x", "MiNiMiZeD", "y"}, true},
        {{"minimized"}, true},
        {{"QUM_Client", "minimize"}, false},
        {{"QUM_Client", "minimizedd"}, false},
        {{"QUM_Client", "/minimized"}, false},
        {{"QUM_Client", "-minimized"}, false},
        {{"QUM_Client", "minimi\xc5\xbe"
                        "ed"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(client__args__minimized(c.args), c.minimized);
    }
}

// Menu bar 25 pixels on top, the status bar 55 at the bottom, the three panes
// between them divided at a fifth and three fifths.
TEST_F(MainWindowFixture, LayoutOfMenuContentAndStatusBar)
{
    QUM__client_instance__Impl& w = build();
    nana_FaderForm& form = w.main_form();
    form.resize(800, 500);
    EXPECT_EQ(w.menu_bar().geometry(), QRect(0, 0, 800, 25));
    EXPECT_EQ(w.content_panel().geometry(), QRect(0, 25, 800, 420));
    EXPECT_EQ(w.statusbar().widget()->geometry(), QRect(0, 445, 800, 55));
    ASSERT_EQ(w.splitter().count(), 2u);
    EXPECT_EQ(w.splitter().splitters()[0]->position(), 84);
    EXPECT_EQ(w.splitter().splitters()[1]->position(), 252);
    EXPECT_EQ(w.graph_pane().geometry(), QRect(0, 0, 800, 77));
    EXPECT_EQ(w.list_pane().geometry().top(), 91);
    EXPECT_EQ(w.log_pane().geometry().bottom(), 419);

    form.resize(800, 1000);
    EXPECT_EQ(w.splitter().splitters()[0]->position(), 184) << "fractions kept on resize";
    EXPECT_EQ(w.statusbar().widget()->geometry(), QRect(0, 945, 800, 55));

    EXPECT_EQ(form.minimumSize(), QSize(300, 100));
    // Below the status bar's height: it moves to the top, the content goes to 0.
    form.setMinimumSize(0, 0);
    form.resize(300, 40);
    EXPECT_EQ(w.statusbar().widget()->geometry(), QRect(0, 0, 300, 55));
    EXPECT_EQ(w.content_panel().geometry().height(), 0);
}

TEST_F(MainWindowFixture, TitleTrayAndFirstStateWithoutData)
{
    {
        QUM__client_config config(true, (folder / "client").wstring() + L"/");
        config.dst_address.set(L"127.0.0.1:1");
        CStdStr<wchar_t> message;
        ASSERT_TRUE(config.commit(&message));
    }
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"");
    EXPECT_EQ(w.main_form().windowTitle(), "QUM - Linux client, v1.0.9 *BETA*");
    EXPECT_EQ(tray->tooltip, w.main_form().windowTitle());
    EXPECT_TRUE(tray->shown);
    ASSERT_FALSE(tray->icons.empty());
    EXPECT_EQ(tray->icons.back(), QString::fromStdString(icon_main.string()));
    EXPECT_TRUE(w.main_form().isVisible());
    EXPECT_EQ(QUM__client_instance::current()->impl(), &w);
    EXPECT_EQ(application.impl(), &w);

    w.OnTimer__tick();
    EXPECT_EQ(w.statusbar().processes_total().get_text(), "Processes: 0");
    EXPECT_EQ(w.statusbar().threads_total().get_text(), "Threads: 0");
    EXPECT_EQ(w.statusbar().handles_total().get_text(), "Handles: 0");
    EXPECT_EQ(w.process_data_state(), 0u);
    EXPECT_TRUE(pump_until([&] { return client_log().find(L"Client INIT") != std::wstring::npos; }));
    EXPECT_NE(client_log().find(L"Initiating connection to [127.0.0.1:1]"), std::wstring::npos);
    // The status thread shows the connection's status.
    EXPECT_TRUE(pump_until([&] { return w.statusbar().status_line().get_text().rfind("Status: ", 0) == 0; }));

    window.reset();
    EXPECT_EQ(QUM__client_instance::current(), nullptr);
    EXPECT_FALSE(application.is_valid());
}

TEST_F(MainWindowFixture, MinimizedStartsInTheTrayOrMinimisedWithoutOne)
{
    {
        QUM__client_instance__Impl& w = build({"QUM_Client", "MiniMized"});
        EXPECT_FALSE(w.main_form().isVisible());
        EXPECT_TRUE(tray->shown);
        // Hidden: the totals are recomputed on the first tick after showing again.
        w.OnTray__click();
        EXPECT_TRUE(pump_until([&] { return w.main_form().isVisible(); }));
    }
    window.reset();
    QUM__client_instance__Impl& w = build({"QUM_Client", "minimized"}, L"127.0.0.1:1", nullptr, false);
    EXPECT_TRUE(w.main_form().isMinimized());
    // The close box cannot hide a window that no tray could bring back.
    w.show_window();
    EXPECT_FALSE(w.main_form().isMinimized());
    w.main_form().close();
    EXPECT_TRUE(w.main_form().isMinimized());
    EXPECT_FALSE(w.exit_requested());
}

TEST_F(MainWindowFixture, CloseBoxHidesToTheTrayAndTrayClicksToggle)
{
    QUM__client_instance__Impl& w = build();
    ASSERT_TRUE(w.main_form().isVisible());
    EXPECT_FALSE(w.main_form().close()) << "the close is cancelled";
    EXPECT_TRUE(pump_until([&] { return !w.main_form().isVisible(); }));
    EXPECT_FALSE(w.exit_requested());
    tray->on_click();
    EXPECT_TRUE(pump_until([&] { return w.main_form().isVisible() && !w.main_form().is_fading(); }));
    tray->on_click();
    EXPECT_TRUE(pump_until([&] { return !w.main_form().isVisible(); }));
    // Once exit is requested clicks do nothing.
    w.request_exit();
    tray->on_click();
    QApplication::processEvents();
    EXPECT_FALSE(w.main_form().isVisible());
}

// A failed save is logged and made again at the next commit tick; after a
// success nothing more is written.
TEST_F(MainWindowFixture, FailedCommitIsRetriedAtTheNextTick)
{
    QUM__client_instance__Impl& w = build();
    w.OnTimer__ConfigFile_commit();
    const fs::path arc = folder / "client" / "client.arc";
    ASSERT_TRUE(fs::exists(arc));
    ASSERT_FALSE(w.config().is_dirty());

    w.config().misc__show_splash.set(!w.config().misc__show_splash.value);
    // A folder in the file's place: the move over it fails.
    fs::remove(arc);
    fs::create_directories(arc / "blocker");
    w.OnTimer__ConfigFile_commit();
    EXPECT_TRUE(
        pump_until([&] { return client_log().find(L"Will try again in a bit...") != std::wstring::npos; }));
    EXPECT_TRUE(w.config().is_dirty());

    fs::remove_all(arc);
    w.OnTimer__ConfigFile_commit();
    EXPECT_TRUE(fs::is_regular_file(arc));
    EXPECT_FALSE(w.config().is_dirty());
    const auto written = fs::last_write_time(arc);
    fs::last_write_time(arc, written - std::chrono::hours(1));
    w.OnTimer__ConfigFile_commit();
    EXPECT_EQ(fs::last_write_time(arc), written - std::chrono::hours(1)) << "no change, no write";
}

// Manual connect empties the stored server at start, so nothing connects, and
// the next commit writes client.arc with the address and passphrase empty.
TEST_F(MainWindowFixture, ManualConnectEmptiesTheStoredServer)
{
    {
        QUM__client_config config(true, (folder / "client").wstring() + L"/");
        config.misc__auto_connect_OnStartup.set(true);
        config.dst_address.set(L"192.0.2.7:1500");
        config.passphrase.set(L"stored secret");
        CStdStr<wchar_t> message;
        ASSERT_TRUE(config.commit(&message));
    }
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"");
    EXPECT_FALSE(w.network().is_running());
    EXPECT_TRUE(
        pump_until([&] { return client_log().find(L"Initiating connection to []") != std::wstring::npos; }));
    EXPECT_TRUE(w.config().is_dirty());
    w.OnTimer__ConfigFile_commit();
    QUM__client_config stored(true, (folder / "client").wstring() + L"/");
    EXPECT_EQ(stored.dst_address.value, L"");
    EXPECT_EQ(stored.passphrase.value, L"");
    EXPECT_TRUE(stored.misc__auto_connect_OnStartup.value);
}

// A listener whose queue is full: connects to it hang until their time-out.
struct black_hole {
    black_hole()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener, 0);
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        for (int& f : fillers) {
            f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
    }
    ~black_hole()
    {
        for (int f : fillers)
            close(f);
        close(listener);
    }
    int listener = -1;
    int fillers[3] = {-1, -1, -1};
    uint16_t port = 0;
};

// Exit requested while a connect attempt waits for its 5 s time-out: the loop
// keeps running and the window ends as soon as the attempt gives up.
TEST_F(MainWindowFixture, ExitDuringAConnectAttemptStaysResponsiveAndEnds)
{
    black_hole hole;
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:" + std::to_wstring(hole.port));
    ASSERT_TRUE(pump_until(
        [&] { return w.statusbar().status_line().get_text().find("connecting") != std::string::npos; }));
    int beats = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] { ++beats; });
    beat.start(20);
    QTimer::singleShot(0, [&] { w.request_exit(); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w.run(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(w.finished());
    EXPECT_FALSE(w.network().is_running());
    EXPECT_FALSE(w.main_form().isVisible());
    EXPECT_GT(beats, 5) << "the loop ran while the attempt was pending";
    EXPECT_LT(took, std::chrono::seconds(CQUM_Client__connect_timeout_s + 5));
}

// SIGTERM reaches the window through the stop guard's thread: a window that
// answers ends in order and saves its change itself; one whose GUI thread is
// stuck in a long call is ended by the guard after the grace period, with the
// change saved from the guard's thread. Either way the change is on disk.
TEST_F(MainWindowFixture, StopSignalEndsInOrderOrAfterTheGraceAndSavesAChangedConfiguration)
{
    const int fd = stop_signals__pipe();
    ASSERT_GE(fd, 0);
    while (stop_signals__take(fd) != 0) {
    }
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "GUI thread stuck" : "GUI thread answering");
        const auto grace = stuck ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000);
        std::atomic<int> left_with{-1};
        std::chrono::steady_clock::time_point left_at;
        // The deadline leaves the guard's save all the time it takes here.
        client__stop_guard guard(
            fd, grace,
            [&](int status) {
                left_at = std::chrono::steady_clock::now();
                left_with = status;
            },
            std::chrono::milliseconds(60000));
        QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:1", &guard);
        w.OnTimer__ConfigFile_commit();
        w.config().graph__key_font_size.set(w.config().graph__key_font_size.value + 3);
        const unsigned wanted = w.config().graph__key_font_size.value;
        if (stuck) {
            // This thread is the GUI thread and takes no events until the guard has acted.
            kill(getpid(), SIGTERM);
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(eventually([&] { return left_with.load() >= 0; }, std::chrono::milliseconds(30000)));
            EXPECT_EQ(left_with.load(), 0);
            EXPECT_GE(left_at - sent, grace);
            EXPECT_FALSE(w.config().is_dirty()) << "saved from the guard's thread";
            QUM__client_config saved(true, (folder / "client").wstring() + L"/");
            EXPECT_EQ(saved.graph__key_font_size.value, wanted);
            // Free again, the GUI thread still ends in order.
        } else {
            QTimer::singleShot(0, [] { kill(getpid(), SIGTERM); });
        }
        EXPECT_EQ(w.run(), 0);
        EXPECT_TRUE(w.finished());
        window.reset();
        EXPECT_TRUE(guard.stop_signalled());
        if (!stuck) {
            EXPECT_EQ(left_with.load(), -1) << "an orderly end leaves the guard nothing to do";
        }
        QUM__client_config saved(true, (folder / "client").wstring() + L"/");
        EXPECT_EQ(saved.graph__key_font_size.value, wanted);
    }
}

// A stop while the exit question is up ends the question unanswered and the loop.
TEST_F(MainWindowFixture, ExitQuestionAndAStopWhileItIsUp)
{
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:1");
    auto answer = [](int index) {
        return nana_choice__set_hook(
            [index](nana_FaderForm& form) { form.findChildren<QPushButton*>().at(index)->click(); });
    };
    nana_choice__hook before = answer(1); // "No"
    w.close_main();
    EXPECT_FALSE(w.exit_requested());
    EXPECT_TRUE(w.main_form().isVisible());

    nana_choice__set_hook([&](nana_FaderForm&) { w.request_exit(); });
    QTimer::singleShot(0, [&] { w.close_main(); });
    EXPECT_EQ(w.run(), 0);
    EXPECT_TRUE(w.finished());

    window.reset();
    answer(0); // "Yes"
    QUM__client_instance__Impl& again = build({"QUM_Client"}, L"127.0.0.1:1");
    again.close_main();
    EXPECT_TRUE(again.exit_requested());
    EXPECT_EQ(again.run(), 0);
    nana_choice__set_hook(before);
}

// A window torn down without its shutdown (as after a failure while it is
// built) stops its connection before the views it reaches go.
TEST_F(MainWindowFixture, TeardownWithALiveConnectionAttempt)
{
    black_hole hole;
    build({"QUM_Client"}, L"127.0.0.1:" + std::to_wstring(hole.port));
    ASSERT_TRUE(pump_until([&] { return window->network().is_running(); }));
    window.reset();
    EXPECT_EQ(QUM__client_instance::current(), nullptr);
}

TEST_F(MainWindowFixture, LockIconsAreWrittenOnlyWhenDifferent)
{
    const fs::path icon = folder / "icon.ico";
    const unsigned char* bytes = resource__tray_icon_main();
    const unsigned size = resource__tray_icon_main__size();
    ASSERT_TRUE(QUM__client_instance__Impl::write_lock_icon(icon.wstring(), bytes, size));
    EXPECT_EQ(fs::file_size(icon), size);
    const auto old = fs::last_write_time(icon) - std::chrono::hours(2);
    fs::last_write_time(icon, old);
    EXPECT_TRUE(QUM__client_instance__Impl::write_lock_icon(icon.wstring(), bytes, size));
    EXPECT_EQ(fs::last_write_time(icon), old) << "same bytes are not rewritten";

    for (const std::string& other :
         {std::string("short"), std::string(reinterpret_cast<const char*>(bytes), size) + "x"}) {
        {
            std::ofstream out(icon, std::ios::binary | std::ios::trunc);
            out << other;
        }
        EXPECT_TRUE(QUM__client_instance__Impl::write_lock_icon(icon.wstring(), bytes, size));
        EXPECT_EQ(fs::file_size(icon), size);
    }
    // A link planted in the icon's place is never written through.
    const fs::path target = folder / "target";
    const fs::path link = folder / "link.ico";
    {
        std::ofstream(target) << "keep";
    }
    fs::create_symlink(target, link);
    EXPECT_FALSE(QUM__client_instance__Impl::write_lock_icon(link.wstring(), bytes, size));
    EXPECT_EQ(fs::file_size(target), 4u);
}

} // namespace
