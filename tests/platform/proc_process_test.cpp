#include "platform/proc_process.h"
#include "platform/proc_table.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>

#include <thread>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace
{

pid_t start_sleeper()
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Until the child has run its exec it may never have been scheduled, and a
    // run time of nothing at all reads as "no accounting".
    const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
    char target[256];
    for (int i = 0; i < 400; ++i) {
        const ssize_t n = ::readlink(exe_link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)).ends_with("/sleep"))
            break;
        ::usleep(5000);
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

TEST(ProcProcess, StatmMatchesStatusAndDescriptorCountMatchesTheDirectory)
{
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    CProcProcess p;
    ASSERT_EQ(p.open(uint32_t(pid)), 0);
    std::string exe;
    for (int i = 0; i < 200 && (p.read_exe(exe) != 0 || exe != "/usr/bin/sleep"); ++i)
        ::usleep(5000);

    // The same counters twice over: statm in pages, status in kB. Once the
    // sleeper has loaded and sleeps, nothing changes between the reads.
    proc_statm_fields m, again;
    proc_status_fields s;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(p.read_statm(m), 0);
        ASSERT_EQ(p.read_status(s), 0);
        ASSERT_EQ(p.read_statm(again), 0);
        if (m.resident == again.resident && m.shared == again.shared &&
            m.resident * proc__page_size() == s.vm_rss)
            break;
        ::usleep(5000);
    }
    EXPECT_GT(m.resident, 0u);
    EXPECT_EQ(m.resident * proc__page_size(), s.vm_rss);
    EXPECT_EQ((m.resident - m.shared) * proc__page_size(), s.rss_anon);
    // Read again through the same descriptors: still the same process.
    proc_stat_fields st;
    ASSERT_EQ(p.read_stat(st), 0);
    ASSERT_EQ(p.read_stat(st), 0);
    EXPECT_EQ(st.pid, pid);

    // The program may still open and close files as it starts: count
    // between two equal readings.
    uint32_t fds = 0, fds_after = 1;
    size_t listed = 0;
    for (int i = 0; i < 200 && (fds != fds_after || fds != listed); ++i) {
        if (i)
            ::usleep(5000);
        ASSERT_EQ(p.count_fds(fds), 0);
        listed = 0;
        for ([[maybe_unused]] auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            ++listed;
        ASSERT_EQ(p.count_fds(fds_after), 0);
    }
    EXPECT_GE(fds, 3u); // the standard three at least
    EXPECT_EQ(fds, listed);

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_NE(p.read_statm(m), 0);
    EXPECT_NE(p.read_stat(st), 0);
}

