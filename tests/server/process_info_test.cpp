#include "server/process_info.h"

#include "foundation/crypto.h"
#include "foundation/sync.h"
#include "platform/proc_priority.h"
#include "platform/proc_table.h"
#include "protocol/process_snapshot.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/runner_priority.h"
#include "tests/support/test_children.h"

namespace
{

const std::string bin_dir = QUM_BIN_DIR;
const std::string target_path = bin_dir + "/qum_test_target";
const std::string gl_library = bin_dir + "/libGLX_testvendor.so";

std::string real(const std::string& p)
{
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? buf : p;
}

// The target program; by default waits for its "ready" line.
struct target_child : test_child {
    explicit target_child(const std::vector<std::string>& args, bool wait_ready = true)
        : test_child(target_path, args)
    {
        if (wait_ready) {
            EXPECT_EQ(read_line(), "ready");
        }
    }
};

struct opened {
    process_info info;
    process_info__snapshot snap;
    explicit opened(uint32_t pid, int64_t (*clock)() = nullptr) : info(clock)
    {
        byte_vector scratch;
        ok = info.open(pid, scratch);
    }
    void update()
    {
        locked_counter budget;
        budget.reset(2);
        info.update(snap, &budget);
    }
    bool ok = false;
};

std::string narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}

} // namespace

TEST(ProcessInfo, IdentityAndCountersOfAChild)
{
    target_child child({"--idle", "3", "--fds", "20", "--dlopen", gl_library, "--mb", "8"});
    opened p(uint32_t(child.pid));
    ASSERT_TRUE(p.ok);
    p.update();
    const process_info__snapshot& s = p.snap;

    EXPECT_EQ(s.pid, uint32_t(child.pid));
    EXPECT_EQ(narrow(s.path), real(target_path));
    EXPECT_EQ(narrow(s.command_line), target_path + " --idle 3 --fds 20 --dlopen " + gl_library + " --mb 8");
    passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(narrow(s.owner_user), pw->pw_name);
    EXPECT_EQ(s.is_64bit, sizeof(void*) == 8 ? 1 : 0);
    EXPECT_EQ(s.thread_count, 4u);
    EXPECT_GE(s.handle_count, 23u); // stdin, stdout, stderr and the 20 opened
    EXPECT_LT(s.handle_count, 40u);
    EXPECT_EQ(s.uses_3d, 1);
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.exit_code, process_info::still_active);
    EXPECT_EQ(s.priority_class, runner_priority_class());
    EXPECT_EQ(s.priority_error, priority_error__none);
    EXPECT_GE(s.working_set, 8u << 20);
    EXPECT_GE(s.private_bytes, 8u << 20);
    EXPECT_FALSE(p.info.is_protected());

    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    ASSERT_EQ(s.affinity.size(), 64u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(s.affinity[size_t(i)], CPU_ISSET(i, &mine) ? 1 : 0) << i;

    // An icon is always there: its own or the default one, 32 x 32 pixels.
    EXPECT_EQ(s.icon_width, 32u);
    EXPECT_EQ(s.icon_height, 32u);
    byte_vector pixels;
    ASSERT_TRUE(crypto__gunzip_into(s.icon_bytes(), pixels));
    EXPECT_EQ(pixels.size(), 32u * 32 * 4);

    // Niced children read back by ranges. Another's renice shows once the
    // process has run (its idle threads wake every 20 ms).
    ASSERT_EQ(::setpriority(PRIO_PROCESS, id_t(child.pid), 12), 0);
    p.update();
    for (int i = 0; i < 200 && p.snap.priority_class != priority_class__below_normal; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p.update();
    }
    EXPECT_EQ(p.snap.priority_class, priority_class__below_normal);
}

TEST(ProcessInfo, WithoutAGraphicsLibraryNoneIsSeen)
{
    target_child child({});
    opened p(uint32_t(child.pid));
    ASSERT_TRUE(p.ok);
    p.update();
    EXPECT_EQ(p.snap.uses_3d, 0);
    EXPECT_EQ(p.snap.thread_count, 1u);
}

