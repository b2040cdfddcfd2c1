/*
 * Implements the watch by polling an eventfd for stop() together with its sources. The sources are
 * either two logind monitors, one for the seat folder and one for the session folder, or an
 * eventfd of the caller's. listen_to_logind adds monitors only when nothing is heard yet, while
 * listen_to swaps any monitors for the caller's descriptor. wait polls everything and drains
 * whichever source fired; stop writes to the stop eventfd.
 */
#include "platform/console_session_watch.h"

#include "platform/console_session.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

struct console_session_watch::state {
    // -1 when eventfd failed at construction; stop_error then keeps that errno, which both listen
    // calls return.
    int stop_fd = -1;
    int stop_error = 0;
    // logind keeps seats and sessions in two folders; a logon replaces the
    // seat's record (its active session) and a session's record (its display).
    sd_login_monitor* seats = nullptr;
    sd_login_monitor* sessions = nullptr;
    // The caller's descriptor; it is never closed here.
    int announcer = -1;

    void forget_sources()
    {
        // sd_login_monitor_unref returns null, so this both releases a monitor and clears the
        // member, and it accepts a null monitor.
        seats = sd_login_monitor_unref(seats);
        sessions = sd_login_monitor_unref(sessions);
        announcer = -1;
    }
};

console_session_watch::console_session_watch() : impl(std::make_unique<state>())
{
    // Nothing ever reads this eventfd, so once stop() writes to it, every later wait returns
    // stopped.
    impl->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->stop_fd < 0)
        impl->stop_error = errno;
}

console_session_watch::~console_session_watch()
{
    impl->forget_sources();
    if (impl->stop_fd >= 0)
        ::close(impl->stop_fd);
}

int console_session_watch::listen_to_logind()
{
    if (listening())
        return 0;
    // Without a way to end its wait, a watch would hold its caller up.
    if (impl->stop_fd < 0)
        return impl->stop_error;
    sd_login_monitor* seats = nullptr;
    sd_login_monitor* sessions = nullptr;
    // Both monitors are kept or neither is; systemd returns negative errno values, hence the -rc.
    int rc = sd_login_monitor_new("seat", &seats);
    if (rc >= 0)
        rc = sd_login_monitor_new("session", &sessions);
    if (rc < 0) {
        sd_login_monitor_unref(seats);
        sd_login_monitor_unref(sessions);
        return -rc;
    }
    impl->seats = seats;
    impl->sessions = sessions;
    return 0;
}

int console_session_watch::listen_to(int announcing_eventfd)
{
    if (announcing_eventfd < 0)
        return EBADF;
    if (impl->stop_fd < 0)
        return impl->stop_error;
    // Drops the logind monitors, so the caller's eventfd becomes the only source.
    impl->forget_sources();
    impl->announcer = announcing_eventfd;
    return 0;
}

bool console_session_watch::listening() const
{
    return impl->seats || impl->announcer >= 0;
}

bool console_session_watch::hears_every_change() const
{
    // With logind monitors and DISPLAY=":0", this answers false: that display's socket can change
    // without logind noticing.
    return impl->announcer >= 0 || (impl->seats && !console_session__display_named());
}

console_session_watch::wait_result console_session_watch::wait(uint32_t ms)
{
    // Four slots fit every source: stop, seats, sessions and the announcer.
    pollfd fds[4];
    nfds_t count = 0;
    const auto add = [&](int fd) {
        if (fd >= 0)
            fds[count++] = pollfd{fd, POLLIN, 0};
    };
    add(impl->stop_fd);
    const nfds_t first_source = count;
    if (impl->seats) {
        add(sd_login_monitor_get_fd(impl->seats));
        add(sd_login_monitor_get_fd(impl->sessions));
    }
    add(impl->announcer);

    // 0xFFFFFFFF becomes -1 (no limit); 3,000,000,000 is clamped to INT_MAX ms.
    const int timeout = ms == 0xFFFFFFFFu ? -1 : ms > uint32_t(INT_MAX) ? INT_MAX : int(ms);
    // A timeout and a poll error such as EINTR both answer quiet.
    if (::poll(fds, count, timeout) <= 0)
        return wait_result::quiet;
    // Stop wins over an announcement that arrives at the same moment.
    if (impl->stop_fd >= 0 && fds[0].revents != 0)
        return wait_result::stopped;

    bool changed = false;
    for (nfds_t i = first_source; i < count; ++i)
        changed = changed || fds[i].revents != 0;
    if (!changed)
        return wait_result::quiet;
    if (impl->seats) {
        // Flushing rearms each monitor, so the next wait blocks until a new change.
        sd_login_monitor_flush(impl->seats);
        sd_login_monitor_flush(impl->sessions);
    }
    if (impl->announcer >= 0) {
        uint64_t announcements = 0;
        // Reading an eventfd resets its count to zero, taking every pending announcement at once.
        [[maybe_unused]] const ssize_t n = ::read(impl->announcer, &announcements, sizeof announcements);
    }
    return wait_result::changed;
}

void console_session_watch::stop()
{
    if (impl->stop_fd < 0)
        return;
    const uint64_t one = 1;
    // Adds 1 to the counter, which keeps the descriptor readable from then on.
    [[maybe_unused]] const ssize_t n = ::write(impl->stop_fd, &one, sizeof one);
}
