#pragma once
// The client program from its lock to its end: one client per user, the tray
// icon files in the lock folder, the main window, the orderly end. Runs on the
// thread that owns the QApplication.
#include <string>
#include <vector>

class client__stop_guard;

// Exit codes: a second instance ends silently with success; a client that
// could not start ends with failure after telling the user why.
inline constexpr int client__exit_ok = 0;
inline constexpr int client__exit_failed = 1;

struct client__entry_options {
    // Where stop signals arrive; null: none.
    client__stop_guard* stop_guard = nullptr;
    // For this run only, in place of the stored server and passphrase (from
    // QUM_CLIENT_SERVER and QUM_CLIENT_PASSPHRASE); empty: the stored ones.
    std::string server;
    std::string passphrase;
};

// args: the program's arguments, the program path first.
int client__entry(const std::vector<std::string>& args, const client__entry_options& entry);
