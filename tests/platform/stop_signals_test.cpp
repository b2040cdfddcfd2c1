// Stop signals reach the program's pipe whatever its first thread is doing,
// and a program it starts gets them back as a program expects them. Each case
// runs in a child process of its own: the signals stay blocked for the rest of
// a process that asked for them.
#include "platform/stop_signals.h"

#include "../support/eventually.h"
#include "../support/held_in_kernel.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

namespace
{

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs body in a child process; what it returns is the child's complaint,
// empty when it has none.
std::string in_child(const std::function<std::string()>& body)
{
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        const std::string complaint = body();
        [[maybe_unused]] const ssize_t n = write(report[1], complaint.data(), complaint.size());
        _exit(0);
    }
    close(report[1]);
    std::string complaint;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        complaint.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        complaint += " (the child ended with status " + std::to_string(status) + ")";
    return complaint;
}

// The first thread held in the kernel for 4 s (a flush the disk holds up)
// while a SIGTERM comes to the process: the watcher hears it then, not when
// the hold ends.
TEST(StopSignals, ASignalComesThroughWhileTheFirstThreadIsHeldInTheKernel)
{
    EXPECT_EQ(in_child([] {
                  const int fd = stop_signals__pipe();
                  if (fd < 0)
                      return std::string("no stop pipe");
                  std::atomic<int> heard{0};
                  std::atomic<steady_clock::rep> heard_at{0};
                  stop_signals__watcher watcher(fd, [&](int number) {
                      heard_at = steady_clock::now().time_since_epoch().count();
                      heard = number;
                  });
                  const auto start = steady_clock::now();
                  std::thread sender([] {
                      std::this_thread::sleep_for(milliseconds(200));
                      kill(getpid(), SIGTERM);
                  });
                  held_in_kernel::hold(4000);
                  sender.join();
                  eventually([&] { return heard.load() != 0; }, milliseconds(5000));
                  if (heard.load() != SIGTERM)
                      return std::string("no SIGTERM heard");
                  const auto took = steady_clock::time_point(steady_clock::duration(heard_at.load())) - start;
                  // Sent at 200 ms; the hold ends at 4000 ms.
                  if (took >= milliseconds(3000))
                      return "heard after " +
                             std::to_string(std::chrono::duration_cast<milliseconds>(took).count()) + " ms";
                  return std::string();
              }),
              "");
}

// A child made by fork (the toolkit's detached start of a browser) starts
// with the signals unblocked and their default actions, and a stop sent to it
// ends it; the program that made it still hears its own.
TEST(StopSignals, AForkedChildGetsTheSignalsBack)
{
    EXPECT_EQ(in_child([] {
                  const int fd = stop_signals__pipe();
                  if (fd < 0)
                      return std::string("no stop pipe");
                  std::string complaint;
                  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
                      const pid_t child = fork();
                      if (child == 0) {
                          // A signal it does not take would leave it here for good.
                          alarm(10);
                          pause();
                          _exit(0);
                      }
                      kill(child, number);
                      int status = 0;
                      waitpid(child, &status, 0);
                      if (!WIFSIGNALED(status) || WTERMSIG(status) != number)
                          complaint += "signal " + std::to_string(number) + " did not end the child; ";
                  }
                  kill(getpid(), SIGHUP);
                  const auto until = steady_clock::now() + std::chrono::seconds(10);
                  int heard = 0;
                  while (heard == 0 && steady_clock::now() < until) {
                      std::this_thread::sleep_for(milliseconds(10));
                      heard = stop_signals__take(fd);
                  }
                  if (heard != SIGHUP)
                      complaint += "the program did not hear its own SIGHUP";
                  return complaint;
              }),
              "");
}

} // namespace
