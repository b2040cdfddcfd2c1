#include "platform/process_spawn.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

int process_spawn__start(const std::string& path, const std::vector<std::string>& argv, int& pid)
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

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions))
        return rc;
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    // Sockets, lock files and shared-memory descriptors of the caller stay
    // with the caller, whether or not they were opened close-on-exec.
    int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
        rc = posix_spawn(&child, path.c_str(), &actions, &attr, args.data(), environ);
        if (!rc)
            pid = child;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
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

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;

    const pid_t child = fork();
    if (child < 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        return e;
    }
    if (child == 0) {
        close(report[0]);
        int fd = report[1];
        if (pass_fd >= 0) {
            // Both are moved above the passed slot first, so neither can be
            // overwritten by the other's placement.
            constexpr int slot = process_spawn__passed_fd;
            const int passed = fcntl(pass_fd, F_DUPFD_CLOEXEC, slot + 1);
            fd = fcntl(fd, F_DUPFD_CLOEXEC, slot + 1);
            if (passed < 0 || fd < 0)
                child_fail(fd < 0 ? report[1] : fd, EBADF);
            // dup2 leaves the copy without close-on-exec.
            if (dup2(passed, slot) != slot)
                child_fail(fd, errno);
            const int low = fd < passed ? fd : passed;
            const int high = fd < passed ? passed : fd;
            if (low > slot + 1)
                close_range(slot + 1, low - 1, 0);
            close(passed);
            if (high > low + 1)
                close_range(low + 1, high - 1, 0);
            close_range(high + 1, ~0U, 0);
        } else {
            if (fd > 3)
                close_range(3, fd - 1, 0);
            close_range(fd + 1, ~0U, 0);
        }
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
