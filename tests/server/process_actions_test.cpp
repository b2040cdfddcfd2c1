/*
 * Tests for the server's process commands (priority, affinity, terminate, close windows), run
 * against real child processes, the test process itself, pid 1 and kernel threads. The ActionsTest
 * fixture keeps a pid map of opened processes and sends the action log into log_capture. It passes
 * commands to process_actions with helper pids that the test sets. Each test reads the log through
 * take(), which also empties it. It compares process_control__system_call_count before and after,
 * to prove that a refused or repeated command made no system call.
 */
#include "server/process_actions.h"

#include "foundation/encoding.h"
#include "platform/proc_priority.h"
#include "platform/process_control.h"
#include "protocol/path_cut.h"
#include "protocol/shared_blocks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/ipc_objects.h"
#include "tests/support/test_children.h"

namespace
{

// Test helper programs are looked up in the build's binary folder given by QUM_BIN_DIR.
const std::string bin_dir = QUM_BIN_DIR;
const std::string target_path = bin_dir + "/qum_test_target";
const std::string x_client_path = bin_dir + "/qum_test_x_client";

// Captured log lines as "LEVEL|text after the header".
struct log_capture {
    // Lines collect here until take() drains them, so each check sees only what was logged since
    // the last take.
    std::vector<std::wstring> lines;
    process__log_accessor accessor()
    {
        // The level is read from the second named colour chunk of a line. A line with fewer than
        // two such chunks keeps an empty level, and an unknown tag gives "?".
        return [this](const logbuf& line, bool carry_style) {
            EXPECT_TRUE(carry_style);
            std::wstring level;
            int named = 0;
            for (const auto& chunk : line.chunks())
                if (auto* c = dynamic_cast<const logbuf::color_named*>(chunk.get()); c && ++named == 2)
                    level = c->name == log_tag__ERROR()     ? L"ERROR"
                            : c->name == log_tag__WARNING() ? L"WARNING"
                            : c->name == log_tag__NORMAL()  ? L"NORMAL"
                                                            : L"?";
            std::wstring text = line.to_text();
            // The header ends at " --> ", and 5 is that separator's length. A line without it is
            // kept whole.
            const size_t at = text.find(L" --> ");
            lines.push_back(level + L"|" + (at == std::wstring::npos ? text : text.substr(at + 5)));
        };
    }
    std::wstring take()
    {
        // Lines are joined with newlines, so two lines "A" and "B" give "A\nB" and an empty
        // capture gives an empty string.
        std::wstring all;
        for (auto& l : lines)
            all += (all.empty() ? L"" : L"\n") + l;
        lines.clear();
        return all;
    }
};

struct opened_process {
    // The process_info lives on the heap, so the raw pointer that add() stores in the map stays
    // valid if the wrapper is moved. The wrapper must outlive every run() that uses the map.
    std::unique_ptr<process_info> info = std::make_unique<process_info>();
    explicit opened_process(uint32_t pid)
    {
        byte_vector scratch;
        // ok records whether the open succeeded; tests assert it before using info.
        ok = info->open(pid, scratch);
    }
    // The identifier a client would hold from a list: pid, path and creation time. Tests alter
    // single fields of it to make stale ones.
    process_identifier id() const { return {info->pid, info->path, info->creation_time()}; }
    bool ok = false;
};

struct ActionsTest : ::testing::Test {
    log_capture log;
    // Members initialise in declaration order, so log exists before its accessor is handed to
    // actions.
    process_actions actions{log.accessor()};
    helper_program_pids helpers;
    process_info__by_pid map;
    // The online processor count is passed to every network command, and the affinity texts below
    // are built from it.
    int cpus = int(::sysconf(_SC_NPROCESSORS_ONLN));

