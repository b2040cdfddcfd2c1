#include "platform/process_spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

int process_spawn__start(const std::string& path, const std::vector<std::string>& argv, int& pid,
                         const std::vector<int>& pass_fds, const std::vector<std::string>& env_add)
{
    pid = 0;
    if (path.empty() || path.find('\0') != std::string::npos)
        return ENOENT;
    std::vector<char*> args;
    args.reserve(argv.size() + 2);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    if (args.empty())
        args.push_back(const_cast<char*>(path.c_str()));
    args.push_back(nullptr);

    char** envp = environ;
    std::vector<char*> env;
    if (!env_add.empty()) {
        const auto replaced = [&](const char* entry) {
            for (const auto& e : env_add) {
                const size_t name = e.find('=');
                if (name != std::string::npos && std::strncmp(entry, e.c_str(), name + 1) == 0)
                    return true;
            }
            return false;
        };
        for (char** e = environ; e && *e; ++e)
            if (!replaced(*e))
                env.push_back(*e);
        for (const auto& e : env_add)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        envp = env.data();
    }

    // The handed descriptors are copied above their slots first, so that
    // placing one can never overwrite another that is still to be placed.
    const int slots_end = 3 + int(pass_fds.size());
    std::vector<int> copies;
    const auto close_copies = [&] {
        for (int c : copies)
            close(c);
    };
    for (int fd : pass_fds) {
        const int c = fcntl(fd, F_DUPFD_CLOEXEC, slots_end);
        if (c < 0) {
            const int e = errno;
            close_copies();
            return e;
        }
        copies.push_back(c);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions)) {
        close_copies();
        return rc;
    }
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        close_copies();
        return rc;
    }
    int rc = 0;
    for (size_t i = 0; i < copies.size() && !rc; ++i)
        rc = posix_spawn_file_actions_adddup2(&actions, copies[i], 3 + int(i));
    // Sockets, lock files and shared-memory descriptors of the caller stay
    // with the caller, whether or not they were opened close-on-exec.
    if (!rc)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, slots_end);
    // An ignored SIGPIPE (every program that writes to sockets has one) or a
    // blocked signal would otherwise carry over into the child.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (!rc)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (!rc)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (!rc) {
        pid_t child = 0;
        rc = posix_spawn(&child, path.c_str(), &actions, &attr, args.data(), envp);
        if (!rc)
            pid = child;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close_copies();
    return rc;
}

namespace
{

int reap_now(int pid, int& exit_code, bool& ended)
{
    int status = 0;
    pid_t r;
    do
        r = waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return errno;
    ended = r == pid;
    if (ended)
        exit_code = WIFEXITED(status)     ? WEXITSTATUS(status)
                    : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                          : -1;
    return 0;
}

} // namespace

int process_spawn__wait(int pid, uint32_t ms, int& exit_code)
{
    if (pid <= 0)
        return EINVAL;
    bool ended = false;
    if (int rc = reap_now(pid, exit_code, ended))
        return rc;
    if (ended)
        return 0;
    if (ms == 0)
        return 258;

    // A pidfd becomes readable when the child ends; our own unreaped child
    // cannot be replaced by another process meanwhile.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno;
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    do
        n = poll(&p, 1, ms > 0x7FFFFFFFu ? -1 : static_cast<int>(ms));
    while (n < 0 && errno == EINTR);
    const int poll_error = n < 0 ? errno : 0;
    close(fd);
    if (poll_error)
        return poll_error;
    if (int rc = reap_now(pid, exit_code, ended))
        return rc;
    return ended ? 0 : 258;
}

void process_spawn__reap_later(int pid)
{
    if (pid <= 0)
        return;
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int process_spawn__kill(int pid)
{
    if (pid <= 0)
        return EINVAL;
    return kill(pid, SIGKILL) == 0 ? 0 : errno;
}

namespace
{

void child_fail(int report_fd, int error)
{
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

} // namespace

int process_spawn__start_as_user(const std::string& path, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, uint32_t uid, uint32_t gid,
                                 const std::string& user, const std::string& home, int& pid, int pass_fd)
{
    pid = 0;
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return ENOENT;

    // Everything the child needs is built here: between fork and exec only
    // async-signal-safe calls are allowed, so no allocation and no user
    // database look-up happens in the child.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    if (args.empty())
        args.push_back(const_cast<char*>(path.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const bool change_user = uid != geteuid() || gid != getegid();
    std::vector<gid_t> groups;
    if (change_user) {
        if (user.empty())
            groups.push_back(gid);
        else {
            int count = 32;
            groups.resize(count);
            while (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
                if (count <= int(groups.size()) || count > 65536)
                    return EINVAL;
                groups.resize(count);
            }
            groups.resize(count);
        }
    }
    const std::string folder = home.empty() ? std::string("/") : home;

    // The program's standard input, output and error: the caller's would hand
    // another user the server's terminal (to push input into it) or its log.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        return errno;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        close(null_fd);
        return e;
    }

    const pid_t child = fork();
    if (child < 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        close(null_fd);
        return e;
    }
    if (child == 0) {
        close(report[0]);
        // A session of its own: no controlling terminal, and no signal meant
        // for the server's process group (Ctrl+C) reaches it.
        if (setsid() < 0)
            child_fail(report[1], errno);
        // Every source goes above the slots first, so placing one never
        // overwrites another.
        constexpr int above = process_spawn__passed_fd + 8;
        const int fd = fcntl(report[1], F_DUPFD_CLOEXEC, above);
        if (fd < 0)
            child_fail(report[1], errno);
        const int null_copy = fcntl(null_fd, F_DUPFD_CLOEXEC, above);
        const int passed = pass_fd >= 0 ? fcntl(pass_fd, F_DUPFD_CLOEXEC, above) : -1;
        if (null_copy < 0 || (pass_fd >= 0 && passed < 0))
            child_fail(fd, EBADF);
        // dup2 leaves the copies without close-on-exec.
        for (int slot = 0; slot < 3; ++slot)
            if (dup2(null_copy, slot) != slot)
                child_fail(fd, errno);
        int first_free = 3;
        if (passed >= 0) {
            if (dup2(passed, process_spawn__passed_fd) != process_spawn__passed_fd)
                child_fail(fd, errno);
            first_free = process_spawn__passed_fd + 1;
        }
        // Nothing else stays open but the report pipe, which closes at exec.
        if (fd > first_free)
            close_range(first_free, fd - 1, 0);
        close_range(fd + 1, ~0U, 0);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (change_user) {
            if (setgroups(groups.size(), groups.data()) != 0)
                child_fail(fd, errno);
            if (setgid(gid) != 0)
                child_fail(fd, errno);
            if (setuid(uid) != 0)
                child_fail(fd, errno);
            // A drop that could be undone was no drop.
            if (uid != 0 && setuid(0) == 0)
                child_fail(fd, EPERM);
        }
        if (chdir(folder.c_str()) != 0 && chdir("/") != 0)
            child_fail(fd, errno);
        execve(path.c_str(), args.data(), envp.data());
        child_fail(fd, errno);
    }

    close(report[1]);
    close(null_fd);
    int child_error = 0;
    ssize_t n;
    do
        n = read(report[0], &child_error, sizeof child_error);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == sizeof child_error) {
        // The child never ran the program; it has ended or is about to.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return child_error ? child_error : ECHILD;
    }
    pid = child;
    return 0;
}
