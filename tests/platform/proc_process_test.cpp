#include "platform/proc_process.h"
#include "platform/proc_table.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

pid_t start_sleeper()
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

} // namespace

TEST(ProcProcess, ReadsALiveChildAndSeesItEnd)
{
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    auto pids = proc_table__list_pids();
    EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), uint32_t(pid)));

    CProcProcess p;
    ASSERT_EQ(p.open(uint32_t(pid)), 0);
    // exec may not have happened yet: wait for the new image.
    std::string exe;
    for (int i = 0; i < 200 && (p.read_exe(exe) != 0 || exe != "/usr/bin/sleep"); ++i)
        ::usleep(5000);
    EXPECT_EQ(exe, "/usr/bin/sleep");
    proc_stat_fields st;
    ASSERT_EQ(p.read_stat(st), 0);
    EXPECT_EQ(st.ppid, ::getpid());
    EXPECT_TRUE(p.is_running());

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(p.is_running());
    EXPECT_NE(p.read_stat(st), 0);
    EXPECT_NE(p.read_exe(exe), 0);
    uint32_t fds = 7;
    EXPECT_NE(p.count_fds(fds), 0);
}

TEST(ProcProcess, ProcessGoneBeforeOpeningIsRefused)
{
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    CProcProcess p;
    EXPECT_EQ(p.open(uint32_t(pid)), ESRCH);
    EXPECT_FALSE(p.is_open());
    EXPECT_FALSE(p.is_running());
}

TEST(ProcTable, ProtectedProcessesAndConstants)
{
    EXPECT_TRUE(proc__is_protected(1, false));
    EXPECT_TRUE(proc__is_protected(1234, true));
    EXPECT_FALSE(proc__is_protected(1234, false));
    EXPECT_GT(proc__boot_time(), 1000000000u);
    EXPECT_LT(proc__boot_time(), uint64_t(::time(nullptr)));
    EXPECT_GT(proc__clock_ticks(), 0u);
    std::string name;
    EXPECT_TRUE(proc__user_name(0, name));
    EXPECT_EQ(name, "root");
}
