#pragma once
// Stop signals (SIGTERM, SIGINT, SIGHUP) served off the GUI thread. Each one
// asks the GUI thread for the orderly stop at once, through a queued call to
// the handler in force; when the program has not ended within the grace
// period (the GUI thread busy or stuck in a long call), the guard runs the
// last save and ends the process, at the deadline at the latest: a save that
// the disk holds up longer is given up (the stored file stays as it was). The
// last save and every save the GUI thread makes take the same lock, so they
// never run side by side.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QObject;
class stop_signals__watcher;

// Long enough for the orderly stop of a window that answers (the connection's
// end, the save, the windows), which takes a few hundred milliseconds on a
// loaded machine; with the deadline after it, a stop ends the program within
// a second of the signal, the process's own teardown by the system included.
inline constexpr std::chrono::milliseconds client__stop_grace{500};
inline constexpr std::chrono::milliseconds client__stop_deadline{800};

class client__stop_guard
{
  public:
    // What ends the process once the grace period has run out; empty: the
    // immediate end with that status (no destructors, no handlers).
    using leave_function = std::function<void(int status)>;

    // fd: the stop pipe (stop_signals__pipe); a negative one watches nothing.
    // Built on the GUI thread, after the application object. Grace and
    // deadline count from the signal.
    explicit client__stop_guard(int fd, std::chrono::milliseconds grace = client__stop_grace,
                                leave_function leave = {},
                                std::chrono::milliseconds deadline = client__stop_deadline);
    ~client__stop_guard();
    client__stop_guard(const client__stop_guard&) = delete;
    client__stop_guard& operator=(const client__stop_guard&) = delete;

    // GUI thread. What a stop request does from now on; a request that came
    // while none was set is passed on by a queued call. Returns the one it
    // replaces.
    std::function<void()> set_request(std::function<void()> handler);
    // Runs on a thread of the guard's when the grace period has run out,
    // under the save lock; empty: nothing is saved. Setting it waits for a
    // last save under way, so an object may clear it in its destructor and
    // then go.
    void set_last_save(std::function<void()> save);
    // Held by each save on the GUI thread.
    std::timed_mutex& save_lock() { return save_lock_; }
    // Whether a stop signal has come (any thread).
    bool stop_signalled() const;

  private:
    void on_signal();
    void run_request();

    std::chrono::milliseconds grace;
    std::chrono::milliseconds deadline;
    leave_function leave;
    std::timed_mutex save_lock_;
    std::function<void()> last_save;
    // GUI thread only.
    std::function<void()> request;
    bool request_waiting = false;

    struct waiting;
    std::unique_ptr<waiting> wait;
    // The queued calls go through it: they are dropped with the guard.
    std::unique_ptr<QObject> context;
    // Runs the last save; joined after the watcher.
    std::thread saver;
    // Last member: its thread is joined first.
    std::unique_ptr<stop_signals__watcher> watcher;
};
