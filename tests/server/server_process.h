#pragma once
// Running QUM_Server as a child process in the tests: a free loopback port,
// posix_spawn with the stop signals unblocked, and what /proc tells about it.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

inline uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& out = {}, int input = -1)
{
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!out.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // The server must see its stop signals; the test process may block them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// A fresh private folder for a server child and the environment that puts its
// files there (documents, home, a 0700 runtime folder) on the given port.
inline std::vector<std::string> server_environment(const std::filesystem::path& folder, uint16_t port,
                                                   const std::string& asan_options = "detect_leaks=0")
{
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "runtime");
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    return {"XDG_DOCUMENTS_DIR=" + folder.string(),
            "HOME=" + folder.string(),
            "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
            "QUM_SERVER_PORT=" + std::to_string(port),
            "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=" + asan_options};
}

// How many lines of a file (the server's output) hold the text.
inline size_t lines_containing(const std::filesystem::path& file, const std::string& text)
{
    std::ifstream f(file);
    size_t n = 0;
    for (std::string line; std::getline(f, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

// VmRSS of a process in KiB (0 when unreadable).
inline uint64_t process_rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

// User and system CPU time of a process in clock ticks.
inline uint64_t process_cpu_ticks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return utime + stime;
}

// Reaps the child once it ends by itself; false when it has not within
// `limit`.
inline bool wait_for_end(pid_t pid, int& status, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done != 0)
            return done == pid;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Ends a server child at once and reaps it.
inline void kill_server(pid_t& server)
{
    if (server <= 0)
        return;
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    server = -1;
}

// All killed before any is waited for, so that none outlives the test long.
inline void kill_children(const std::vector<pid_t>& children)
{
    for (pid_t p : children)
        kill(p, SIGKILL);
    for (pid_t p : children)
        waitpid(p, nullptr, 0);
}

// A run's folder goes with a passed test; after a failure it stays for the
// server's output.
inline void remove_run_folder(const std::filesystem::path& folder, bool failed)
{
    if (!failed)
        std::filesystem::remove_all(folder);
    else if (!folder.empty())
        std::cerr << "server output in " << folder << "/server.out\n";
}
