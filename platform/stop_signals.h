#pragma once
// Stop requests from outside a program with an event loop: SIGTERM, SIGINT and
// SIGHUP. The kernel hands a signal sent to the process to a thread that does
// not block it, and a thread held in the kernel (a disk that does not answer
// an fsync) runs its handler only when it comes back, which may be seconds
// later. So the program blocks them in every thread but one of their own,
// which takes each as it comes (sigwaitinfo) and writes it, one byte, into a
// pipe: the request is handled on a thread, never inside a signal handler, and
// never waits for a busy one. The watcher below reads that pipe on a thread of
// its own, so a request is served even while the loop's thread is busy.
#include <functional>
#include <memory>

// Once per process, first thing in main: blocks the signals in the calling
// thread, which every thread it starts later inherits, starts the thread that
// takes them, and returns the pipe's read end (non-blocking, not inherited by
// child programs); later calls return the same descriptor. A thread started
// before the first call still runs a handler that writes into the same pipe.
// A child made by fork (as the toolkit's detached start of a program does)
// gets the signals unblocked and their default actions back, as a program
// expects; one started otherwise (posix_spawn) must be given its mask. A
// signal sent to one thread rather than to the process (raise) waits in that
// thread. A negative errno value when the pipe or a handler cannot be set.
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
