#pragma once
// A child program for tests, with a pipe to its stdin and one from its stdout;
// killed and reaped when it goes out of scope. Plus the /proc views of a
// child the tests check against.
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

struct test_child {
    pid_t pid = -1;
    int to_child = -1, from_child = -1;

    // extra_env: "NAME=value" entries added to (and overriding) the test's.
    test_child(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {})
    {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            bool replaced = false;
            for (const auto& x : extra_env)
                replaced = replaced || s.substr(0, s.find('=') + 1) == x.substr(0, x.find('=') + 1);
            if (!replaced)
                env_text.push_back(s);
        }
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_child = in[1];
        from_child = out[0];
    }
    ~test_child()
    {
        if (to_child >= 0)
            ::close(to_child);
        if (from_child >= 0)
            ::close(from_child);
        end();
    }
    test_child(const test_child&) = delete;
    test_child& operator=(const test_child&) = delete;

    std::string read_line()
    {
        std::string line;
        char c;
        while (::read(from_child, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // Sends one line and returns the child's one-line answer.
    std::string command(const std::string& cmd)
    {
        const std::string l = cmd + "\n";
        EXPECT_EQ(::write(to_child, l.data(), l.size()), ssize_t(l.size()));
        return read_line();
    }
    // Exit status once ended within timeout_ms, else -1.
    int wait_exit(int timeout_ms)
    {
        for (int waited = 0; pid > 0 && waited <= timeout_ms; waited += 5) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            ::usleep(5000);
        }
        return -1;
    }
    void end()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// The thread ids of a process, from /proc/<pid>/task.
inline std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> tids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                tids.push_back(pid_t(std::atoi(e->d_name)));
        ::closedir(d);
    }
    return tids;
}

// The nice value of a process as /proc shows it (field 19 of stat, counted
// after the name, which may hold spaces and ")"); 99 when it cannot be read.
inline int nice_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size())
        return 99;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i)
        if (i == 19)
            return std::stoi(field);
    return 99;
}
