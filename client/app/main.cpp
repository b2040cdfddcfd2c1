// QUM_Client: the desktop client.
#include "client/app/client_entry.h"
#include "client/app/stop_guard.h"
#include "client/app/toolkit_setup.h"
#include "platform/stop_signals.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    // Before any thread starts, so that each inherits the stop signals blocked
    // and only their own thread takes them (a GUI thread held up by the disk
    // would hold them up with it); and before anything can prompt, so a stop
    // during start-up is not lost.
    const int stop_fd = stop_signals__pipe();
    client__toolkit_setup toolkit;
    QApplication app(argc, argv);
    toolkit.application_made();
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
