// The real main window with the Server tab full: 2,000 rows, every other one
// 16,000 characters whose script changes at every character (a server's
// lines quoting process names and command lines can be such), the others
// ordinary. The rows arrive as a server's messages bring them, and then the
// user types a new log font size into File > Settings: the window answers
// throughout, the view takes the new font, and a stop signal meanwhile ends
// the window in order without waiting for the rows to be measured.
#include "tests/client/app/hostile/window_probe.h"
#include "tests/client/app/main_window_fixture.h"
#include "tests/client/widgets/mixed_script_text.h"

#include "client/app/stop_guard.h"
#include "client/settings/settings_dlg.h"
#include "client/settings/settings_dlg__impl.h"
#include "client/settings/settings_host.h"
#include "client/settings/settings_page__impl.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/log_display__impl.h"
#include "platform/stop_signals.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTabBar>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <unistd.h>

namespace
{

constexpr uint64_t resident_bound = uint64_t(1536) << 20;
constexpr int rows = 2000;

// Posted as the keyboard would bring it.
void type_key(QWidget& target, Qt::Key key, const QString& text)
{
    QCoreApplication::postEvent(&target, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
    QCoreApplication::postEvent(&target, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
}

} // namespace

TEST_F(MainWindowFixture, LogFontChangeWithAFullServerTabLeavesTheWindowAnswering)
{
    const int fd = stop_signals__pipe();
    ASSERT_GE(fd, 0);
    while (stop_signals__take(fd) != 0) {
    }
    std::atomic<bool> guard_acted{false};
    client__stop_guard guard(fd, std::chrono::milliseconds(30000), [&](int) { guard_acted = true; });
    QUM__client_instance__Impl& w = build({"QUM_Client"}, L"127.0.0.1:1", &guard);
    // The window goes before the guard it was built with, however the test ends.
    struct window_first {
        std::unique_ptr<QUM__client_instance__Impl>& window;
        ~window_first() { window.reset(); }
    } window_goes_first{window};
    w.main_form().resize(1200, 800);
    client__logger__Impl& pane = w.log_panel().server_pane();
    int64_t longest_wait = 0;
    uint64_t peak = 0;

    // The window's own first layout and paints first.
    pump_until([] { return false; }, 1000);

    // The rows come ten at a time, as messages bring them, the event
    // loop running between.
    uint64_t seed = 88172645463325252ull;
    {
        gui_probe probe;
        for (int stored = 0; stored < rows;) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            for (int i = 0; i < 10; ++i, ++stored)
                w.log_panel().add__server(stored % 2 ? ordinary_line(stored) : mixed_script_line(seed),
                                          false);
        }
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 1000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        longest_wait = probe.longest;
        peak = probe.peak;
    }
    std::cout << "storing: longest wait " << longest_wait << " ms, peak " << (peak >> 20) << " MiB\n";
    EXPECT_LT(longest_wait, 250) << "storing the rows held up the GUI thread";
    EXPECT_LT(peak, resident_bound);
    EXPECT_EQ(pane.count(), uint32_t(rows));

    // File > Settings, the log tab; the size typed over the stored one: "1",
    // then "14", each applied as it is typed.
    w.menu_action("File/Settings")->trigger();
    ASSERT_NE(w.settings().dialog(), nullptr);
    client__settings_dlg__Impl& dlg = w.settings().dialog()->impl();
    dlg.tabs->setCurrentIndex(2);
    ASSERT_FALSE(dlg.log_page->impl().textboxes.empty());
    QLineEdit* size_box = dlg.log_page->impl().textboxes.front().data();
    ASSERT_NE(size_box, nullptr);
    ASSERT_EQ(size_box->text(), QStringLiteral("10"));
    const int line_height_before = pane.impl().line_height();
    size_box->setFocus();
    size_box->selectAll();
    QElapsedTimer since;
    since.start();
    int typed = 0;
    expect_window_answering_for(5000, resident_bound, longest_wait, peak, [&] {
        if (typed == 0 && since.elapsed() >= 500) {
            type_key(*size_box, Qt::Key_1, QStringLiteral("1"));
            ++typed;
        } else if (typed == 1 && since.elapsed() >= 1500) {
            type_key(*size_box, Qt::Key_4, QStringLiteral("4"));
            ++typed;
        }
    });
    std::cout << "font change: longest wait " << longest_wait << " ms, peak " << (peak >> 20) << " MiB\n";
    EXPECT_EQ(size_box->text(), QStringLiteral("14"));
    EXPECT_EQ(pane.impl().font().pointSize(), 14);
    EXPECT_GT(pane.impl().line_height(), line_height_before);

    // A stop while rows still wait to be measured (the mixed rows take
    // seconds): the window ends in order, the guard has nothing to do.
    EXPECT_TRUE(pane.impl().measuring());
    QTimer::singleShot(0, [] { kill(getpid(), SIGTERM); });
    QElapsedTimer stopping;
    stopping.start();
    EXPECT_EQ(w.run(), 0);
    EXPECT_TRUE(w.finished());
    EXPECT_LT(stopping.elapsed(), 10000) << "the stop waited for the measuring";
    EXPECT_FALSE(guard_acted.load());
}