    ActionsTest()
    {
        // The lambda reads helpers at each call, so pids a test assigns after construction still
        // take effect.
        actions.helper_pids = [this] { return helpers; };
    }
    process_info& add(opened_process& p)
    {
        map[p.info->pid] = p.info.get();
        return *p.info;
    }
    void run(const process__network_command& c) { actions.network_command(map, c, cpus); }
    static std::wstring label(const process_info& p)
    {
        // Builds the label the actions print, e.g. path "/b/qum_test_target" with pid 42 gives
        // Process "qum_test_target:42". For a path without '/', npos plus one wraps to 0 and the
        // whole path is used.
        return L"Process \"" + std::wstring(p.path.substr(p.path.find_last_of(L'/') + 1)) + L":" +
               std::to_wstring(p.pid) + L"\"";
    }
};

} // namespace

TEST(AffinityText, MaskAndTextCountOnlyTheFirstNEntries)
{
    // Only the first n entries count. affinity_text(4) gives "1101", and n=8 with five entries
    // stops at "11011". The mask sets bit i for entry i: 1,1,0,1 gives 0b1011. Entries 32 to 39
    // give 0xFF00000000, and seventy set entries fill all 64 bits.
    const byte_vector flags{1, 1, 0, 1, 1};
    EXPECT_EQ(affinity_text(4, flags), L"1101");
    EXPECT_EQ(affinity_text(8, flags), L"11011");
    EXPECT_EQ(affinity_mask(flags, 4), 0b1011u);
    byte_vector high(40, 0);
    for (int i = 32; i < 40; ++i)
        high[size_t(i)] = 1;
    EXPECT_EQ(affinity_mask(high, 40), 0xFF00000000u);
    EXPECT_EQ(affinity_mask(byte_vector(70, 1), 200), ~uint64_t(0));
}

TEST_F(ActionsTest, PriorityCommandReachesEveryThreadAndRepeatOnlyWarns)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the High class is a negative nice value, which needs root";
    // The child started with --idle 8 is expected to show nine threads below; the priority must
    // reach each of them, not just the main one.
    test_child child(target_path, {"--idle", "8"});
    ASSERT_EQ(child.read_line(), "ready");
    opened_process p(uint32_t(child.pid));
    ASSERT_TRUE(p.ok);
    add(p);
    const process__network_command high(process_command__set_priority, priority_class__high, p.id());

    run(high);
    EXPECT_EQ(log.take(), L"NORMAL|" + label(*p.info) + L" priority changed to \"High\"");
    ASSERT_EQ(threads_of(child.pid).size(), 9u);
    // -10 is the nice value the High class maps to on every thread.
    for (pid_t tid : threads_of(child.pid))
        EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(tid)), -10) << "thread " << tid;

    // A repeat is answered from cached_priority_class, so the warning comes without any system
    // call.
    const uint64_t calls = process_control__system_call_count();
    run(high);
    EXPECT_EQ(log.take(),
              L"WARNING|" + label(*p.info) + L" priority is already \"High\", no change has been made");
    EXPECT_EQ(process_control__system_call_count(), calls);
    EXPECT_EQ(p.info->cached_priority_class, int32_t(priority_class__high));

    // Not one of the six classes: refused with a code of its own, not a stale one.
    errno = EBUSY;
    // errno is preset to EBUSY so a stale code would show. The unknown class must print "UNKNOWN"
    // with EINVAL.
    run(process__network_command(process_command__set_priority, 0x1234, p.id()));
    EXPECT_EQ(log.take(), L"ERROR|" + label(*p.info) +
                              L" priority could not be set to \"UNKNOWN\", ERROR: \"" +
                              std::to_wstring(EINVAL) + L"\"");
}

