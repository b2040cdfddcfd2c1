#include "supervision_fixture.h"

#include "server/rule_engine.h"

#include <gtest/gtest.h>

#include "tests/support/private_login_records.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <sys/eventfd.h>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using namespace supervision_fixture;

TEST_F(HelperSupervisionTest, RunsBothHelpersRelaysTheLogRestartsKilledOnesAndStopsThem)
{
    start();
    supervision->set_pacekeeper_requested(true);
    shm__main_block main_fields = shm__main().fields();
    ASSERT_TRUE(eventually([&] {
        return main_fields.module_pid() != 0 && supervision->bridge_pid() != 0 &&
               scope_module_pid() == supervision->bridge_pid();
    }));
    EXPECT_TRUE(beating(main_fields));
    EXPECT_TRUE(bridge_beating());
    // Two 250 ms clocks may alias for a pass or two, never up to the limit.
    EXPECT_LT(supervision->stall_ms(helper_kind::compute), 1000u);

    EXPECT_TRUE(eventually([&] {
        return count_lines({L"IPC_Poller", L"Helper-Module [*COMPUTE*] => INIT"}) == 1;
    }));
    EXPECT_EQ(count_lines({L"Helper-Module [*COMPUTE*] => VERSION v1.0.7"}), 1u);

    // Each helper killed outright is launched again within a second (the
    // new process's own start-up under a loaded sanitizer build is not the
    // supervision's to bound, so its registration gets longer).
    const helper_kind kinds[] = {helper_kind::compute, helper_kind::bridge};
    for (const helper_kind kind : kinds) {
        const auto helper_pid = [&] {
            return kind == helper_kind::compute ? main_fields.module_pid() : scope_module_pid();
        };
        const uint32_t old_pid = helper_pid();
        const uint32_t launches = supervision->launch_count(kind);
        ASSERT_EQ(kill(pid_t(old_pid), SIGKILL), 0);
        EXPECT_TRUE(eventually([&] { return supervision->launch_count(kind) > launches; }, 1000ms));
        EXPECT_TRUE(eventually([&] { return helper_pid() != 0 && helper_pid() != old_pid; }));
        EXPECT_TRUE(kind == helper_kind::compute ? beating(main_fields) : bridge_beating());
    }
    EXPECT_EQ(count_lines({L"failed"}), 0u);

    const uint32_t compute_pid = main_fields.module_pid();
    const uint32_t bridge_pid = supervision->bridge_pid();
    EXPECT_EQ(scope_module_pid(), bridge_pid);
    supervision.reset();
    shm__scope_block scope_fields = shm__scope().fields();
    EXPECT_TRUE(main_fields.stop_requested());
    EXPECT_TRUE(scope_fields.stop_requested());
    // The compute module leaves between two kernel runs; in a fresh build tree the
    // OpenCL runtime may still be compiling its first kernel, which takes seconds
    // while other tests compile theirs. Whether it still clears its pid in the
    // main block depends on whether it takes the block's lock before the stopped
    // server has removed the lock's name; that it leaves is what counts.
    EXPECT_TRUE(eventually([&] { return scope_fields.module_pid() == 0; }, 30000ms));
    EXPECT_TRUE(eventually([&] { return process_gone(compute_pid) && process_gone(bridge_pid); }, 30000ms));
}

struct failing_launch {
    const char* name;
    const wchar_t* compute_program;
    bool console_present;
    const wchar_t* launcher;
    const wchar_t* failure_text;
};

TEST_F(HelperSupervisionTest, FailingLaunchesBackOffAndFallSilentAfterThreeLines)
{
    const failing_launch cases[] = {
        // Ends at once: a run this short is a failed launch, not a success.
        {"helper ends at once", L"qum_test_child", true, L"HelperModule_Launcher", L"ms after its start"},
        {"program missing", L"no_such_program", true, L"HelperModule_Launcher", L"CreateProcess \""},
        {"bridge missing", L"no_such_program", true, L"ScopeModule_Launcher", L"CreateProcessAsUser \""},
    };
    for (const failing_launch& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        lines.clear();
        config.compute_program = c.compute_program;
        config.bridge_program = L"no_such_bridge";
        if (!c.console_present)
            config.console_session = [](console_session&) { return ENOENT; };
        config.launcher_period_ms = 10;
        config.backoff_limit_ms = 160;
        // A loaded sanitizer build can take over a second to start a program
        // that ends at once; the run still counts as short.
        config.short_run_ms = 5000;
        const helper_kind kind =
            std::wstring(c.launcher) == L"HelperModule_Launcher" ? helper_kind::compute : helper_kind::bridge;
        const auto started = steady::now();
        start();
        supervision->set_pacekeeper_requested(true);
        ASSERT_TRUE(eventually([&] { return supervision->launch_count(kind) >= 6; }, 15000ms));
        const auto elapsed = steady::now() - started;
        supervision.reset();

        // Five failures waited 10 + 20 + 40 + 80 + 160 ms; without the
        // back-off six launches would take 50 ms plus their run times.
        EXPECT_GE(elapsed, 310ms);
        EXPECT_EQ(count_lines({c.launcher, L"Spawning"}), 3u);
        EXPECT_EQ(count_lines({c.launcher, c.failure_text}), 4u);
        EXPECT_EQ(count_lines({c.launcher, L"Further calls to CreateProcess will be suppressed"}), 1u);
    }
}