// The working set is VmRSS to the byte: the stat line's resident count is
// a per-CPU estimate that lags a process that just touched its pages.
TEST(ProcessInfo, WorkingSetIsVmRssAndGrowsWithTouchedMemory)
{
    target_child child({});
    opened p(uint32_t(child.pid));
    ASSERT_TRUE(p.ok);
    p.update();
    uint64_t before = p.snap.working_set, private_before = p.snap.private_bytes;
    ASSERT_EQ(child.command("alloc 64"), "ok");
    p.update();
    EXPECT_GE(p.snap.working_set, before + (60u << 20));
    EXPECT_GE(p.snap.private_bytes, private_before + (60u << 20));
    EXPECT_GE(p.info.memory.peak_working_set, p.snap.working_set);
    CProcProcess probe;
    proc_status_fields status;
    ASSERT_EQ(probe.open(uint32_t(child.pid)), 0);
    ASSERT_EQ(probe.read_status(status), 0);
    EXPECT_EQ(p.snap.working_set, status.vm_rss);
}

TEST(ProcessInfo, StartTimeIsUtcAndStableAcrossTimeZones)
{
    time_t before = ::time(nullptr);
    target_child child({});
    opened p(uint32_t(child.pid));
    ASSERT_TRUE(p.ok);

    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    std::vector<uint64_t> seen;
    for (const char* tz : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "NZST-12NZDT"}) {
        ::setenv("TZ", tz, 1);
        ::tzset();
        p.update();
        seen.push_back(p.snap.start_time);
    }
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    for (uint64_t t : seen)
        EXPECT_EQ(t, seen[0]);
    // The boot time is whole seconds and the start is cut to whole seconds.
    EXPECT_GE(int64_t(seen[0]), int64_t(before) - 2);
    EXPECT_LE(int64_t(seen[0]), int64_t(::time(nullptr)) + 1);
}

