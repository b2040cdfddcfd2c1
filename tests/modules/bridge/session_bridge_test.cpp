/*
 * Runs the X11 foreground reader and the QUM_SessionBridge program against a private Xvfb display,
 * with a helper client whose window state is set by text commands. The X11Foreground tests call
 * CX11Foreground directly after each state change. The fixture tests set up the shared scope block
 * as a server would, keep its server heartbeat moving from a thread, start the bridge with the
 * block's descriptor, and read back what it publishes. Every test that needs Xvfb skips when it
 * cannot start.
 */
#include "modules/bridge/session_bridge.h"

#include "platform/named_mutex.h"
#include "platform/process_spawn.h"
#include "platform/shared_memory.h"
#include "platform/x11_session.h"
#include "x_session_fixture.h"

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/ipc_objects.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The helper client that owns the test window and changes its state on each command.
const std::string client_program = std::string(QUM_BIN_DIR) + "/qum_test_x_active_client";

TEST(X11Foreground, ReportsOnlyAShownActiveWindowWithItsOwner)
{
    x_test::xvfb server;
    if (server.display().empty())
        GTEST_SKIP() << "Xvfb is not installed or did not start";
    x_test::client client(client_program, server.display());
    ASSERT_NE(client.window, 0u);

    CX11Foreground foreground;
    ASSERT_EQ(foreground.open(server.display()), 0);
    // The message reads as a warning: without the extension, the pid would come from the client's
    // own claim.
    EXPECT_TRUE(foreground.has_xres()) << "the pid would come from the client's own claim";

    struct {
        const char* command;
        bool shown;
    } steps[] = {
        {"inactive", false}, {"active", true}, {"hidden", false}, {"normal", true},
        {"iconic", false},   {"normal", true}, {"unmap", false},  {"map", true},
    };
    // A window and its pid are reported only while the window is shown and active; inactive,
    // hidden, iconic and unmapped states all report zero for both.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        ASSERT_TRUE(client.command(step.command));
        // Both outputs start at 1, so a query that left them unwritten would fail the zero checks.
        uint64_t window = 1;
        uint32_t pid = 1;
        foreground.query(window, pid);
        EXPECT_EQ(window, step.shown ? client.window : 0u);
        EXPECT_EQ(pid, step.shown ? client.pid : 0u);
    }

    CX11Foreground nowhere;
    // With no server on this display, open fails, and query still clears both outputs.
    EXPECT_NE(nowhere.open(":32767"), 0);
    uint64_t window = 1;
    uint32_t pid = 1;
    nowhere.query(window, pid);
    EXPECT_EQ(window, 0u);
    EXPECT_EQ(pid, 0u);
}

TEST(X11Foreground, ALostDisplayReportsNothingAndLeavesTheProgramRunning)
{
    auto server = std::make_unique<x_test::xvfb>();
    if (server->display().empty())
        GTEST_SKIP() << "Xvfb is not installed or did not start";
    CX11Foreground foreground;
    ASSERT_EQ(foreground.open(server->display()), 0);
    const std::string display = server->display();
    // SIGKILL drops the display with no orderly close, so the reader meets a broken connection.
    kill(server->pid(), SIGKILL);
    server.reset();

    // Xlib's own handling would end this program here.
    uint64_t window = 1;
    uint32_t pid = 1;
    foreground.query(window, pid);
    // The second query runs on the connection the first one found lost, and the program must still
    // be alive afterwards.
    foreground.query(window, pid);
    EXPECT_EQ(window, 0u);
    EXPECT_EQ(pid, 0u);
    EXPECT_FALSE(foreground.is_open()) << "the lost connection is closed, ready to be opened again";
}

