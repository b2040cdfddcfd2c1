/*
 * Tests helper_runtime, which registers its pid in a shared-memory control block, advances its own
 * heartbeat there, and ends its run when the server signals it to leave or its heartbeat stalls.
 * The fixture creates the shared objects and fills the block as a live server would. start then
 * runs the runtime on a thread, with a callback that counts priority passes and a third worker
 * that loops until the stop event is set. beat_server advances the server heartbeat every 2 ms.
 * The config periods are shortened so that stalls and waits show within a test, and TearDown sets
 * the stop event and joins before removing the objects.
 */
#include "protocol/helper_runtime.h"

#include "platform/named_mutex.h"
#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/ipc_objects.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

constexpr uint32_t own_pid = 4242;
constexpr uint32_t server_pid = 777;

class HelperRuntimeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(shm__server__create_objects());
        shm__main_block f = shm__main().fields();
        f.set_header(shm__expected_header());
        f.set_server_pid(server_pid);
        f.set_module_enabled(1);
        // Heartbeat and priority every 5 ms, a stall declared after 200 ms, and 100 ms allowed for
        // taking the control mutex.
        config.heartbeat_period_ms = 5;
        config.stall_limit_ms = 200;
        config.priority_period_ms = 5;
        config.mutex_wait_ms = 100;
    }
    void TearDown() override
    {
        stop_server_beat();
        // A run that has not left on its own, as in the non-leaving case, ends only through the
        // stop event, so the event is set before the join.
        if (runner.joinable()) {
            runtime->stop_event().Set();
            runner.join();
        }
        ipc_test::remove_objects();
    }

    shm__main_block fields() { return shm__main().fields(); }

    // Runs the runtime as the compute module would, with a third thread that
    // ends on the stop event like the real ones.
    void start()
    {
        runtime = std::make_unique<helper_runtime>(
            helper_block{shm__main().view(), shm__main__control_mutex_name, true}, own_pid, config);
        runner = std::thread([this] {
            runtime->run([this] { ++priority_passes; },
                         [this](CWaitableObject& stop) {
                             while (stop.Wait(5) != 0) {
                             }
                             third_ended = true;
                         });
            ended = true;
        });
    }
    void beat_server()
    {
        server_beat = std::thread([this] {
            while (!stop_beat) {
                fields().advance_server_heartbeat();
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    void stop_server_beat()
    {
        stop_beat = true;
        if (server_beat.joinable())
            server_beat.join();
    }
    bool registered_and_beating()
    {
        // Registered once the block holds our pid, and beating once the module heartbeat moves
        // more than two steps past the value read at that moment.
        if (!eventually([&] { return fields().module_pid() == own_pid; }))
            return false;
        const uint64_t beat = fields().module_heartbeat();
        return eventually([&] { return fields().module_heartbeat() > beat + 2; });
    }

    helper_runtime__config config;
    std::unique_ptr<helper_runtime> runtime;
    std::thread runner, server_beat;
    std::atomic<bool> ended{false}, third_ended{false}, stop_beat{false};
    std::atomic<int> priority_passes{0};
};

struct leave_case {
    const char* name;
    std::function<void(shm__main_block)> act;
    bool leaves;
    // The pid the block holds once the helper has gone (or still runs).
    uint32_t pid_after;
};

TEST_F(HelperRuntimeTest, LeavesOnEachServerSignalAndOnlyOnThose)
{
    // Each case ends the run when it sets both stop flags, changes the server pid, sets an enabled
    // byte other than 1, or puts another pid in the module slot. Writing only the byte at the
    // stop-flags offset does not end it. Leaving clears the pid to 0, except when another
    // instance's pid is in the slot.
    const leave_case cases[] = {
        {"both stop flags", [](shm__main_block f) { f.set_stop_flags(1); }, true, 0},
        {"one stop flag", [](shm__main_block f) { f.base()[shm__module_block::offset__stop_flags] = 1; }, false,
         own_pid},
        {"new server pid", [](shm__main_block f) { f.set_server_pid(server_pid + 1); }, true, 0},
        {"enabled byte 2", [](shm__main_block f) { f.set_module_enabled(2); }, true, 0},
        {"enabled byte 0", [](shm__main_block f) { f.set_module_enabled(0); }, true, 0},
        // Another instance took the block: its pid must survive our exit.
        {"newer instance", [](shm__main_block f) { f.set_module_pid(9999); }, true, 9999},
    };
    for (const leave_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh block and runtime: TearDown stops and joins the previous run and
        // removes the objects before SetUp creates them again. The flags are reset by hand because
        // the fixture object is reused.
        TearDown();
        SetUp();
        ended = false;
        third_ended = false;
        stop_beat = false;
        beat_server();
        start();
        ASSERT_TRUE(registered_and_beating());
        c.act(fields());
        if (c.leaves) {
            EXPECT_TRUE(eventually([&] { return ended.load(); }));
            EXPECT_TRUE(third_ended);
        } else {
            // There is no event to wait for when nothing should happen, so a fixed 50 ms (ten
            // heartbeat periods) must pass without the run ending.
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(ended);
        }
        EXPECT_EQ(fields().module_pid(), c.pid_after);
    }
}

TEST_F(HelperRuntimeTest, StalledServerHeartbeatEndsTheRunAndClearsThePid)
{
    beat_server();
    start();
    ASSERT_TRUE(registered_and_beating());
    // Three stall limits pass while the server beats, showing that a moving heartbeat keeps the
    // run going. Only after the beat stops can the stall end it.
    std::this_thread::sleep_for(3 * std::chrono::milliseconds(config.stall_limit_ms));
    EXPECT_FALSE(ended) << "a moving server heartbeat keeps the helper";
    stop_server_beat();
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_EQ(fields().module_pid(), 0u);
    EXPECT_GE(priority_passes, 2) << "applied at start and again by the keeper";
}

TEST_F(HelperRuntimeTest, HelperThatCannotRegisterEndsWithoutTouchingTheBlock)
{
    // The slot holds pid 1 and another thread holds the control mutex throughout, so the helper's
    // 100 ms mutex wait fails. It must still end and stop its third thread, and leave the pid and
    // the zero module heartbeat untouched.
    fields().set_module_pid(1);
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
        named_mutex m(shm__main__control_mutex_name);
        held = m.Lock(1000);
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    beat_server();
    start();
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_TRUE(third_ended);
    EXPECT_FALSE(runtime->registered());
    EXPECT_EQ(fields().module_pid(), 1u);
    EXPECT_EQ(fields().module_heartbeat(), 0u);
    release = true;
    holder.join();
}

} // namespace
