#include "server/threaded_sysinfo.h"

#include "platform/proc_priority.h"
#include "platform/process_spawn.h"
#include "protocol/process_snapshot.h"
#include "server/poll_pacer.h"
#include "server/system_info.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/runner_priority.h"
#include "tests/support/test_children.h"

namespace
{

// --- pacing -----------------------------------------------------------------

std::atomic<int64_t> fake_now_ns{0};
int64_t fake_now()
{
    return fake_now_ns.load();
}
void advance_ms(int64_t ms)
{
    fake_now_ns += ms * 1'000'000;
}

TEST(PollPacer, RestFollowsThePassAlone)
{
    struct case_t {
        int64_t pass_ms;
        uint32_t rest_ms;
    } cases[] = {{0, 250}, {100, 150}, {124, 126}, {125, 125}, {200, 125}, {249, 125}, {900, 125}};
    poll_pacer pacer(fake_now);
    for (const auto& c : cases) {
        // A long rest before the pass must not count: it did in the fault.
        advance_ms(400);
        pacer.pass_begins();
        advance_ms(c.pass_ms);
        EXPECT_EQ(pacer.rest_ms(), c.rest_ms) << "pass of " << c.pass_ms << " ms";
    }
}

TEST(PollPacer, PeriodHoldsAt250MsOverManyPasses)
{
    const int64_t pass_lengths[] = {100, 37, 0, 124, 80, 5};
    poll_pacer pacer(fake_now);
    int64_t previous_start = -1;
    for (int i = 0; i < 1000; ++i) {
        pacer.pass_begins();
        int64_t start = fake_now() / 1'000'000;
        if (previous_start >= 0) {
            ASSERT_EQ(start - previous_start, 250) << "pass " << i;
        }
        previous_start = start;
        advance_ms(pass_lengths[i % std::size(pass_lengths)]);
        advance_ms(pacer.rest_ms());
    }
    // A long pass is followed by the floor alone.
    pacer.pass_begins();
    int64_t start = fake_now() / 1'000'000;
    advance_ms(200);
    advance_ms(pacer.rest_ms());
    pacer.pass_begins();
    EXPECT_EQ(fake_now() / 1'000'000 - start, 325);
}

// --- threads and stopping ------------------------------------------------------

// Without the helper programs: they and their shared blocks are tested apart.
threaded_sysinfo__options quiet_options()
{
    threaded_sysinfo__options options;
    options.system.supervise_helpers = false;
    return options;
}

using steady = std::chrono::steady_clock;

int64_t ms_since(steady::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count();
}

process_map* wait_for_map(threaded_sysinfo& poller, int64_t limit_ms = 20000)
{
    auto t0 = steady::now();
    while (ms_since(t0) < limit_ms) {
        if (process_map* map = poller.take_process_map())
            return map;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

TEST(ThreadedSysinfoStop, StopDuringTheFirstDelayRunsNoPass)
{
    auto poller = std::make_unique<threaded_sysinfo>(nullptr, quiet_options());
    auto t0 = steady::now();
    auto counts = poller->counts();
    poller.reset();
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(counts.passes, 0u);
}

TEST(ThreadedSysinfoStop, StopWhileTheWorkerIdlesEndsWithinOnePeriod)
{
    threaded_sysinfo__options options = quiet_options();
    options.first_pass_delay_ms = 0;
    auto poller = std::make_unique<threaded_sysinfo>(nullptr, options);
    // A map has just been published: the worker now waits for the next pass.
    process_map* map = wait_for_map(*poller);
    ASSERT_NE(map, nullptr);
    poller->recycle_process_map(map);
    auto t0 = steady::now();
    poller.reset();
    EXPECT_LT(ms_since(t0), int64_t(poll_pacer::period_ms));
}

// --- passes run by the test ---------------------------------------------------------

struct sleep_child {
    int pid = 0;
    sleep_child() { EXPECT_EQ(process_spawn__start("/bin/sleep", {"sleep", "30"}, pid), 0); }
    // Killed and left a zombie: ended, but its pid not yet free.
    void kill_unreaped()
    {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
    }
    ~sleep_child()
    {
        if (pid > 0) {
            process_spawn__kill(pid);
            int code = 0;
            process_spawn__wait(pid, 5000, code);
        }
    }
};

class ManualPasses : public ::testing::Test
{
  protected:
    ManualPasses()
    {
        threaded_sysinfo__options options = quiet_options();
        options.start_poller = false;
        poller = std::make_unique<threaded_sysinfo>(nullptr, options);
    }
    ~ManualPasses() override
    {
        if (held)
            poller->recycle_process_map(held);
    }
    // Runs a pass and holds its map, handing the previous one back.
    process_map& pass_and_take()
    {
        EXPECT_TRUE(poller->run_pass());
        process_map* map = poller->take_process_map();
        EXPECT_NE(map, nullptr);
        if (held)
            poller->recycle_process_map(held);
        held = map;
        return *held;
    }

    std::unique_ptr<threaded_sysinfo> poller;
    process_map* held = nullptr;
};

TEST_F(ManualPasses, ChildAppearsWithItsFieldsAndIsPurgedOnceKilled)
{
    pass_and_take();
    sleep_child child;
    const uint32_t pid = uint32_t(child.pid);
    const uint64_t now = uint64_t(std::time(nullptr));

    process_map& map = pass_and_take();
    ASSERT_TRUE(map.count(pid));
    const process_info__snapshot& s = *map.at(pid);
    EXPECT_EQ(s.pid, pid);
    const std::string path = ss_wide_to_utf8(s.path);
    EXPECT_TRUE(path.size() > 6 && path.substr(path.size() - 6) == "/sleep") << path;
    EXPECT_TRUE(s.command_line == L"sleep 30") << ss_wide_to_utf8(s.command_line);
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.thread_count, 1u);
    EXPECT_FALSE(s.owner_user.empty());
    EXPECT_LE(s.start_time, now + 1);
    EXPECT_GE(s.start_time + 60, now);
    // Every listed process has its own snapshot under its own id.
    for (auto& [id, snap] : map)
        ASSERT_EQ(snap->pid, id);

    child.kill_unreaped();
    process_map& after = pass_and_take();
    EXPECT_FALSE(after.count(pid));
    EXPECT_FALSE(poller->info().processes().count(pid));
}

// Processes that end between two passes, reaped (their pids free at once) or
// left as zombies, are gone from the very next pass's map and table.
TEST_F(ManualPasses, ProcessesEndingBetweenPassesAreGoneFromTheNext)
{
    std::vector<std::unique_ptr<sleep_child>> children;
    for (int i = 0; i < 8; ++i)
        children.push_back(std::make_unique<sleep_child>());
    pass_and_take();
    process_map& before = pass_and_take();
    std::vector<uint32_t> pids;
    for (auto& c : children) {
        pids.push_back(uint32_t(c->pid));
        ASSERT_TRUE(before.count(pids.back())) << pids.back();
    }
    for (size_t i = 0; i < children.size(); ++i) {
        if (i % 2)
            children[i]->kill_unreaped();
        else
            children[i].reset(); // killed and reaped
    }
    process_map& after = pass_and_take();
    for (uint32_t pid : pids) {
        EXPECT_FALSE(after.count(pid)) << pid;
        EXPECT_FALSE(poller->info().processes().count(pid)) << pid;
    }
}

TEST_F(ManualPasses, UntakenMapsAreRecycledAndOnlyTheNewestWaits)
{
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(poller->run_pass());
    // The last pass alone saw this child.
    sleep_child child;
    ASSERT_TRUE(poller->run_pass());
    process_map* newest = poller->take_process_map();
    ASSERT_NE(newest, nullptr);
    EXPECT_TRUE(newest->count(uint32_t(child.pid)));
    EXPECT_EQ(poller->take_process_map(), nullptr);
    // One map filled, one waiting: older ones went back to the pool.
    EXPECT_EQ(poller->counts().maps_created, 2u);

    // The update cycle's own map comes back and is used again.
    ASSERT_TRUE(poller->run_pass());
    poller->recycle_process_map(newest);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(poller->run_pass());
    EXPECT_EQ(poller->counts().maps_created, 2u);
    process_map* last = poller->take_process_map();
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->count(uint32_t(child.pid)));
    poller->recycle_process_map(last);
}

TEST_F(ManualPasses, QueuedCommandRunsAtTheStartOfTheNextPass)
{
    struct seen_t {
        uint32_t target;
        bool target_listed;
    };
    std::vector<seen_t> seen;
    poller->info().command_hook = [&](system_info& info, const process__network_command& c) {
        seen.push_back({c.target().pid, info.processes().count(c.target().pid) > 0});
    };
    pass_and_take();
    sleep_child child;
    const uint32_t pid = uint32_t(child.pid);
    poller->queue_commands(
        {process__network_command(process_command__terminate, process_identifier(pid, L"", 0)),
         process__network_command(process_command__set_priority, 64, process_identifier(pid + 1, L"", 0))});
    EXPECT_TRUE(seen.empty());

    process_map& map = pass_and_take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, pid);
    EXPECT_EQ(seen[1].target, pid + 1);
    // Before that pass listed the processes: the child was not known yet.
    EXPECT_FALSE(seen[0].target_listed);
    EXPECT_TRUE(map.count(pid));