TEST_F(ActionsTest, AffinityCommandSetsSubsetThenWarns)
{
    if (cpus < 2)
        GTEST_SKIP() << "a subset needs at least two processors";
    test_child child(target_path, {"--idle", "8"});
    ASSERT_EQ(child.read_line(), "ready");
    opened_process p(uint32_t(child.pid));
    ASSERT_TRUE(p.ok);
    add(p);
    // The flags run three entries past the CPU count with the last one set. That entry must be
    // ignored, leaving only CPU 0.
    byte_vector flags(size_t(cpus) + 3, 0); // entries past the CPU count are ignored
    flags[0] = 1;
    flags.back() = 1;
    // With four CPUs the expected text is "1000": one character per online processor.
    const std::wstring text = L"1" + std::wstring(size_t(cpus) - 1, L'0');
    const process__network_command c(process_command__set_affinity, flags, p.id());

    run(c);
    EXPECT_EQ(log.take(), L"NORMAL|" + label(*p.info) + L" affinity changed to \"" + text + L"\"");
    // Every thread, not just the main one, must be pinned to CPU 0 alone.
    for (pid_t tid : threads_of(child.pid)) {
        cpu_set_t set;
        ASSERT_EQ(::sched_getaffinity(tid, sizeof set, &set), 0);
        EXPECT_EQ(CPU_COUNT(&set), 1);
        EXPECT_TRUE(CPU_ISSET(0, &set));
    }
    const uint64_t calls = process_control__system_call_count();
    run(c);
    EXPECT_EQ(log.take(), L"WARNING|" + label(*p.info) + L" affinity is already \"" + text +
                              L"\", no change has been made");
    EXPECT_EQ(process_control__system_call_count(), calls);

    // An all-zero set selects no CPU and is refused with EINVAL.
    run(process__network_command(process_command__set_affinity, byte_vector(size_t(cpus), 0), p.id()));
    EXPECT_EQ(log.take(), L"ERROR|" + label(*p.info) + L" affinity could not be set to \"" +
                              std::wstring(size_t(cpus), L'0') + L"\", ERROR: \"" + std::to_wstring(EINVAL) +
                              L"\"");
}

TEST_F(ActionsTest, TerminateHitsOnlyTheProcessTheClientSaw)
{
    test_child child(target_path, {"--idle", "2"});
    ASSERT_EQ(child.read_line(), "ready");
    opened_process p(uint32_t(child.pid));
    ASSERT_TRUE(p.ok);
    add(p);

    process_identifier stale_time = p.id();
    // The same pid and path with a creation time one tick off counts as a different process.
    stale_time.start_time += 1;
    process_identifier other_case = p.id();
    // The last six characters, "target", become "TARGET": the path match is case-sensitive.
    other_case.path = other_case.path.substr(0, other_case.path.size() - 6) + L"TARGET";
    process_identifier unknown = p.id();
    // A pid absent from the map is reported as ended, with the name taken from the command.
    unknown.pid = 0x7FFFFFF0;
    // A list too large for a client carries long paths cut, their beginning
    // and name around the mark: the cut must be the one the list makes of the
    // path, and a part without the mark is no path.
    process_identifier cut = p.id();
    // The cut is made the way the list makes it, 40 characters wide. This is the one shortened
    // path that must still match.
    cut.path = path_cut__text(cut.path, path_cut__within(cut.path, 40));
    ASSERT_NE(cut.path, p.id().path) << "the test needs a path longer than its cut";
    process_identifier cut_elsewhere = cut;
    // Changing one character before the mark makes the cut name some other path.
    cut_elsewhere.path[1] = L'X';
    process_identifier unmarked = p.id();
    // A bare prefix with no cut mark is not accepted as the path.
    unmarked.path = unmarked.path.substr(0, 12);
    // What an old peer would have made of it: no cut the list makes.
    process_identifier old_cut = p.id();
    // A prefix followed by a hand-made marker is not a cut that path_cut produces, so it is
    // refused too.
    old_cut.path = old_cut.path.substr(0, 12) + L" \u2026[cut]";
    const std::wstring changed =
        L" -- terminate refused: the process has changed since it was listed (it runs another program, or "
        L"its id names another process now)";
    const struct {
        process_identifier id;
        std::wstring expected;
    } refused[] = {
        {stale_time, L"ERROR|" + label(*p.info) + changed},
        {other_case, L"ERROR|Process \"qum_test_TARGET:" + std::to_wstring(p.info->pid) + L"\"" + changed},
        {unknown, L"ERROR|Process \"qum_test_target:" + std::to_wstring(unknown.pid) +
                      L"\" -- terminate refused: the process has ended"},
        {cut_elsewhere, L"ERROR|Process \"" + std::wstring(cut_elsewhere.file_name()) + L":" +
                            std::to_wstring(p.info->pid) + L"\"" + changed},
        {unmarked, L"ERROR|Process \"" + std::wstring(unmarked.file_name()) + L":" +
                       std::to_wstring(p.info->pid) + L"\"" + changed},
        {old_cut, L"ERROR|Process \"" + std::wstring(old_cut.file_name()) + L":" +
                      std::to_wstring(p.info->pid) + L"\"" + changed},
    };
    for (const auto& r : refused) {
        run(process__network_command(process_command__terminate, r.id));
        EXPECT_EQ(log.take(), r.expected);
        // wait_exit(0) returning -1 means the child still runs after each refused terminate.
        EXPECT_EQ(child.wait_exit(0), -1);
    }

    // As the client holds it from a list that carried the path cut.
    run(process__network_command(process_command__terminate, cut));
    // The kill completes on its own time: a loaded machine may still show the
    // process running when the code is read.
    const std::wstring done = L"NORMAL|Process \"" + std::wstring(cut.file_name()) + L":" +
                              std::to_wstring(p.info->pid) + L"\" forcedly terminated with exit code \"";
    const std::wstring line = log.take();
    // 137 is 128 plus SIGKILL's number 9; either code is accepted, depending on whether the kill
    // had completed when the code was read.
    EXPECT_TRUE(line == done + L"137\"" || line == done + L"259\"") << line;
    const int status = child.wait_exit(2000);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // Still in the table until the next pass finds it gone.
    run(process__network_command(process_command__set_priority, priority_class__idle, p.id()));
    // The map still holds the entry, so the command finds the process gone and refuses it as
    // ended.
    EXPECT_EQ(log.take(), L"ERROR|" + label(*p.info) + L" -- priority change refused: the process has ended");
}