TEST_F(HelperSupervisionTest, HelpersToldToLeaveAreNoFailedLaunches)
{
    // Every run counts as short here, so only being told to leave can keep a
    // run from being a failed launch.
    config.short_run_ms = 600000;
    config.launcher_period_ms = 10;
    config.session_check_ms = 20;
    // The console session's display changes when the test says so; the bridge
    // cannot open these displays and runs on, reporting no foreground.
    auto generation = std::make_shared<std::atomic<int>>(100);
    const std::string runtime = runtime_dir.string();
    config.console_session = [runtime, generation](console_session& s) {
        const int rc = console_session__describe_user(getuid(), s);
        s.runtime_dir = runtime;
        s.display = ":";
        s.display += std::to_string(generation->load());
        return rc;
    };
    start();
    supervision->set_pacekeeper_requested(true);
    shm__main_block main_fields = shm__main().fields();
    // Every bridge launch gets a block of its own: read the one in force each time.
    ASSERT_TRUE(eventually([&] { return main_fields.module_pid() != 0 && scope_module_pid() != 0; }));

    // Four times, one more than the failures that are logged before the
    // log falls silent.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // The request ends as the rule pass ends it, then comes back.
        const uint32_t module_pid = main_fields.module_pid();
        supervision->set_pacekeeper_requested(false);
        ASSERT_TRUE(pacekeeper__tell_module_to_leave(shm__main(), shm__main__control_mutex_name));
        ASSERT_TRUE(eventually([&] { return process_gone(module_pid); }, 10000ms));
        supervision->set_pacekeeper_requested(true);
        ASSERT_TRUE(eventually(
            [&] { return main_fields.module_pid() != 0 && main_fields.module_pid() != module_pid; }));

        // A new console session: the bridge in the old one is asked to leave.
        const uint32_t bridge_pid = scope_module_pid();
        ++*generation;
        ASSERT_TRUE(eventually([&] { return process_gone(bridge_pid); }, 10000ms));
        ASSERT_TRUE(eventually([&] { return scope_module_pid() != 0 && scope_module_pid() != bridge_pid; }));
    }
    EXPECT_EQ(count_lines({L"ms after its start"}), 0u);
    EXPECT_EQ(count_lines({L"Further calls to CreateProcess"}), 0u);
    EXPECT_EQ(count_lines({L"Spawning"}), 10u) << "five launches of each, every one logged";
}

struct console_wait_case {
    const char* name;
    // logind is there to announce changes; otherwise the launcher looks itself.
    bool announced;
};

TEST_F(HelperSupervisionTest, WithNobodyAtTheConsoleTheLauncherLooksOnlyWhenAChangeIsAnnounced)
{
    const console_wait_case cases[] = {{"logind announces", true}, {"no logind", false}};
    for (const console_wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        lines.clear();
        // Were it looking without an announcement, it would look every 80 ms.
        config.launcher_period_ms = 20;
        auto looks = std::make_shared<std::atomic<int>>(0);
        auto logged_on = std::make_shared<std::atomic<bool>>(false);
        const std::string runtime = runtime_dir.string();
        config.console_session = [runtime, looks, logged_on](console_session& s) {
            ++*looks;
            if (!*logged_on)
                return ENOENT;
            const int rc = console_session__describe_user(getuid(), s);
            s.runtime_dir = runtime;
            return rc;
        };
        struct descriptor {
            int fd = eventfd(0, EFD_CLOEXEC);
            ~descriptor() { ::close(fd); }
        } logind;
        ASSERT_GE(logind.fd, 0);
        const auto announce = [&] {
            const uint64_t one = 1;
            ASSERT_EQ(::write(logind.fd, &one, sizeof one), ssize_t(sizeof one));
        };
        if (c.announced)
            config.console_watch = [fd = logind.fd](console_session_watch& w) { return w.listen_to(fd); };
        else
            config.console_watch = [](console_session_watch&) { return ENOENT; };
        start();
        ASSERT_TRUE(eventually([&] {
            return count_lines({L"ScopeModule_Launcher", L"No console session"}) == 1;
        }));
        std::this_thread::sleep_for(500ms);
        if (c.announced) {
            EXPECT_EQ(looks->load(), 1) << "no look without an announcement";
            // A change that is no console logon (another user's remote session).
            announce();
            EXPECT_TRUE(eventually([&] { return looks->load() == 2; }));
        } else {
            EXPECT_GE(looks->load(), 3) << "nothing announces a logon: the launcher keeps looking";
        }

        *logged_on = true;
        if (c.announced)
            announce();
        EXPECT_TRUE(eventually(
            [&] { return supervision->bridge_pid() != 0 && scope_module_pid() == supervision->bridge_pid(); },
            20000ms));
        EXPECT_EQ(supervision->launch_count(helper_kind::bridge), 1u);
        EXPECT_EQ(count_lines({L"No console session"}), 1u) << "said once";
        supervision.reset();
    }
}

