// QUM_Client: the desktop client.
#include "client/app/client_entry.h"
#include "client/app/stop_guard.h"
#include "platform/stop_signals.h"

#include <QApplication>
#include <QStyleFactory>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Caught before anything can prompt, so a stop during start-up is not lost.
    const int stop_fd = stop_signals__pipe();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Number parsing and case folding as in the other programs.
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // Served on a thread of its own, so a busy GUI thread cannot hold a stop up.
    client__stop_guard stop_guard(stop_fd);
    client__entry_options entry;
    entry.stop_guard = &stop_guard;
    if (const char* server = std::getenv("QUM_CLIENT_SERVER"))
        entry.server = server;
    if (const char* passphrase = std::getenv("QUM_CLIENT_PASSPHRASE"))
        entry.passphrase = passphrase;
    std::vector<std::string> args(argv, argv + argc);
    return client__entry(args, entry);
}
