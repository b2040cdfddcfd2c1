#pragma once
// Stop requests from outside a program with an event loop: SIGTERM, SIGINT and
// SIGHUP are caught and written, one byte each, into a pipe, so the request is
// handled on a thread and never inside a signal handler. The watcher below
// reads that pipe on a thread of its own, so a request is served even while
// the loop's thread is busy.
#include <functional>
#include <memory>

// Installs the handlers once per process and returns the pipe's read end
// (non-blocking, not inherited by child programs); later calls return the same
// descriptor. A negative errno value when the pipe or a handler cannot be set.
int stop_signals__pipe();

// Takes one waiting request from the pipe: the signal number, or 0 when none
// is waiting.
int stop_signals__take(int fd);

// The signal numbers, for callers that may not include the system's headers.
int stop_signals__terminate();
int stop_signals__hangup();

// A thread that waits on the stop pipe and calls on_stop with each signal
// number that arrives, until it is destroyed. on_stop runs on that thread and
// may block; requests that arrive meanwhile wait in the pipe.
class stop_signals__watcher
{
  public:
    stop_signals__watcher(int fd, std::function<void(int)> on_stop);
    ~stop_signals__watcher();
    stop_signals__watcher(const stop_signals__watcher&) = delete;
    stop_signals__watcher& operator=(const stop_signals__watcher&) = delete;

  private:
    struct state;
    std::unique_ptr<state> impl;
};
