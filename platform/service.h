#pragma once
// What the server needs from the service manager: a stop control, status
// reports and the process's privileges. A stop request arrives as SIGTERM or
// SIGINT (the service manager's stop, Ctrl+C in a terminal); status goes to the
// service manager through the datagram socket named by NOTIFY_SOCKET when one
// is set. The same program therefore runs under a service manager and from a
// terminal alike.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Blocks SIGTERM and SIGINT in the calling thread; threads started afterwards
// inherit the mask, so only the stop waiter ever takes them. Call it first in
// main, before any other thread exists. 0, or the error code.
int service__block_stop_signals();

// A thread that waits for SIGTERM or SIGINT and calls on_stop with the signal
// number for each one that arrives, until it is destroyed.
class service__stop_waiter
{
  public:
    explicit service__stop_waiter(std::function<void(int)> on_stop);
    ~service__stop_waiter();
    service__stop_waiter(const service__stop_waiter&) = delete;
    service__stop_waiter& operator=(const service__stop_waiter&) = delete;

  private:
    void wait__callback();
    std::function<void(int)> on_stop;
    std::atomic<bool> stopping{false};
    // The signals as a descriptor, and one the destructor writes to end the
    // wait: the thread sleeps until either has something.
    int signal_fd = -1;
    int wake_fd = -1;
    std::thread thread;
};

// Sends a state text ("READY=1", "STOPPING=1", "STATUS=...") to the service
// manager. 1 sent, 0 no service manager (NOTIFY_SOCKET unset), negative an
// error (minus the errno value).
int service__notify(const std::string& state);

// The capabilities the server's work needs: reading and acting on other
// users' processes, raising priorities, signalling, starting helpers as
// another user, and hearing the kernel announce each exec.
std::vector<std::string> service__required_capabilities();
// The names of those that are not in the process's effective set (all of
// them when the set cannot be read).
std::vector<std::string> service__missing_capabilities();
