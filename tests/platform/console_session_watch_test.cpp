/*
 * Checks console_session_watch, whose wait returns quiet on timeout, changed after an announcement
 * or stopped once stop() has been called. The first test drives it with an eventfd the test owns.
 * The others listen to logind's seat and session folders under /run/systemd, one of them inside a
 * private /run where records are written and removed and console_session__query reads them back.
 * open_descriptors counts /proc/self/fd entries to show that the watch closes what it opened.
 */
#include "platform/console_session_watch.h"

#include "platform/console_session.h"

#include <gtest/gtest.h>

#include "tests/support/private_login_records.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using result = console_session_watch::wait_result;
constexpr uint32_t forever = 0xFFFFFFFFu;
// Long enough for an announcement already made to arrive on a loaded machine.
constexpr uint32_t arrival_ms = 10000;

// An eventfd takes an 8-byte counter increment; each call adds one announcement.
void announce(int fd)
{
    const uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), ssize_t(sizeof one));
}

// The directory iterator's own descriptor is counted too, but equally in every count, so
// differences stay exact.
size_t open_descriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST(ConsoleSessionWatch, AnnouncementsAreTakenAndStopEndsEveryWait)
{
    // Without EFD_SEMAPHORE, one read drains the whole counter, which is why two announcements
    // make only one changed result.
    const int announcer = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(announcer, 0);
    {
        console_session_watch watch;
        EXPECT_FALSE(watch.listening());
        EXPECT_FALSE(watch.hears_every_change());
        // With nothing to listen to, a 20 ms wait just times out.
        EXPECT_EQ(watch.wait(20), result::quiet) << "listening to nothing, it waits only for stop";

        ASSERT_EQ(watch.listen_to(announcer), 0);
        EXPECT_TRUE(watch.listening());
        EXPECT_TRUE(watch.hears_every_change());
        EXPECT_EQ(watch.wait(20), result::quiet);
        announce(announcer);
        announce(announcer);
        EXPECT_EQ(watch.wait(forever), result::changed);
        EXPECT_EQ(watch.wait(20), result::quiet) << "both announcements were taken by one wait";

        // From another thread, an announcement and then stop end waits without limit.
        std::thread announcing([&] {
            std::this_thread::sleep_for(50ms);
            announce(announcer);
        });
        // The announcement arrives 50 ms later from another thread and wakes a wait that has no
        // time limit.
        EXPECT_EQ(watch.wait(forever), result::changed);
        announcing.join();
        std::thread stopping([&] {
            std::this_thread::sleep_for(50ms);
            watch.stop();
        });
        EXPECT_EQ(watch.wait(forever), result::stopped);
        stopping.join();
        announce(announcer);
        // Once stopped, every later wait reports stopped, even with an announcement pending.
        EXPECT_EQ(watch.wait(forever), result::stopped) << "a stop lasts, and comes before announcements";
    }
    // F_GETFD succeeds only on an open descriptor, so the watch must not have closed the eventfd
    // it was given.
    EXPECT_GE(fcntl(announcer, F_GETFD), 0) << "the caller's descriptor stays the caller's";
    ::close(announcer);
}

TEST(ConsoleSessionWatch, LogindWatchOpensWhereItsRecordsAreAndClosesWithTheWatch)
{
    // The expected result depends on whether this machine has logind's folders.
    const bool records = std::filesystem::is_directory("/run/systemd/seats") &&
                         std::filesystem::is_directory("/run/systemd/sessions");
    const size_t before = open_descriptors();
    {
        console_session_watch watch;
        const int rc = watch.listen_to_logind();
        if (!records) {
            EXPECT_EQ(rc, ENOENT);
            EXPECT_FALSE(watch.listening());
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(watch.listening());
            EXPECT_EQ(watch.listen_to_logind(), 0) << "listening already";
            // Three new descriptors: the watch's stop plus one inotify descriptor per folder.
            EXPECT_EQ(open_descriptors(), before + 3) << "its stop and one inotify descriptor per folder";
        }
    }
    // All of them close when the watch is destroyed.
    EXPECT_EQ(open_descriptors(), before);
}

// In a private /run: records written and removed as logind does are heard at
// once, and the look-up reads them.
TEST(ConsoleSessionWatch, LogindRecordsOfALogonAndALogoffAreHeardAndRead)
{
    LOGIN_RECORDS_RUN_INSIDE();
    console_session found;
    EXPECT_EQ(console_session__query(found), ENOENT) << "no records, no DISPLAY";
    console_session_watch watch;
    ASSERT_EQ(watch.listen_to_logind(), 0);
    EXPECT_TRUE(watch.hears_every_change());
    EXPECT_EQ(watch.wait(50), result::quiet);

    // A session of this user, then the seat's record making it the active one.
    ASSERT_TRUE(login_records::write_record("/run/systemd/sessions/c7", "DISPLAY=:42\n"));
    // Writing a session record is heard as a change well within arrival_ms.
    EXPECT_EQ(watch.wait(arrival_ms), result::changed);
    ASSERT_TRUE(login_records::write_record("/run/systemd/seats/seat0",
                                            "ACTIVE=c7\nACTIVE_UID=" + std::to_string(getuid()) + "\n"));
    EXPECT_EQ(watch.wait(arrival_ms), result::changed);
    EXPECT_EQ(watch.wait(50), result::quiet) << "each announcement was taken";
    ASSERT_EQ(console_session__query(found), 0);
    EXPECT_EQ(found.uid, getuid());
    EXPECT_EQ(found.display, ":42");
    // The runtime folder is built from the active user's uid.
    EXPECT_EQ(found.runtime_dir, "/run/user/" + std::to_string(getuid()));

    // The logoff.
    ASSERT_EQ(::unlink("/run/systemd/seats/seat0"), 0);
    EXPECT_EQ(watch.wait(arrival_ms), result::changed);
    // Removing the seat record leaves no active session to find.
    EXPECT_EQ(console_session__query(found), ENOENT);

    // An X socket that DISPLAY names comes and goes without a record.
    ::setenv("DISPLAY", ":5", 1);
    // A local DISPLAY makes hears_every_change false, because its X socket can come and go without
    // any record changing.
    EXPECT_FALSE(watch.hears_every_change());
    ::setenv("DISPLAY", "localhost:5", 1);
    EXPECT_TRUE(watch.hears_every_change()) << "not a local display: the look-up never uses it";
    ::unsetenv("DISPLAY");

    // Without logind's folders there is nothing to listen to.
    ASSERT_EQ(::unlink("/run/systemd/sessions/c7"), 0);
    // rmdir needs the folder empty, hence the unlink first.
    ASSERT_EQ(::rmdir("/run/systemd/sessions"), 0);
    console_session_watch without;
    EXPECT_EQ(without.listen_to_logind(), ENOENT);
    EXPECT_FALSE(without.listening());
    EXPECT_FALSE(without.hears_every_change());
}

} // namespace
