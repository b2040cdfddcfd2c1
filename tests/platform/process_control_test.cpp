/*
 * Tests the process-control calls against a helper child with eight idle threads. A priority class
 * must land as one nice value on every thread and read back as the same class, and an affinity
 * mask must land on every thread with bits past the configured CPUs dropped. Invalid requests are
 * refused before any system call is made, which the call counter shows. Termination first checks
 * the start time and executable path it is given, then kills and reaps.
 */
#include "platform/process_control.h"

#include "platform/proc_priority.h"
#include "platform/proc_process.h"
#include "platform/proc_table.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "tests/support/test_children.h"

namespace
{

const std::string target_path = std::string(QUM_BIN_DIR) + "/qum_test_target";

// A target with 8 idle threads besides its main one.
struct threaded_target : test_child {
    // Waiting for "ready" means the child's threads exist before any test counts them.
    threaded_target() : test_child(target_path, {"--idle", "8"}) { EXPECT_EQ(read_line(), "ready"); }
};

uint64_t start_time_of(pid_t pid)
{
    CProcProcess p;
    proc_stat_fields st;
    if (p.open(uint32_t(pid)) != 0 || p.read_stat(st) != 0)
        return 0;
    // Start time in whole seconds since the epoch: boot time plus the stat start time in clock
    // ticks divided by ticks per second. For example, 250 ticks at 100 per second adds 2 (integer
    // division). Returns 0 on any failure.
    return proc__boot_time() + st.starttime / proc__clock_ticks();
}

std::string exe_of(pid_t pid)
{
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminating NUL, so the string is built from the returned length; failure
    // gives an empty string.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

} // namespace

TEST(ProcessControl, PriorityClassReachesEveryThreadAndReadsBack)
{
    threaded_target child;
    // Nine is the main thread plus the eight idle ones.
    ASSERT_EQ(threads_of(child.pid).size(), 9u);
    struct row {
        uint32_t cls;
        int nice;
    } rows[] = {{priority_class__idle, 19},  {priority_class__below_normal, 10},
                {priority_class__normal, 0}, {priority_class__above_normal, -5},
                {priority_class__high, -10}, {priority_class__realtime, -20},
                {priority_class__normal, 0}};
    for (const row& r : rows) {
        // Without root a nice value cannot be set below zero, so those rows are skipped; the last
        // row returns the child to normal.
        if (r.nice < 0 && ::geteuid() != 0) {
            std::printf("negative nice needs root: %d skipped\n", r.nice);
            continue;
        }
        SCOPED_TRACE(r.nice);
        ASSERT_EQ(process_control__set_priority_class(uint32_t(child.pid), r.cls), 0);
        for (pid_t tid : threads_of(child.pid)) {
            errno = 0;
            // On Linux, getpriority with a thread id reads that thread's own nice value, so every
            // thread is checked separately.
            EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(tid)), r.nice) << "thread " << tid;
        }
        uint32_t back = 0;
        ASSERT_EQ(process_control__get_priority_class(uint32_t(child.pid), back), 0);
        EXPECT_EQ(back, r.cls);
    }
}

TEST(ProcessControl, RefusalsMakeNoSystemCall)
{
    threaded_target child;
    // The count must be unchanged after all four refusals: each is decided without calling the
    // kernel.
    const uint64_t before = process_control__system_call_count();
    EXPECT_EQ(process_control__set_priority_class(uint32_t(child.pid), 0x12345), EINVAL);
    EXPECT_EQ(process_control__set_priority_class(uint32_t(child.pid), 0), EINVAL);
    EXPECT_EQ(process_control__set_affinity(uint32_t(child.pid), 0), EINVAL);
    EXPECT_EQ(process_control__set_priority_class(0, priority_class__normal), EINVAL);
    EXPECT_EQ(process_control__system_call_count(), before);
}

TEST(ProcessControl, AffinitySubsetOnEveryThreadExtraBitsDropped)
{
    threaded_target child;
    const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
    // 0b101 selects CPUs 0 and 2 when there are at least three, otherwise CPU 0 alone.
    const uint64_t subset = cpus >= 3 ? 0b101 : 0b1;
    // Bit 63 names an absent CPU only when fewer than 64 are configured; otherwise no such bit is
    // tried.
    const uint64_t beyond = cpus < 64 ? (uint64_t(1) << 63) : 0;
    ASSERT_EQ(process_control__set_affinity(uint32_t(child.pid), subset | beyond), 0);
    for (pid_t tid : threads_of(child.pid)) {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(::sched_getaffinity(tid, sizeof set, &set), 0);
        uint64_t mask = 0;
        // Only the first 64 CPUs are compared, the width of the mask.
        for (int i = 0; i < 64; ++i)
            if (CPU_ISSET(i, &set))
                mask |= uint64_t(1) << i;
        EXPECT_EQ(mask, subset) << "thread " << tid;
    }
    uint64_t back = 0;
    ASSERT_EQ(process_control__get_affinity(uint32_t(child.pid), back), 0);
    EXPECT_EQ(back, subset);
    if (beyond) {
        // A mask made only of absent CPUs leaves nothing to run on and is refused.
        EXPECT_EQ(process_control__set_affinity(uint32_t(child.pid), beyond), EINVAL);
    }
}

TEST(ProcessControl, TerminateChecksIdentityFirst)
{
    threaded_target child;
    const uint32_t pid = uint32_t(child.pid);
    const uint64_t start = start_time_of(child.pid);
    const std::string exe = exe_of(child.pid);
    ASSERT_NE(start, 0u);
    ASSERT_FALSE(exe.empty());

    // A start time one second off, or a different path, must be refused as stale.
    EXPECT_EQ(process_control__terminate(pid, start + 1, exe), ESTALE);
    EXPECT_EQ(process_control__terminate(pid, start, exe + "x"), ESTALE);
    // wait_exit(0) returns -1 while the child still runs.
    EXPECT_EQ(child.wait_exit(0), -1) << "a refused terminate must leave the process running";

    bool ended = false;
    // Terminate is allowed 2000 ms to see the end, reported through ended.
    ASSERT_EQ(process_control__terminate(pid, start, exe, 2000, &ended), 0);
    EXPECT_TRUE(ended);
    const int status = child.wait_exit(2000);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Once the child is gone and reaped, the same identity finds no process.
    EXPECT_EQ(process_control__terminate(pid, start, exe), ESRCH);
}