    pass_and_take();
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ManualPasses, QueuedCommandActsBeforeThatPassSnapshotsTheProcess)
{
    sleep_child child;
    const uint32_t pid = uint32_t(child.pid);
    // Long enough asleep that passes read no more than its run time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i)
        pass_and_take();
    process_map& first = pass_and_take();
    ASSERT_TRUE(first.count(pid));
    const process_info__snapshot& seen = *first.at(pid);
    ASSERT_EQ(seen.priority_class, runner_priority_class());
    const uint32_t lower = class_below_runner();
    if (lower == 0)
        GTEST_SKIP() << "the runner is at Idle: no class is lower";
    // Through the process actions, as a client sends it.
    poller->queue_commands({process__network_command(process_command__set_priority, lower,
                                                     process_identifier(pid, seen.path, seen.start_time))});
    process_map& next = pass_and_take();
    ASSERT_TRUE(next.count(pid));
    EXPECT_EQ(next.at(pid)->priority_class, lower);
}

TEST_F(ManualPasses, FailingCommandDoesNotStopThePass)
{
    int calls = 0;
    poller->info().command_hook = [&](system_info&, const process__network_command&) {
        ++calls;
        throw std::runtime_error("command target vanished");
    };
    poller->queue_commands({process__network_command(), process__network_command()});
    process_map& map = pass_and_take();
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(map.empty());
}

