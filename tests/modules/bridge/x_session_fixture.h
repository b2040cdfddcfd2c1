/*
 * Runs a helper program as a child process connected by two pipes, with the display name as its
 * only argument. The constructor reads the child's first line for a window id and a process id.
 * command sends one line per request and waits for an "ok" reply. The destructor closes both
 * pipes, then kills and reaps the child.
 */
#pragma once
// The foreground-window test client, for tests of the foreground report.
#include "tests/support/xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace x_test
{

// The test client on its stdin/stdout pipes.
class client
{
  public:
    client(const std::string& program, const std::string& display)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        m_pid = fork();
        // Child side: stdin becomes the read end of the request pipe and stdout the write end of
        // the reply pipe, so the helper needs no knowledge of pipes.
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(program.c_str(), program.c_str(), display.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails; _exit keeps the child from running on into the test's
            // code.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
        std::string line;
        // If no line arrives in time or it does not match, window and pid stay 0.
        if (read_line(m_from, line, 10000))
            std::sscanf(line.c_str(), "W %lu %u", &window, &pid);
    }
    ~client()
    {
        if (m_to >= 0)
            close(m_to);
        if (m_from >= 0)
            close(m_from);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            // Reaping after SIGKILL leaves no zombie behind the test.
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool command(const std::string& text)
    {
        const std::string line = text + "\n";
        if (write(m_to, line.data(), line.size()) != ssize_t(line.size()))
            return false;
        std::string reply;
        // A short write, a missing reply or any reply other than "ok" all count as failure.
        return read_line(m_from, reply, 5000) && reply == "ok";
    }

    unsigned long window = 0;
    unsigned pid = 0;

  private:
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
};

} // namespace x_test