// An exec the poller has not read yet: the table still holds the old path and
// the command names it, but the process runs another program now.
TEST_F(ActionsTest, ACommandThatComesBeforeTheUpdateHasSeenAnExecIsRefused)
{
    const std::string other = "/bin/sleep";
    char resolved[PATH_MAX];
    // The resolved path is what /proc/<pid>/exe will show after the exec, so symlinks in /bin do
    // not spoil the comparison.
    ASSERT_NE(::realpath(other.c_str(), resolved), nullptr);
    test_child child(target_path, {"--exec-on-input", other, "30"});
    ASSERT_EQ(child.read_line(), "ready");
    opened_process p(uint32_t(child.pid));
    ASSERT_TRUE(p.ok);
    add(p);
    const int before = ::getpriority(PRIO_PROCESS, id_t(child.pid));

    // Writing "go" makes the child exec the other program while the map still holds the old path.
    ASSERT_EQ(::write(child.to_child, "go\n", 3), 3);
    const std::string link = "/proc/" + std::to_string(child.pid) + "/exe";
    // Waiting until the exe link shows the new program means the refusal tests a finished exec,
    // not a race with it.
    ASSERT_TRUE(eventually([&] {
        char now[PATH_MAX];
        const ssize_t n = ::readlink(link.c_str(), now, sizeof now);
        return n > 0 && std::string(now, size_t(n)) == resolved;
    }));

    run(process__network_command(process_command__set_priority, priority_class__idle, p.id()));
    EXPECT_EQ(log.take(), L"ERROR|" + label(*p.info) +
                              L" -- priority change refused: the process has changed since it was listed (it "
                              L"runs another program, or its id names another process now)");
    // The refusal must leave the priority as it was.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(child.pid)), before);
}