// A process that holds no descriptors at all counts 0 whichever way it is
// read, kept directory or by path; and one that holds some counts them.
TEST(ProcProcess, DescriptorCountOfAProcessWithoutAny)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int fd = 0; fd < 1024; ++fd)
            ::close(fd);
        ::pause();
        ::_exit(0);
    }
    CProcProcess p;
    ASSERT_EQ(p.open(uint32_t(pid)), 0);
    size_t listed = 1;
    for (int i = 0; i < 400 && listed != 0; ++i) {
        if (i)
            ::usleep(5000);
        listed = 0;
        for ([[maybe_unused]] auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            ++listed;
    }
    ASSERT_EQ(listed, 0u) << "the child never closed its descriptors";
    uint32_t in_dir = 99, by_path = 99;
    EXPECT_EQ(p.count_fds(in_dir, true), 0);
    p.release_dir();
    EXPECT_EQ(p.count_fds(by_path, false), 0);
    EXPECT_EQ(in_dir, 0u);
    EXPECT_EQ(by_path, 0u);

    uint32_t own = 0;
    CProcProcess self;
    ASSERT_EQ(self.open(uint32_t(::getpid())), 0);
    self.release_dir();
    ASSERT_EQ(self.count_fds(own, false), 0);
    EXPECT_GE(own, 1u);

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(ProcProcess, KeptFilesGiveWayWhenDescriptorsRunOut)
{
    pid_t sleeper = start_sleeper();
    ASSERT_GT(sleeper, 0);
    // In a child of its own: the descriptor limit is lowered there, and the
    // give-way state it leaves behind is for the whole program.
    pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        rlimit rl{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
            ::_exit(10);
        // Kept files leave room for the rest of the program, so every
        // process opens...
        std::vector<std::unique_ptr<CProcProcess>> open;
        for (int i = 0; i < 64; ++i) {
            auto p = std::make_unique<CProcProcess>();
            if (p->open(uint32_t(sleeper)) != 0)
                ::_exit(11);
            p->release_dir();
            if (i % 2)
                p->keep_busy_files(true);
            open.push_back(std::move(p));
        }
        // ...until that rest takes every descriptor left.
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
            filler.push_back(fd);
        if (errno != EMFILE)
            ::_exit(12);
        // Every reader still works, and reading gives the kept files back...
        proc_stat_fields st;
        proc_statm_fields m;
        for (auto& p : open)
            if (p->read_stat(st) != 0 || p->read_statm(m) != 0)
                ::_exit(13);
        // ...so that another process fits again.
        CProcProcess more;
        ::_exit(more.open(uint32_t(sleeper)) == 0 ? 0 : 14);
    }
    int status = 0;
    ::waitpid(probe, &status, 0);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The run time counts every thread of the process, by pid and with no file;
// stat stays held, statm beside it for a busy process, checked when opened by
// path; all end with the process.
TEST(ProcProcess, RunTimeCountsEveryThreadAndSeesTheProcessEnd)
{
    {
        CProcProcess self;
        ASSERT_EQ(self.open(uint32_t(::getpid())), 0);
        timespec before{}, thread_cpu{}, after{};
        ASSERT_EQ(::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before), 0);
        // A thread other than the main one spins a while, then ends: its time
        // stays in the process's count.
        std::thread([&thread_cpu] {
            timespec now{};
            do
                ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            while (now.tv_sec == 0 && now.tv_nsec < 20'000'000);
            thread_cpu = now;
        }).join();
        uint64_t run = 0;
        ASSERT_EQ(self.read_run_time(run), 0);
        ASSERT_EQ(::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after), 0);
        auto ns = [](const timespec& t) { return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec); };
        EXPECT_GE(run, ns(before) + ns(thread_cpu));
        EXPECT_LE(run, ns(after));
    }

    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    CProcProcess p;
    ASSERT_EQ(p.open(uint32_t(pid)), 0);
    p.release_dir();
    uint64_t run = 0;
    EXPECT_EQ(p.read_run_time(run), 0);
    proc_stat_fields st;
    ASSERT_EQ(p.read_stat(st), 0);
    EXPECT_EQ(st.ppid, ::getpid());
    proc_statm_fields m;
    EXPECT_EQ(p.read_statm(m), 0);
    // Busy: statm held beside stat, opened by path and checked.
    p.keep_busy_files(true);
    EXPECT_TRUE(p.keeps_busy_files());
    ASSERT_EQ(p.read_stat(st), 0);
    EXPECT_EQ(st.ppid, ::getpid());
    EXPECT_EQ(p.read_statm(m), 0);
    EXPECT_GT(m.resident, 0u);

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(p.read_run_time(run), ESRCH);
    EXPECT_NE(p.read_stat(st), 0);
    EXPECT_NE(p.read_statm(m), 0);
    EXPECT_FALSE(p.is_running());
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

// A listing of a range of pids holds exactly the table's pids in it, whether
// it starts or ends on a live pid, just past one or past them all.
TEST(ProcTable, ListingFromAPidHoldsTheTailOfTheTable)
{
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i)
        children.push_back(start_sleeper());
    std::vector<uint32_t> pids(children.begin(), children.end());
    std::sort(pids.begin(), pids.end());
    ASSERT_GT(pids[0], 0u);

    // The whole table first, as the poller lists it: later listings may then
    // start where the kernel resumes one.
    const auto all = proc_table__list_pids();
    for (uint32_t pid : pids)
        EXPECT_TRUE(std::binary_search(all.begin(), all.end(), pid)) << pid;

    constexpr uint32_t top = UINT32_MAX;
    struct {
        uint32_t from, to;
        std::vector<bool> listed;
    } cases[] = {
        {0, top, {true, true, true}},
        {1, top, {true, true, true}},
        {pids[0], top, {true, true, true}},
        {pids[1], top, {false, true, true}},
        {pids[1] + 1, top, {false, false, true}},
        {pids[2], top, {false, false, true}},
        {pids[2] + 1, top, {false, false, false}},
        {pids[0], pids[1], {true, true, false}},
        {pids[0] + 1, pids[2] - 1, {false, true, false}},
        {pids[1], pids[1], {false, true, false}},
    };
    for (const auto& c : cases) {
        const auto tail = proc_table__list_pids_from(c.from, c.to);
        EXPECT_TRUE(std::is_sorted(tail.begin(), tail.end()));
        EXPECT_TRUE(tail.empty() || (tail.front() >= c.from && tail.back() <= c.to)) << c.from;
        for (size_t i = 0; i < pids.size(); ++i)
            EXPECT_EQ(std::binary_search(tail.begin(), tail.end(), pids[i]), c.listed[i])
                << "from " << c.from << " to " << c.to << ", pid " << pids[i];
    }
    EXPECT_TRUE(proc_table__list_pids_from(4'194'304).empty());

    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}