TEST(ProcessInfo, CpuNowMatchesTheChildsOwnClock)
{
    const uint32_t cpus = proc__processor_count();
    const uint32_t spinners = std::min<uint32_t>(2, cpus);
    target_child child({"--spin", std::to_string(spinners)});
    opened p(uint32_t(child.pid));
    ASSERT_TRUE(p.ok);
    // The child's own CPU clock is the reference: the machine may be busy with
    // other work, so the share it actually got is what the reading must show.
    p.update();
    auto t0 = std::chrono::steady_clock::now();
    double c0 = std::stod(child.command("cpu"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    double c1 = std::stod(child.command("cpu"));
    p.update();
    double span = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    double expected = (c1 - c0) / span / cpus * 100.0;
    EXPECT_GT(p.snap.cpu_now, expected * 0.7 - 1) << "expected about " << expected;
    EXPECT_LT(p.snap.cpu_now, expected * 1.3 + 1) << "expected about " << expected;
    EXPECT_LE(p.snap.cpu_now, 100.0 * spinners / cpus * 1.1 + 1);
    EXPECT_GT(p.snap.cpu_1min, 0.0);
}

namespace
{
int64_t fake_now = 0;
int64_t fake_clock()
{
    return fake_now;
}

// Passes a quarter of a second apart on the injected clock.
void passes(opened& p, int n)
{
    for (int i = 0; i < n; ++i) {
        fake_now += 250'000'000;
        p.update();
    }
}

// The child works as the command says between two passes; the next pass's
// reading must match the CPU time the child's own clock gave it.
void work_shows_in_the_next_pass(target_child& child, opened& p, const std::string& command)
{
    const double c0 = std::stod(child.command("cpu"));
    ASSERT_EQ(child.command(command), "ok");
    const double c1 = std::stod(child.command("cpu"));
    passes(p, 1);
    const double expected = (c1 - c0) / 250e6 / p.info.processor_count * 100.0;
    // Ticks are 10 ms: a 300 ms burst is read to within a few of them.
    EXPECT_GT(p.snap.cpu_now, expected * 0.8) << command << ": expected about " << expected;
    EXPECT_LT(p.snap.cpu_now, expected * 1.2 + 0.5) << command << ": expected about " << expected;
}
} // namespace

TEST(ProcessInfo, AveragesOverFewerAndMoreSamplesThanTheRingsHold)
{
    target_child child({});
    fake_now = 1'000'000'000;
    // The idle child's own ticks, read at opening, are the base. Just after
    // "ready" it may still be charged a tick for its start, so the opening is
    // kept only between two equal readings.
    CProcProcess probe;
    ASSERT_EQ(probe.open(uint32_t(child.pid)), 0);
    auto child_ticks = [&] {
        proc_stat_fields st;
        EXPECT_EQ(probe.read_stat(st), 0);
        return st.utime + st.stime;
    };
    std::unique_ptr<opened> p;
    uint64_t ticks = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint64_t before = child_ticks();
        p = std::make_unique<opened>(uint32_t(child.pid), fake_clock);
        ticks = child_ticks();
        if (before == ticks)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(p->ok);
    process_info& info = p->info;
    info.processor_count = 4;
    const uint64_t hz = proc__clock_ticks();

    // Load of step k: k % 5 processors' worth of a 4-processor machine over one second.
    auto step = [&](int k) {
        fake_now += 1'000'000'000;
        ticks += uint64_t(k % 5) * hz;
        double load = info.sample_cpu_at(fake_now, ticks);
        EXPECT_DOUBLE_EQ(load, std::min(100.0, (k % 5) * 25.0)) << k;
        return std::min(100.0, (k % 5) * 25.0);
    };
    std::vector<double> loads;
    for (int k = 0; k < 10; ++k)
        loads.push_back(step(k));
    auto mean_of_last = [&](size_t n) {
        n = std::min(n, loads.size());
        double s = 0;
        for (size_t i = loads.size() - n; i < loads.size(); ++i)
            s += loads[i];
        return s / double(n);
    };
    EXPECT_NEAR(info.cpu_average_short(), mean_of_last(10), 1e-9);
    EXPECT_NEAR(info.cpu_average_long(), mean_of_last(10), 1e-9);

    for (int k = 10; k < 3000; ++k) // past the recount threshold too
        loads.push_back(step(k));
    EXPECT_NEAR(info.cpu_average_short(), mean_of_last(240), 1e-9);
    EXPECT_NEAR(info.cpu_average_long(), mean_of_last(1200), 1e-9);

    // A clock that stands still or steps back gives no sample and no NaN.
    double last = loads.back();
    EXPECT_DOUBLE_EQ(info.sample_cpu_at(fake_now, ticks + 10 * hz), last);
    EXPECT_DOUBLE_EQ(info.sample_cpu_at(fake_now - 5'000'000'000, ticks + 10 * hz), last);
    EXPECT_NEAR(info.cpu_average_short(), mean_of_last(240), 1e-9);
    // Ticks that go backwards count as idle, not as a wrapped giant.
    fake_now += 1'000'000'000;
    EXPECT_DOUBLE_EQ(info.sample_cpu_at(fake_now, 5), 0.0);
}

// A minute of quiet passes (on an injected clock), then the process works:
// the very next pass shows its CPU, and the averages take it in at once.
TEST(ProcessInfo, QuietMinuteThenSpinningShowsInTheNextPass)
{
    target_child child({});
    fake_now = 1'000'000'000;
    opened p(uint32_t(child.pid), fake_clock);
    ASSERT_TRUE(p.ok);
    passes(p, 240);
    ASSERT_EQ(p.snap.running, 1);
    const double quiet_1min = p.snap.cpu_1min, quiet_5min = p.snap.cpu_5min;
    EXPECT_LT(quiet_1min, 0.5); // at most a tick charged as it started

    work_shows_in_the_next_pass(child, p, "spin 300");
    // One new sample among 240 (and 241) held.
    EXPECT_NEAR(p.snap.cpu_1min, p.snap.cpu_now / 240 + quiet_1min, 0.01);
    EXPECT_NEAR(p.snap.cpu_5min, p.snap.cpu_now / 241 + quiet_5min, 0.01);
}

// A process that does not run is looked at through its run time alone: its
// record still shows what a full read shows, work on a thread it starts
// shows in the next pass, and a change made from outside within the slow
// refresh.
// Waits until the child's CPU time and resident size stand still for 50 ms:
// on a loaded machine it may still be finishing its start after "ready".
void settle(pid_t pid)
{
    CProcProcess probe;
    ASSERT_EQ(probe.open(uint32_t(pid)), 0);
    auto reading = [&] {
        proc_stat_fields st;
        proc_statm_fields m;
        EXPECT_EQ(probe.read_stat(st), 0);
        EXPECT_EQ(probe.read_statm(m), 0);
        return std::make_pair(st.utime + st.stime, m.resident);
    };
    auto last = reading();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto now = reading();
        if (now == last)
            return;
        last = now;
    }
}

TEST(ProcessInfo, QuietProcessShowsWhatAFullReadShowsAndWhatItsThreadsDo)
{
    target_child child({});
    settle(child.pid);
    fake_now = 1'000'000'000;
    opened p(uint32_t(child.pid), fake_clock);
    ASSERT_TRUE(p.ok);
    passes(p, 8);
    opened fresh(uint32_t(child.pid));
    ASSERT_TRUE(fresh.ok);
    fresh.update();
    const process_info__snapshot &a = p.snap, &b = fresh.snap;
    EXPECT_EQ(a.running, 1);
    EXPECT_EQ(a.cpu_now, 0.0);
    EXPECT_EQ(a.pid, b.pid);
    EXPECT_TRUE(a.path == b.path && a.command_line == b.command_line && a.owner_user == b.owner_user);
    EXPECT_EQ(a.start_time, b.start_time);
    EXPECT_EQ(a.priority_class, b.priority_class);
    EXPECT_EQ(a.affinity, b.affinity);
    EXPECT_EQ(a.thread_count, b.thread_count);
    EXPECT_EQ(a.handle_count, b.handle_count);
    EXPECT_EQ(a.working_set, b.working_set);
    EXPECT_EQ(a.private_bytes, b.private_bytes);
    EXPECT_EQ(a.icon_pixels, b.icon_pixels) << "one shared copy of the same icon";

    // The main thread only waits while a thread of its own works.
    work_shows_in_the_next_pass(child, p, "thread-spin 300");

    // Reniced by someone else while it sleeps.
    ASSERT_EQ(::setpriority(PRIO_PROCESS, id_t(child.pid), 19), 0);
    passes(p, int(process_info::slow_refresh_ns / 250'000'000) + 1);
    EXPECT_EQ(p.snap.priority_class, priority_class__from_nice(19));
}

// A process that does not run between its opening and its first update
// (here it is stopped) still shows its memory and descriptors at once. The
// slow re-reads of processes opened together are spread by pid over the
// refresh period; a pid whose turn comes late has nothing else due at its
// first update, so the children here are started until one has such a pid.
TEST(ProcessInfo, AProcessOpenedAtRestShowsItsMemoryAndDescriptorsAtOnce)
{
    for (const char* threads : {"0", "2"}) {
        SCOPED_TRACE(std::string("idle threads: ") + threads);
        std::unique_ptr<target_child> started;
        for (int i = 0; i < 64 && (!started || started->pid % 16 >= 4); ++i)
            started = std::make_unique<target_child>(std::vector<std::string>{"--idle", threads});
        ASSERT_LT(started->pid % 16, 4);
        target_child& child = *started;
        settle(child.pid);
        ASSERT_EQ(::kill(child.pid, SIGSTOP), 0);
        opened p(uint32_t(child.pid));
        ASSERT_TRUE(p.ok);
        p.update();
        CProcProcess probe;
        proc_status_fields status;
        ASSERT_EQ(probe.open(uint32_t(child.pid)), 0);
        ASSERT_EQ(probe.read_status(status), 0);
        uint32_t fds = 0;
        ASSERT_EQ(probe.count_fds(fds), 0);
        ::kill(child.pid, SIGCONT);
        EXPECT_EQ(p.snap.running, 1);
        EXPECT_EQ(p.snap.working_set, status.vm_rss);
        EXPECT_GT(p.snap.working_set, 0u);
        EXPECT_GT(p.snap.private_bytes, 0u);
        EXPECT_EQ(p.snap.handle_count, fds);
    }
}

// How many of this program's descriptors are open on /proc/PID/name.
int files_open_on(pid_t pid, const std::string& name)
{
    const std::string target = "/proc/" + std::to_string(pid) + "/" + name;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == target)
            ++n;
    }
    return n;
}

// A process that keeps running has its stat line and resident size read
// through files held open for it, given back once it rests; with one thread
// or several, busy or at rest, the resident size read is the kernel's own.
TEST(ProcessInfo, ABusyProcessHoldsItsFilesWhileItRunsAndItsResidentSizeStaysTrue)
{
    for (const char* threads : {"0", "2"}) {
        SCOPED_TRACE(std::string("idle threads: ") + threads);
        target_child child({"--idle", threads});
        fake_now = 1'000'000'000;
        opened p(uint32_t(child.pid), fake_clock);
        ASSERT_TRUE(p.ok);
        auto resident_is_true = [&] {
            CProcProcess probe;
            proc_status_fields status;
            ASSERT_EQ(probe.open(uint32_t(child.pid)), 0);
            ASSERT_EQ(probe.read_status(status), 0);
            EXPECT_EQ(p.snap.working_set, status.vm_rss);
        };
        // Passes a little real time apart until the files are given back:
        // the child's start may keep it busy for the first of them.
        auto rest = [&] {
            for (int i = 0; i < 300 && files_open_on(child.pid, "statm") != 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                passes(p, 1);
            }
            return files_open_on(child.pid, "statm") == 0;
        };
        ASSERT_TRUE(rest()) << "never at rest";

        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(child.command("spin 30"), "ok");
            passes(p, 1);
        }
        EXPECT_EQ(files_open_on(child.pid, "statm"), 1) << "held after two busy passes";
        EXPECT_EQ(files_open_on(child.pid, "stat"), 1);
        ASSERT_EQ(child.command("alloc 32"), "ok");
        passes(p, 1);
        resident_is_true();

        EXPECT_TRUE(rest()) << "given back at rest";
        resident_is_true();
        ASSERT_EQ(child.command("alloc 32"), "ok");
        passes(p, 1);
        resident_is_true();
    }
}