// The real bridge program against a block set up as the server does.
class SessionBridgeProgram : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(shm__server__create_objects());
        ASSERT_TRUE(shm__server__create_scope_block());
        // The bridge reads these fields as a server's setup; the server pid is watched later,
        // since changing it makes the bridge leave.
        shm__scope_block f = shm__scope().fields();
        f.set_header(shm__expected_header());
        f.set_token_claimed(1);
        f.set_server_pid(static_cast<uint32_t>(getpid()));
        // A per-pid directory keeps parallel test runs apart.
        runtime_dir = std::filesystem::temp_directory_path() / ("qum_bridge_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(runtime_dir);
        // The server heartbeat advances every 20 ms for the whole test, so the bridge sees a live
        // server.
        beat = std::thread([this] {
            while (!stop_beat) {
                shm__scope().fields().advance_server_heartbeat();
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    void TearDown() override
    {
        // The bridge is killed before the heartbeat stops and the objects are removed, so it never
        // sees a dead server or a missing block.
        if (bridge_pid > 0) {
            process_spawn__kill(bridge_pid);
            int code = 0;
            process_spawn__wait(bridge_pid, 5000, code);
        }
        stop_beat = true;
        beat.join();
        ipc_test::remove_objects();
        std::filesystem::remove_all(runtime_dir);
    }
    void start_bridge(const std::string& display)
    {
        // The scope variable tells the bridge which inherited descriptor holds the block.
        const std::vector<std::string> env = {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime_dir.string(),
                                              scope_fd_variable()};
        ASSERT_EQ(process_spawn__start_as_user(std::string(QUM_BIN_DIR) + "/QUM_SessionBridge",
                                               {"QUM_SessionBridge", "token"}, env, getuid(), getgid(), "",
                                               "", bridge_pid, shm__scope().descriptor()),
                  0);
        // The bridge counts as started once it has written its own pid into the block.
        ASSERT_TRUE(eventually([&] { return shm__scope().fields().module_pid() == uint32_t(bridge_pid); }));
    }
    static std::string scope_fd_variable()
    {
        return std::string(shm__scope__descriptor_variable) + "=" + std::to_string(process_spawn__passed_fd);
    }
    // The bridge's exit code once it has ended by itself; -1 while it runs.
    int ended()
    {
        int code = 0;
        // A nonzero return after the 5 s wait means the bridge is still running.
        if (process_spawn__wait(bridge_pid, 5000, code) != 0)
            return -1;
        // Clearing the pid keeps TearDown from killing a process that has already exited.
        bridge_pid = 0;
        return code;
    }
    // The scope block shows exactly this pair within the time given.
    bool shows(uint64_t window, uint32_t pid, std::chrono::milliseconds limit)
    {
        return eventually(
            [&] {
                shm__scope_block f = shm__scope().fields();
                return f.foreground_window() == window && f.foreground_pid() == pid;
            },
            limit);
    }

    std::filesystem::path runtime_dir;
    std::thread beat;
    std::atomic<bool> stop_beat{false};
    int bridge_pid = 0;
};

TEST_F(SessionBridgeProgram, PublishesTheShownForegroundWindowAndClearsItWhenLeaving)
{
    x_test::xvfb server;
    if (server.display().empty())
        GTEST_SKIP() << "Xvfb is not installed or did not start";
    x_test::client client(client_program, server.display());
    ASSERT_NE(client.window, 0u);
    start_bridge(server.display());
    const uint64_t beat = shm__scope().fields().module_heartbeat();
    // A rising module heartbeat shows the bridge's loop is running before any window state is
    // changed.
    ASSERT_TRUE(eventually([&] { return shm__scope().fields().module_heartbeat() > beat; }));

    // One poll period is 250 ms; the margin is for a loaded test machine.
    ASSERT_TRUE(client.command("active"));
    const auto activated = steady::now();
    EXPECT_TRUE(shows(client.window, client.pid, 1000ms));
    // Reports the measured delay as a test property; only the 1 s limit is asserted.
    RecordProperty("activation_to_report_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - activated).count()));
    ASSERT_TRUE(client.command("hidden"));
    EXPECT_TRUE(shows(0, 0, 1000ms));
    ASSERT_TRUE(client.command("normal"));
    EXPECT_TRUE(shows(client.window, client.pid, 1000ms));
    ASSERT_TRUE(client.command("iconic"));
    EXPECT_TRUE(shows(0, 0, 1000ms));
    ASSERT_TRUE(client.command("normal"));
    EXPECT_TRUE(shows(client.window, client.pid, 1000ms));

    // Raising the stop flag must end the bridge with exit code 0, with its pid and both foreground
    // fields cleared on the way out.
    shm__scope().fields().set_stop_flags(1);
    EXPECT_EQ(ended(), 0);
    EXPECT_EQ(shm__scope().fields().module_pid(), 0u);
    EXPECT_EQ(shm__scope().fields().foreground_window(), 0u);
    EXPECT_EQ(shm__scope().fields().foreground_pid(), 0u);
}

TEST_F(SessionBridgeProgram, WithoutADisplayReportsNothingAndKeepsItsHeartbeat)
{
    start_bridge(":32767");
    // Non-zero values are planted first, so reading zeros shows the bridge wrote them without a
    // display.
    shm__scope().fields().set_foreground_window(5);
    shm__scope().fields().set_foreground_pid(5);
    EXPECT_TRUE(shows(0, 0, 1000ms));
    const uint64_t beat = shm__scope().fields().module_heartbeat();
    // Two more beats show the loop keeps running with no display.
    EXPECT_TRUE(eventually([&] { return shm__scope().fields().module_heartbeat() >= beat + 2; }));

    // A second instance finds the lock taken and leaves the block alone.
    int second = 0;
    // A second instance with no display and no token argument must exit 0 and leave the module pid
    // as the first bridge wrote it.
    ASSERT_EQ(process_spawn__start_as_user(std::string(QUM_BIN_DIR) + "/QUM_SessionBridge",
                                           {"QUM_SessionBridge"},
                                           {"XDG_RUNTIME_DIR=" + runtime_dir.string(), scope_fd_variable()},
                                           getuid(), getgid(), "", "", second, shm__scope().descriptor()),
              0);
    int code = -1;
    EXPECT_EQ(process_spawn__wait(second, 5000, code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(shm__scope().fields().module_pid(), uint32_t(bridge_pid));

    // Any pid other than the one set in SetUp counts as a new server.
    shm__scope().fields().set_server_pid(1);
    EXPECT_EQ(ended(), 0) << "a new server pid makes the bridge leave";
}

} // namespace
