/*
 * Runs as root and checks that thread_priority__set_highest sets the calling thread's nice value
 * two steps below the process's nice, with -20 as the floor, and leaves other threads alone. The
 * parameterised fixture sets the process nice for each case and puts the saved value back
 * afterwards. A new thread reads its nice, calls set_highest, and reads it again, and then the
 * main thread's nice is checked to be unchanged. A second test calls set_highest three times and
 * expects the same result that one call gives.
 */
#include "platform/thread_priority.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{

struct priority_case {
    int process_nice;
    int expected_thread_nice;
};

std::ostream& operator<<(std::ostream& o, const priority_case& c)
{
    return o << "process nice " << c.process_nice;
}

class ThreadPriorityHighest : public ::testing::TestWithParam<priority_case>
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "lowering a nice value needs root (CAP_SYS_NICE)";
        // Saved so TearDown can put the process nice back; a skipped case never gets here, and
        // TearDown then leaves the priority alone.
        saved_ = getpriority(PRIO_PROCESS, getpid());
    }
    void TearDown() override
    {
        if (geteuid() == 0)
            setpriority(PRIO_PROCESS, getpid(), saved_);
    }
    int saved_ = 0;
};

TEST_P(ThreadPriorityHighest, TwoStepsAboveTheProcessOnTheCallingThreadOnly)
{
    const auto c = GetParam();
    ASSERT_EQ(setpriority(PRIO_PROCESS, getpid(), c.process_nice), 0);
    ASSERT_EQ(thread_priority__process_nice(), c.process_nice);

    int before = 99, after = 99, rc = -1;
    std::thread t([&] {
        thread_priority__current_nice(before);
        rc = thread_priority__set_highest();
        thread_priority__current_nice(after);
    });
    t.join();

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(before, c.process_nice) << "a new thread starts at its creator's nice";
    EXPECT_EQ(after, c.expected_thread_nice);
    int main_nice = 99;
    ASSERT_EQ(thread_priority__current_nice(main_nice), 0);
    EXPECT_EQ(main_nice, c.process_nice) << "only the calling thread changes";
}

// 0 gives -2 and 5 gives 3, two steps below; -19 and -20 both clamp at -20. The name generator
// turns -19 into "process_minus19".
INSTANTIATE_TEST_SUITE_P(Cases, ThreadPriorityHighest,
                         ::testing::Values(priority_case{0, -2}, priority_case{5, 3}, priority_case{-19, -20},
                                           priority_case{-20, -20}),
                         [](const auto& info) {
                             const int n = info.param.process_nice;
                             return (n < 0 ? "process_minus" : "process_") + std::to_string(n < 0 ? -n : n);
                         });

TEST(ThreadPriority, RepeatedCallsDoNotCreepUpwards)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "lowering a nice value needs root (CAP_SYS_NICE)";
    const int process = thread_priority__process_nice();
    int nice = 99;
    std::thread t([&] {
        for (int i = 0; i < 3; ++i)
            thread_priority__set_highest();
        thread_priority__current_nice(nice);
    });
    t.join();
    // With the process at 0 this expects -2 after three calls, not -6; std::max applies the same
    // -20 floor as a single call.
    EXPECT_EQ(nice, std::max(process - 2, -20));
}

} // namespace