// logind's own records in a private /run, read and watched as on a machine
// where a user logs on at the console and off again.
TEST_F(HelperSupervisionTest, BridgeStartsAtALogonInLogindsRecordsAndLeavesAtTheLogoff)
{
    LOGIN_RECORDS_RUN_INSIDE();
    config.console_session = nullptr;
    config.console_watch = nullptr;
    config.session_check_ms = 50;
    start();
    ASSERT_TRUE(eventually([&] {
        return count_lines({L"ScopeModule_Launcher", L"No console session"}) == 1;
    }));
    // A display nobody serves: the bridge runs on and reports no foreground.
    ASSERT_TRUE(login_records::write_record("/run/systemd/sessions/c7",
                                            "DISPLAY=:" + std::to_string(7000 + getpid() % 1000) + "\n"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(supervision->launch_count(helper_kind::bridge), 0u)
        << "a session that is not the seat's active one";

    ASSERT_TRUE(login_records::write_record("/run/systemd/seats/seat0",
                                            "ACTIVE=c7\nACTIVE_UID=" + std::to_string(getuid()) + "\n"));
    ASSERT_TRUE(eventually([&] { return supervision->bridge_pid() != 0; }, 20000ms));
    const uint32_t bridge_pid = supervision->bridge_pid();
    EXPECT_TRUE(eventually([&] { return scope_module_pid() == bridge_pid; }));

    ASSERT_EQ(::unlink("/run/systemd/seats/seat0"), 0);
    EXPECT_TRUE(eventually([&] { return process_gone(bridge_pid); }, 20000ms));
    EXPECT_TRUE(eventually([&] { return count_lines({L"No console session"}) == 2; }));
    EXPECT_EQ(supervision->launch_count(helper_kind::bridge), 1u);
    EXPECT_EQ(count_lines({L"failed"}), 0u);
}

TEST_F(HelperSupervisionTest, RelaysNonBlankLinesAndLeavesTheComputeModuleAloneUntilRequested)
{
    config.bridge_program = L"no_such_bridge";
    config.console_session = [](console_session&) { return ENOENT; };
    start();
    ASSERT_TRUE(shm__main__append_log_text(L"first line\r\n\r\n   \r\n  last line"));
    EXPECT_TRUE(eventually([&] { return count_lines({L"IPC_Poller", L"last line"}) == 1; }));
    EXPECT_EQ(count_lines({L"IPC_Poller", L" --> first line"}), 1u);
    EXPECT_EQ(count_lines({L"IPC_Poller", L" --> "}), 3u) << "Listening... and the two lines, no blank ones";

    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(supervision->launch_count(helper_kind::compute), 0u);
    // Without a console session there is nobody to start the bridge for:
    // said once, not counted as failed launches.
    EXPECT_EQ(supervision->launch_count(helper_kind::bridge), 0u);
    EXPECT_EQ(count_lines({L"ScopeModule_Launcher", L"No console session"}), 1u);
    EXPECT_EQ(shm__main().fields().module_enabled(), 0u);

    // A block whose stop flags are already set is not written at stop.
    shm__main().fields().set_stop_flags(1);
    shm__main().fields().set_server_pid(12345);
    supervision.reset();
    EXPECT_EQ(shm__main().fields().server_pid(), 12345u);
    EXPECT_EQ(shm__scope().fields().server_pid(), 0u);
}

} // namespace
