#pragma once
// A private X server (Xvfb on a display number it picks itself, -displayfd);
// the display stays empty where Xvfb is missing or did not start.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace x_test
{

inline bool read_line(int fd, std::string& line, int timeout_ms)
{
    line.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            continue;
        char c;
        if (read(fd, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

class xvfb
{
  public:
    xvfb()
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        // Servers started at the same moment elsewhere may pick the same
        // display number; the one that loses ends at once and is started again.
        for (int attempt = 0; attempt < 3 && m_display.empty(); ++attempt)
            start();
    }
    ~xvfb() { stop(); }
    const std::string& display() const { return m_display; }
    pid_t pid() const { return m_pid; }

  private:
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    void start()
    {
        stop();
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // The read end first: it may itself be descriptor 3.
            close(fds[0]);
            dup2(fds[1], 3);
            if (fds[1] != 3)
                close(fds[1]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        if (m_pid > 0 && read_line(fds[0], number, 15000) && !number.empty())
            m_display = ":" + number;
        close(fds[0]);
    }

    pid_t m_pid = -1;
    std::string m_display;
};

} // namespace x_test