TEST(ProcessInfo, ProcessThatEndsBetweenListingAndReading)
{
    {
        target_child child({});
        pid_t pid = child.pid;
        auto pids = proc_table__list_pids();
        ASSERT_TRUE(std::binary_search(pids.begin(), pids.end(), uint32_t(pid)));
        child.end();
        opened p(static_cast<uint32_t>(pid));
        EXPECT_FALSE(p.ok);
    }
    {
        target_child child({});
        opened p(uint32_t(child.pid));
        ASSERT_TRUE(p.ok);
        child.end();
        p.update();
        EXPECT_EQ(p.snap.running, 0);
        EXPECT_EQ(p.snap.exit_code, 0u);
        EXPECT_EQ(p.snap.cpu_now, 0.0);
        EXPECT_EQ(p.snap.working_set, 0u);
        EXPECT_EQ(p.snap.handle_count, 0u);
        EXPECT_FALSE(narrow(p.snap.path).empty()); // what was read at opening stays
    }
}

TEST(ProcessInfo, PathReadBeforeExecIsReadAgain)
{
    // Opened while the target is still its first image, which must not stick,
    // however late the exec comes: the target becomes /bin/sleep only when
    // told to, after the opening.
    target_child child({"--exec-on-input", "/bin/sleep", "30"});
    opened p(uint32_t(child.pid));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(narrow(p.info.path), real(target_path));
    // Read again once settled, the same image is no new identity.
    p.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    p.update();
    EXPECT_EQ(p.snap.identity_generation, 0u);
    const std::string go = "exec\n";
    ASSERT_EQ(::write(child.to_child, go.data(), go.size()), ssize_t(go.size()));
    CProcProcess probe;
    ASSERT_EQ(probe.open(uint32_t(child.pid)), 0);
    using namespace std::string_literals;
    std::string args;
    for (int i = 0; i < 1000 && (probe.read_cmdline_raw(args) != 0 || args != "/bin/sleep\0"
                                                                              "30\0"s);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p.update();
    EXPECT_EQ(narrow(p.snap.path), real("/bin/sleep"));
    EXPECT_EQ(narrow(p.snap.command_line), "/bin/sleep 30");
    EXPECT_EQ(p.snap.uses_3d, 0);
    EXPECT_EQ(p.snap.identity_generation, 1u) << "clients are sent the new image whole";
}

// An exec that keeps the name is a new image all the same: a worker that runs
// another program of the same file name, and one that runs itself again with
// other arguments, show the new path and command line within two updates.
TEST(ProcessInfo, ExecThatKeepsTheNameIsSeen)
{
    const std::string dir = "/tmp/qum_exec_name_" + std::to_string(::getpid());
    const std::string a = dir + "/a/worker", b = dir + "/b/worker";
    for (const std::string& copy : {a, b}) {
        const std::string folder = copy.substr(0, copy.rfind('/'));
        ASSERT_EQ(
            std::system(("mkdir -p '" + folder + "' && cp '" + target_path + "' '" + copy + "'").c_str()), 0);
    }
    const struct {
        std::vector<std::string> args;
        std::string path, command_line;
    } cases[] = {
        {{"trusted", "--exec-on-input", b, "EVIL-PAYLOAD"}, b, b + " EVIL-PAYLOAD"},
        {{"--exec-on-input", a, "--idle", "1", "again"}, a, a + " --idle 1 again"},
    };
    for (const auto& c : cases) {
        test_child child(a, c.args);
        ASSERT_EQ(child.read_line(), "ready");
        opened p(uint32_t(child.pid));
        ASSERT_TRUE(p.ok);
        p.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        p.update();
        ASSERT_EQ(narrow(p.snap.path), a);
        ASSERT_EQ(p.snap.identity_generation, 0u);
        ASSERT_EQ(child.command("go"), "ready") << "the new image is up";
        for (int pass = 0; pass < 2 && narrow(p.snap.command_line) != c.command_line; ++pass)
            p.update();
        EXPECT_EQ(narrow(p.snap.path), c.path);
        EXPECT_EQ(narrow(p.snap.command_line), c.command_line);
        EXPECT_EQ(p.snap.identity_generation, 1u) << "clients are sent the new image whole";
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// With address randomisation off (setarch -R, open to every user) an exec of
// another copy of the program, with arguments of the same lengths, keeps the
// name and the memory layout; run again, the program keeps its file too.
// What tells: the kernel's announcement, the program file where nothing is
// announced, and the file once more after announcements were lost.
TEST(ProcessInfo, ExecUnderAFixedLayoutIsSeen)
{
    if (::access("/usr/bin/setarch", X_OK) != 0)
        GTEST_SKIP() << "setarch is not installed";
    const std::string dir = "/tmp/qum_fixed_layout_" + std::to_string(::getpid());
    const std::string a = dir + "/a/worker", b = dir + "/b/worker";
    for (const std::string& copy : {a, b}) {
        std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
        std::filesystem::copy_file(target_path, copy, std::filesystem::copy_options::overwrite_existing);
    }
    const auto layout_of = [](pid_t pid) {
        proc_stat_fields st;
        CProcProcess probe;
        return probe.open(uint32_t(pid), &st) == 0 ? st.image_mark : 0;
    };
    struct step {
        std::string program, last_argument;
    };
    const struct {
        const char* name;
        bool announced;
        void (*hint)(process_info&);
        std::vector<step> steps;
        // An update misses the exec before the hint comes; the process has
        // not run since.
        bool missed_first = false;
    } cases[] = {
        {"announced", true, [](process_info& p) { p.exec_announced(); }, {{b, "s2"}, {b, "s3"}}},
        {"nothing announced", false, nullptr, {{b, "s2"}}},
        {"announcements lost", true, [](process_info& p) { p.check_executable(); }, {{b, "s2"}}},
        {"loss heard a pass late", true, [](process_info& p) { p.check_executable(); }, {{b, "s2"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_child child("/usr/bin/setarch", {"-R", a, "--exec-line-on-input", "s1"});
        ASSERT_EQ(child.read_line(), "ready");
        opened p(uint32_t(child.pid));
        ASSERT_TRUE(p.ok);
        p.info.set_execs_announced(c.announced);
        p.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        p.update();
        ASSERT_EQ(narrow(p.snap.path), a);
        ASSERT_EQ(p.snap.identity_generation, 0u);
        const uint64_t layout = layout_of(child.pid);
        ASSERT_NE(layout, 0u);
        uint32_t generation = 0;
        for (const auto& s : c.steps) {
            const std::string command_line = s.program + " --exec-line-on-input " + s.last_argument;
            ASSERT_EQ(child.command(command_line), "ready") << "the new image is up";
            ASSERT_EQ(layout_of(child.pid), layout) << "the layout moved: this run cannot show the fault";
            if (c.missed_first) {
                p.update();
                ASSERT_EQ(narrow(p.snap.path), a);
            }
            if (c.hint)
                c.hint(p.info);
            p.update();
            EXPECT_EQ(narrow(p.snap.path), s.program);
            EXPECT_EQ(narrow(p.snap.command_line), command_line);
            EXPECT_EQ(p.snap.identity_generation, ++generation) << "clients are sent the new image whole";
        }
    }
    std::filesystem::remove_all(dir);
}

// An image the server may not read is of no size it can tell, which is not
// 32 bits: init's, looked at by a user other than root.
TEST(ProcessInfo, ImageThatCannotBeReadHasUndeterminedBitness)
{
    CProcProcess probe;
    uint32_t owner = 1;
    if (probe.open(1) != 0 || probe.read_owner_uid(owner) != 0 || owner != 0)
        GTEST_SKIP() << "init is not root's in this pid namespace";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(100);
        opened init(1);
        if (!init.ok)
            ::_exit(101);
        init.update();
        ::_exit(init.snap.is_64bit);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 101)
        GTEST_SKIP() << "init cannot be looked at by another user here (hidden /proc)";
    EXPECT_EQ(WEXITSTATUS(status), bitness__undetermined);
}

TEST(ProcessInfo, SystemProcessesAreProtected)
{
    opened init(1);
    ASSERT_TRUE(init.ok);
    EXPECT_TRUE(init.info.is_protected());
    EXPECT_FALSE(init.info.detect_3d_modules(nullptr));

    // A kernel thread, when this pid namespace shows any: no executable, its
    // name as its path, no command line.
    proc_stat_fields st;
    CProcProcess probe;
    if (probe.open(2) != 0 || probe.read_stat(st) != 0 || !st.is_kernel_thread())
        GTEST_SKIP() << "no kernel thread visible in this pid namespace";
    opened k(2);
    ASSERT_TRUE(k.ok);
    k.update();
    EXPECT_TRUE(k.info.is_protected());
    EXPECT_EQ(narrow(k.snap.path), st.comm);
    EXPECT_EQ(k.snap.is_64bit, proc__kernel_bits() == 64 ? bitness__64 : bitness__32);
    EXPECT_TRUE(k.snap.command_line.empty());
    EXPECT_EQ(k.snap.uses_3d, 0);
    EXPECT_EQ(k.snap.icon_width, 32u);
}

// A kernel worker is renamed by the work it takes up ("kworker/0:1-events",
// then "kworker/0:1-mm_percpu_wq"), and its name is its path: each new name
// comes with a new identity, as an exec's new image does, so that clients
// are sent it whole instead of keeping the old one. An idle machine renames
// several a second; one where none is renamed within the wait cannot show it.
TEST(ProcessInfo, AKernelWorkersNewNameComesWithANewIdentity)
{
    struct watched {
        std::unique_ptr<opened> worker;
        std::wstring path;
        uint32_t generation = 0;
    };
    std::vector<watched> workers;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto pid = uint32_t(std::stoul(name));
        proc_stat_fields st;
        CProcProcess probe;
        if (probe.open(pid, &st) != 0 || !st.is_kernel_thread() || st.comm.rfind("kworker/", 0) != 0)
            continue;
        auto w = std::make_unique<opened>(pid);
        if (!w->ok)
            continue;
        w->update();
        workers.push_back({std::move(w), {}, 0});
        workers.back().path = workers.back().worker->snap.path;
        workers.back().generation = workers.back().worker->snap.identity_generation;
    }
    if (workers.empty())
        GTEST_SKIP() << "no kernel worker visible in this pid namespace";

    size_t renamed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (renamed < 3 && std::chrono::steady_clock::now() < until) {
        ::sync(); // work for the kernel's writeback and block workers
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (watched& w : workers) {
            w.worker->update();
            const process_info__snapshot& s = w.worker->snap;
            if (s.path == w.path)
                continue;
            ++renamed;
            EXPECT_NE(s.identity_generation, w.generation) << narrow(w.path) << " -> " << narrow(s.path);
            EXPECT_EQ(s.kernel_thread, 1);
            w.path = s.path;
            w.generation = s.identity_generation;
        }
    }
    if (renamed == 0)
        GTEST_SKIP() << "no kernel worker took up other work within 20 s";
}