// An exec whose announcement the kernel dropped, because more came than it
// holds for the poller: the pass that hears of the loss checks the program
// file of every process, and finds it.
TEST(ExecAnnouncements, AnExecWhoseAnnouncementWasDroppedIsFoundByItsProgramFile)
{
    if (::access("/usr/bin/setarch", X_OK) != 0)
        GTEST_SKIP() << "setarch is not installed";
    std::mutex lock;
    std::vector<std::wstring> lines;
    const auto logged = [&](const wchar_t* text) {
        std::lock_guard guard(lock);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::wstring& l) { return l.find(text) != std::wstring::npos; });
    };
    threaded_sysinfo__options options = quiet_options();
    options.start_poller = false;
    // The least room the kernel gives: a few announcements.
    options.exec_announcement_bytes = 1;
    threaded_sysinfo poller(
        [&](const logbuf& line, bool) {
            std::lock_guard guard(lock);
            lines.push_back(line.to_text().c_str());
        },
        options);
    if (logged(L"exec announcements cannot be heard"))
        GTEST_SKIP() << "the kernel's exec announcements cannot be heard here (CAP_NET_ADMIN, first network "
                        "namespace)";
    const std::string dir = "/tmp/qum_lost_exec_" + std::to_string(::getpid());
    const std::string a = dir + "/a/worker", b = dir + "/b/worker";
    for (const std::string& copy : {a, b}) {
        std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
        std::filesystem::copy_file(QUM_BIN_DIR "/qum_test_target", copy,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    test_child worker("/usr/bin/setarch", {"-R", a, "--exec-line-on-input", "s1"});
    ASSERT_EQ(worker.read_line(), "ready");
    const uint32_t pid = uint32_t(worker.pid);
    process_map* held = nullptr;
    const auto pass = [&]() -> const process_info__snapshot* {
        EXPECT_TRUE(poller.run_pass());
        if (held)
            poller.recycle_process_map(held);
        held = poller.take_process_map();
        return held && held->count(pid) ? held->at(pid) : nullptr;
    };
    pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const process_info__snapshot* before = pass();
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(ss_wide_to_utf8(before->path), a);

    for (int i = 0; i < 64; ++i) {
        int other = 0, code = 0;
        ASSERT_EQ(process_spawn__start("/bin/true", {"true"}, other), 0);
        ASSERT_EQ(process_spawn__wait(other, 20000, code), 0);
    }
    ASSERT_EQ(worker.command(b + " --exec-line-on-input s2"), "ready");
    const process_info__snapshot* after = pass();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(logged(L"dropped exec announcements"), 1);
    EXPECT_EQ(ss_wide_to_utf8(after->path), b);
    EXPECT_EQ(ss_wide_to_utf8(after->command_line), b + " --exec-line-on-input s2");
    EXPECT_EQ(after->identity_generation, before->identity_generation + 1);
    poller.recycle_process_map(held);
    std::filesystem::remove_all(dir);
}

// A root poller in a network namespace of its own (a container) cannot hear
// the kernel either: its warning says why, rather than asking for a
// capability it has, and what tells an exec instead.
TEST(ExecAnnouncements, InAnotherNetworkNamespaceTheWarningNamesTheNamespace)
{
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(result[0]);
        std::string said = "-";
        if (::unshare(CLONE_NEWNET) != 0) {
            said = "unshare: " + std::string(std::strerror(errno));
        } else {
            threaded_sysinfo__options options = quiet_options();
            options.start_poller = false;
            std::mutex lock;
            threaded_sysinfo poller(
                [&](const logbuf& line, bool) {
                    const std::string text = ss_wide_to_utf8(line.to_text());
                    std::lock_guard guard(lock);
                    if (text.find("exec announcements cannot be heard") != std::string::npos)
                        said = text;
                },
                options);
        }
        [[maybe_unused]] const ssize_t n =
            ::write(result[1], said.data(), std::min<size_t>(said.size(), 4096));
        ::_exit(0);
    }
    ::close(result[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, size_t(n));
    ::close(result[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (said.rfind("unshare: ", 0) == 0)
        GTEST_SKIP() << "no network namespace of its own for this test (" << said
                     << "; it needs CAP_SYS_ADMIN)";
    EXPECT_NE(said.find("network namespace"), std::string::npos) << said;
    EXPECT_NE(said.find("only to listeners in the machine's initial network namespace"), std::string::npos)
        << said;
    EXPECT_NE(said.find("program file"), std::string::npos) << said;
    EXPECT_EQ(said.find("CAP_NET_ADMIN"), std::string::npos) << said;
}

} // namespace

// A pass that ends before its rule pass (a dropped map, a failing rule set)
// keeps the ended ids; the next listing must not trip over them.
TEST(SystemInfoTable, EndedIdsKeptOverAPassWithoutRules)
{
    system_info__config config;
    config.supervise_helpers = false;
    system_info info(nullptr, config);
    process_info__table added;
    sleep_child child;
    const uint32_t pid = uint32_t(child.pid);
    info.enumerate_processes(added);
    ASSERT_TRUE(info.processes().count(pid));

    child.kill_unreaped();
    info.enumerate_processes(added);
    info.enumerate_processes(added);
    EXPECT_FALSE(info.processes().count(pid));
    EXPECT_EQ(std::count(info.ended_pids().begin(), info.ended_pids().end(), pid), 1);
    info.apply_rules(250);
    EXPECT_TRUE(info.ended_pids().empty());
}

// A process that starts while a pass reads the others is opened at the end of
// that pass, once; other processes of the machine may start meanwhile.
TEST(SystemInfoTable, ProcessStartedAfterTheListingIsOpenedAtThePassEnd)
{
    system_info__config config;
    config.supervise_helpers = false;
    system_info info(nullptr, config);
    process_info__table added;
    info.enumerate_processes(added);

    // A second pass: the listing at the pass end then reads only the pids
    // handed out since.
    info.enumerate_processes(added);

    sleep_child child;
    const uint32_t pid = uint32_t(child.pid);
    ASSERT_FALSE(info.processes().count(pid));
    ASSERT_TRUE(info.enumerate_processes_started_since(added));
    EXPECT_TRUE(added.count(pid));
    EXPECT_TRUE(info.processes().count(pid));
    info.enumerate_processes_started_since(added);
    EXPECT_FALSE(added.count(pid));
}

// Passes list only the pids handed out since the last listings; once the pids
// wrap, a new process has a lower pid than those and only a listing of the
// whole table finds it, at the pass end or in the next pass.
TEST(SystemInfoTable, ProcessStartedAfterThePidsWrappedIsFound)
{
    system_info__config config;
    config.supervise_helpers = false;
    system_info info(nullptr, config);
    // Past any pid this machine hands out, until the test lets it wrap.
    uint32_t newest = 4'000'000;
    info.newest_pid_source = [&newest](uint32_t& pid) {
        pid = newest;
        return true;
    };
    process_info__table added;
    info.enumerate_processes(added);
    info.enumerate_processes(added);
    ++newest;
    info.enumerate_processes(added);

    sleep_child child;
    const uint32_t pid = uint32_t(child.pid);
    newest = pid;
    info.enumerate_processes_started_since(added);
    info.enumerate_processes(added);
    EXPECT_TRUE(info.processes().count(pid));
}
