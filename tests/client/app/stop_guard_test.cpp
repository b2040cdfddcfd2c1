// The stop guard's last resort: a program that does not end in order after a
// stop signal is ended by the guard, with a save of its configuration, and at
// the deadline at the latest, however long the disk holds that save up.
#include "client/app/stop_guard.h"
#include "platform/stop_signals.h"

#include "../../support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <unistd.h>

namespace
{

using std::chrono::milliseconds;

// A save that returns only when the test lets it, or when the disk has been
// quick (held 0 ms).
struct held_save {
    std::mutex lock;
    std::condition_variable released_cv;
    bool released = false;
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};

    void run(milliseconds hold)
    {
        started = true;
        std::unique_lock<std::mutex> guard(lock);
        released_cv.wait_for(guard, hold, [this] { return released; });
        returned = true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            released = true;
        }
        released_cv.notify_all();
    }
};

// Nobody answers the request here (no event loop runs): each stop is the
// guard's to end, after the grace period.
TEST(StopGuard, EndsAtTheDeadlineWhateverTheLastSaveDoes)
{
    const int fd = stop_signals__pipe();
    ASSERT_GE(fd, 0);
    while (stop_signals__take(fd) != 0) {
    }
    const struct {
        const char* what;
        milliseconds hold;
        bool saved_before_the_end;
    } cases[] = {
        {"a quick save", milliseconds(0), true},
        // Far past the deadline: a disk that does not answer.
        {"a save the disk holds up", milliseconds(60000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        held_save save;
        std::atomic<bool> left{false};
        std::atomic<bool> save_returned_at_the_end{false};
        {
            client__stop_guard guard(
                fd, milliseconds(50),
                [&](int status) {
                    EXPECT_EQ(status, 0);
                    save_returned_at_the_end = save.returned.load();
                    left = true;
                },
                milliseconds(300));
            guard.set_last_save([&] { save.run(c.hold); });
            kill(getpid(), SIGTERM);
            EXPECT_TRUE(eventually([&] { return left.load(); }, milliseconds(30000)));
            EXPECT_TRUE(save.started.load());
            EXPECT_EQ(save_returned_at_the_end.load(), c.saved_before_the_end);
            // The save is let go before the guard, which waits for it, goes.
            save.release();
        }
        while (stop_signals__take(fd) != 0) {
        }
    }
}

} // namespace