TEST_F(ActionsTest, RefusalTable)
{
    test_child module(target_path, {});
    test_child bridge(target_path, {});
    ASSERT_EQ(module.read_line(), "ready");
    ASSERT_EQ(bridge.read_line(), "ready");
    // The test process, two children standing in as module and bridge, and pid 1 are all opened
    // and mapped.
    opened_process self(uint32_t(::getpid())), mod(uint32_t(module.pid)), br(uint32_t(bridge.pid)), init(1);
    ASSERT_TRUE(self.ok && mod.ok && br.ok && init.ok);
    add(self);
    add(mod);
    add(br);
    add(init);
    helpers.module_pid = mod.info->pid;
    helpers.bridge_pid = br.info->pid;
    std::unique_ptr<opened_process> kthread;
    // Pid 2 joins the table only when it opens and is protected. Otherwise its rows have a null
    // target and are skipped.
    if (opened_process k(2); k.ok && k.info->is_protected() && k.info->pid == 2) {
        kthread = std::make_unique<opened_process>(2);
        add(*kthread);
    }

    const std::wstring ourself = L" -- skipping, because that would be killing ourself";
    const std::wstring children =
        L" -- skipping, as child processes are not intended to have their priority adjusted";
    const std::wstring system = L" refused: the process is one of the system's own, which are never acted on";
    struct row {
        opened_process* target;
        uint8_t opcode;
        std::wstring expected; // after the process label
    } rows[] = {
        {&self, process_command__close_windows, L"ERROR|" + ourself},
        {&self, process_command__terminate, L"ERROR|" + ourself},
        {&mod, process_command__terminate, L"ERROR|" + ourself},
        {&mod, process_command__close_windows, L"ERROR|" + ourself},
        {&br, process_command__terminate, L"ERROR|" + ourself},
        {&br, process_command__close_windows, L"ERROR|" + ourself},
        {&mod, process_command__set_priority, L"ERROR|" + children},
        {&br, process_command__set_priority, L"ERROR|" + children},
        {&init, process_command__terminate, L"ERROR| -- terminate" + system},
        {&init, process_command__set_priority, L"ERROR| -- priority change" + system},
        {&init, process_command__set_affinity, L"ERROR| -- affinity change" + system},
        {kthread.get(), process_command__terminate, L"ERROR| -- terminate" + system},
        {kthread.get(), process_command__close_windows, L"ERROR| -- close windows" + system},
    };
    // No refusal in the table may reach a system call.
    const uint64_t calls = process_control__system_call_count();
    for (const row& r : rows) {
        if (!r.target)
            continue;
        SCOPED_TRACE(r.target->info->pid);
        SCOPED_TRACE(int(r.opcode));
        // A refusal must print its own text, never a leftover errno such as this EBUSY.
        errno = EBUSY; // a refusal must never print what a former call left behind
        if (r.opcode == process_command__set_priority)
            run(process__network_command(r.opcode, priority_class__idle, r.target->id()));
        else
            run(process__network_command(r.opcode, r.target->id()));
        std::wstring expected = r.expected;
        // The label goes right after "LEVEL|", e.g. "ERROR|Process \"init:1\" -- terminate
        // refused...".
        expected.insert(expected.find(L'|') + 1, label(*r.target->info));
        EXPECT_EQ(log.take(), expected);
    }
    EXPECT_EQ(process_control__system_call_count(), calls);
    // Refused terminate and close-windows commands left both helper children running.
    EXPECT_EQ(module.wait_exit(0), -1);
    EXPECT_EQ(bridge.wait_exit(0), -1);
    if (!kthread)
        std::printf("no kernel thread at pid 2 here: that row was skipped\n");
}

