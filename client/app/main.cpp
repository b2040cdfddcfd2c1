// QUM_Client: the desktop client.
#include "client/app/client_entry.h"
#include "client/app/stop_guard.h"
#include "platform/stop_signals.h"

#include <QApplication>
#include <QStyleFactory>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    // Caught before anything can prompt, so a stop during start-up is not lost.
    const int stop_fd = stop_signals__pipe();
    // A backing store in memory shared with the X server costs a round trip
    // before each paint (the server must be done with the last one) and an
    // event after it that wakes Qt's X thread: most of an idle window's
    // wake-ups, four updates a second. What changes is a few cells and
    // labels at a time, as cheap to send through the connection. Read while
    // the application connects, and taken away again so that no program
    // started from here inherits it; a choice of the user's own stands.
    const bool shm_chosen = qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM");
    if (!shm_chosen)
        qputenv("QT_XCB_NO_MITSHM", "1");
    QApplication app(argc, argv);
    if (!shm_chosen)
        qunsetenv("QT_XCB_NO_MITSHM");
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The client runs nothing on Qt's shared pool; only the raster painter
    // does, splitting every fill taller than a few dozen lines (a scroll bar,
    // a pane's background) over one thread per core. Each paint then woke
    // every pool thread to fill a few pixels each: with the list changing
    // as processes come and go, hundreds of wake-ups a second. One pool
    // thread does the same fills.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    // Number parsing and case folding as in the other programs.
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // Served on a thread of its own, so a busy GUI thread cannot hold a stop up.
    client__stop_guard stop_guard(stop_fd);
    client__entry_options entry;
    entry.stop_guard = &stop_guard;
    // Tests stall the GUI thread in one long call ("<after ms>:<for ms>") to
    // show that a stop does not wait for it.
    int stall_after = 0, stall_for = 0;
    if (const char* stall = std::getenv("QUM_CLIENT_TEST_STALL");
        stall && std::sscanf(stall, "%d:%d", &stall_after, &stall_for) == 2)
        QTimer::singleShot(std::clamp(stall_after, 0, 60000), [ms = std::clamp(stall_for, 0, 60000)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        });
    if (const char* server = std::getenv("QUM_CLIENT_SERVER"))
        entry.server = server;
    if (const char* passphrase = std::getenv("QUM_CLIENT_PASSPHRASE"))
        entry.passphrase = passphrase;
    std::vector<std::string> args(argv, argv + argc);
    return client__entry(args, entry);
}
