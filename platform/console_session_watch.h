#pragma once
// Word that the console session may have changed, so that a program waiting
// for somebody to log on needs no periodic look. logind replaces its record of
// a seat or a session whenever one changes (a logon, a logoff, another session
// made active) and inotify reports each replacement at once; a machine nobody
// logs on to stays silent.
#include <cstdint>
#include <memory>

class console_session_watch
{
  public:
    enum class wait_result {
        changed, // an announcement came, and was taken
        stopped, // stop() was called
        quiet,   // nothing within the time (or a signal ended the wait early)
    };

    console_session_watch();
    // Closes what it listens to; the caller's own descriptor stays open.
    ~console_session_watch();
    console_session_watch(const console_session_watch&) = delete;
    console_session_watch& operator=(const console_session_watch&) = delete;

    // Listens to logind's records of seats and sessions; 0, or the error
    // (ENOENT where no logind keeps them). A watch already listening is
    // left as it is.
    int listen_to_logind();
    // Listens to an eventfd of the caller's instead: a count above 0 is an
    // announcement. It stays the caller's and must outlive the watch.
    int listen_to(int announcing_eventfd);
    bool listening() const;

    // Whether every change of what console_session__query answers is
    // announced: listening, and DISPLAY naming no local display. The X
    // socket that such a DISPLAY names appears and goes without a word from
    // logind. The caller's own eventfd is taken to announce everything.
    bool hears_every_change() const;

    // Waits up to ms (0xFFFFFFFF: without limit) for an announcement or
    // stop(). An announcement is taken before this returns, so a change made
    // after that is announced anew: look at the session only after the wait.
    // A watch that listens to nothing only waits for stop().
    wait_result wait(uint32_t ms);
    // Ends the wait in progress and every later one at once; from any thread.
    void stop();

  private:
    struct state;
    std::unique_ptr<state> impl;
};