// A kernel worker's name follows its work item ("kworker/2:2-events", then
// "kworker/2:2-mm_percpu_wq"), so the name the client listed is often stale:
// the refusal still says it is one of the system's own, not that it changed.
TEST_F(ActionsTest, ARenamedKernelWorkerIsRefusedAsTheSystemsOwn)
{
    // A real kernel thread: the kernel-thread flag in the flags field of its stat line.
    constexpr unsigned long kernel_thread_flag = 0x00200000;
    std::unique_ptr<opened_process> worker;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            // Non-numeric entries such as "self" parse as 0 and are skipped together with pids 1
            // and 2.
            const unsigned long pid = std::strtoul(entry->d_name, nullptr, 10);
            if (pid <= 2)
                continue;
            FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
            if (!stat)
                continue;
            char line[1024] = {};
            const size_t n = std::fread(line, 1, sizeof line - 1, stat);
            std::fclose(stat);
            // The last ')' ends the command name, which may itself hold spaces or parentheses. +2
            // skips ") ".
            const char* after_name = std::strrchr(line, ')');
            unsigned long flags = 0;
            if (n == 0 || !after_name ||
                std::sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %lu", &flags) != 1 ||
                (flags & kernel_thread_flag) == 0)
                continue;
            auto candidate = std::make_unique<opened_process>(uint32_t(pid));
            // The flag alone is not enough: the process must also open and be marked protected by
            // process_info.
            if (candidate->ok && candidate->info->is_protected()) {
                worker = std::move(candidate);
                break;
            }
        }
        ::closedir(proc);
    }
    if (!worker)
        GTEST_SKIP() << "no kernel thread to be seen here";
    add(*worker);

    process_identifier listed = worker->id();
    // The appended suffix makes the listed name differ from the current one, as after a rename.
    // The refusal must still name the process as the system's own rather than as changed.
    listed.path += L"-events_freezable";
    const uint64_t calls = process_control__system_call_count();
    const struct {
        uint8_t opcode;
        const wchar_t* what;
    } commands[] = {{process_command__set_priority, L"priority change"},
                    {process_command__terminate, L"terminate"}};
    for (const auto& c : commands) {
        SCOPED_TRACE(int(c.opcode));
        if (c.opcode == process_command__set_priority)
            run(process__network_command(c.opcode, priority_class__idle, listed));
        else
            run(process__network_command(c.opcode, listed));
        EXPECT_EQ(log.take(),
                  L"ERROR|Process \"" + std::wstring(listed.file_name()) + L":" +
                      std::to_wstring(listed.pid) + L"\" -- " + c.what +
                      L" refused: the process is one of the system's own, which are never acted on");
    }
    // Neither command may reach a system call for a kernel thread.
    EXPECT_EQ(process_control__system_call_count(), calls);
}

TEST(HelperPrograms, OnlyTheBridgeTheServerStartedIsProtected)
{
    // The console user can write any pid into the scope block; that word
    // protects nothing. The pid the server launched does, with or without
    // the compute block.
    ASSERT_TRUE(shm__scope().create_sealed(shm__scope__block_name, shm__scope_block::object_size));
    shm__main().close();
    test_child bridge(target_path, {});
    ASSERT_EQ(bridge.read_line(), "ready");
    // The bridge's pid is written into the scope block, which, as the test shows, does not make it
    // a helper.
    shm__scope().fields().set_module_pid(uint32_t(bridge.pid));

    // No log accessor is given; the test calls is_helper_program and set_priority_class directly
    // and checks their results.
    process_actions actions(nullptr);
    opened_process br(uint32_t(bridge.pid));
    ASSERT_TRUE(br.ok);
    EXPECT_FALSE(actions.is_helper_program(*br.info));

    uint32_t launched = uint32_t(bridge.pid);
    // The lambda captures launched by reference, so setting it to 0 later withdraws the protection
    // without installing a new callback.
    actions.helper_pids = [&] { return helper_program_pids{0, launched}; };
    EXPECT_TRUE(actions.is_helper_program(*br.info));
    int error = 0;
    EXPECT_FALSE(actions.set_priority_class(*br.info, priority_class__idle, &error));
    // A protected helper is refused a priority change with EPERM.
    EXPECT_EQ(error, EPERM);
    launched = 0;
    EXPECT_FALSE(actions.is_helper_program(*br.info));
    // The scope block is closed so later tests do not find this one's pid in it.
    shm__scope().close();
}
