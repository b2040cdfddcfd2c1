/*
 * Checks device_worker::run_opencl_session on a real OpenCL device through a recording API that
 * counts launches, writes and finishes, lists each object made and released, can fail one named
 * call and runs on_limit when a set count is reached. SetUp wires the log sink, the API and a
 * priority hook into compute_services, points the worker at them and clears the recorder and stop
 * event. The tests cover stopping a running session, release order, priority raises per completed
 * cycles, the wait after failed cycles, cleanup after each failing setup call, and early returns
 * for absent platforms or bad indexes.
 */
#include "compute_test_support.h"
#include "foundation/sync.h"
#include "modules/compute/opencl_session.h"

#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <ostream>
#include <thread>

namespace
{

using strings = std::vector<std::string>;

class OpenCLSession : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Tests that need a device are skipped instead of failing when none is installed.
        if (!opencl_available())
            GTEST_SKIP() << "no OpenCL device (pocl-opencl-icd not installed?)";
        // Cleared before each test so that counts and lists from an earlier test don't carry over.
        recorder().reset();
        services.log = log.sink();
        services.cl = &recording_api();
        services.raise_thread_priority = [this] { ++raises; };
        worker.services = &services;
        stop.Reset();
    }

    // These getters copy under the recorder's mutex, because the session thread may still be
    // appending.
    strings made()
    {
        std::lock_guard g(recorder().m);
        return recorder().made;
    }
    strings released()
    {
        std::lock_guard g(recorder().m);
        return recorder().released;
    }
    std::vector<float> written()
    {
        std::lock_guard g(recorder().m);
        return recorder().written;
    }

    log_capture log;
    compute_services services;
    device_worker worker;
    CWaitableObject stop;
    std::atomic<int> raises{0};
};

const strings every_object = {"context", "queue", "buffer", "program", "kernel"};
// The release order is the exact reverse of the order in which objects are made.
const strings release_order = {"kernel", "program", "buffer", "queue", "context"};

TEST_F(OpenCLSession, RealDeviceRunsUntilStoppedAndReleasesEverythingInOrder)
{
    // Two sessions on one worker show that a second run builds and releases everything again and
    // logs its own setup line.
    for (int session = 1; session <= 2; ++session) {
        recorder().reset();
        stop.Reset();
        std::promise<void> cycles_done;
        // After three writes, on_limit fulfils the promise; only then does the test set stop, so
        // the session is known to be cycling.
        recorder().stop_after_writes = 3;
        recorder().on_limit = [&] { cycles_done.set_value(); };

        // Starts at 99, not any session result, so a thread that never stored a result fails the
        // check.
        int result = 99;
        std::thread t([&] { result = worker.run_opencl_session(stop); });
        ASSERT_EQ(cycles_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const int launches_at_stop = recorder().launches;
        stop.Set();
        t.join();

        EXPECT_EQ(result, opencl_session__stopped);
        // At most two launches may follow the stop before the session returns.
        EXPECT_LE(recorder().launches - launches_at_stop, 2) << "a stop ends the session within two cycles";
        EXPECT_EQ(log.count(L"Worker pID=0, dID=0: Setup successful!"), static_cast<size_t>(session))
            << "once per session";
        EXPECT_EQ(made(), every_object);
        EXPECT_EQ(released(), release_order);
        EXPECT_FALSE(recorder().release_mismatch);
        const auto values = written();
        ASSERT_GE(values.size(), 3u);
        // Written values alternate by cycle: writes 0, 1, 2 hold 0.0, 1.0, 0.0.
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(values[i], i % 2 == 0 ? 0.0f : 1.0f) << "write " << i << " of session " << session;
        EXPECT_FALSE(recorder().uneven_write);
        EXPECT_EQ(worker.error_flag, 0);
    }
    // The log across both sessions holds three lines per session and nothing else.
    EXPECT_EQ(log.lines(), (std::vector<std::wstring>{
                               L"Worker pID=0, dID=0: Checking...",
                               L"Worker pID=0, dID=0: Method = reliable",
                               L"Worker pID=0, dID=0: Setup successful!",
                               L"Worker pID=0, dID=0: Checking...",
                               L"Worker pID=0, dID=0: Method = reliable",
                               L"Worker pID=0, dID=0: Setup successful!",
                           }));
}

TEST_F(OpenCLSession, RaisesThreadPriorityEveryTwentyFifthCompletedCycle)
{
    // The cycle wait returns at once, reporting only whether stop is set, so 60 cycles run without
    // real delay.
    services.wait = [](CWaitableObject& e, uint32_t) { return e.IsSet(); };
    recorder().stop_after_writes = 60;
    recorder().on_limit = [this] { stop.Set(); };

    EXPECT_EQ(worker.run_opencl_session(stop), opencl_session__stopped);
    EXPECT_EQ(recorder().writes, 60);
    // 60 completed cycles at one raise per 25 give two raises, after cycles 25 and 50.
    EXPECT_EQ(raises, 2);
    EXPECT_EQ(log.count(L"Worker pID=0, dID=0: Setup successful!"), 1u);
}

struct failing_cycle_case {
    const char* call;
};

std::ostream& operator<<(std::ostream& o, const failing_cycle_case& c)
{
    return o << c.call;
}

class OpenCLSessionFailingCycle : public OpenCLSession,
                                  public ::testing::WithParamInterface<failing_cycle_case>
{
};

TEST_P(OpenCLSessionFailingCycle, WaitsTheCyclePeriodAfterEveryFailure)
{
    std::vector<uint32_t> waits;
    // Records the period of every cycle wait and returns at once with whether stop is set.
    services.wait = [&](CWaitableObject& e, uint32_t ms) {
        waits.push_back(ms);
        return e.IsSet();
    };
    recorder().fail_call = GetParam().call;
    // Stop is set after ten finishes, so the loop ends on its own however often the chosen call
    // fails.
    recorder().stop_after_finishes = 10;
    recorder().on_limit = [this] { stop.Set(); };

    EXPECT_EQ(worker.run_opencl_session(stop), opencl_session__stopped);
    // Each finish is matched by one wait, so a failing call does not skip the pause before the
    // next cycle.
    EXPECT_EQ(static_cast<int>(waits.size()), recorder().finishes.load())
        << "one wait per cycle, failed or not";
    for (uint32_t ms : waits)
        EXPECT_EQ(ms, services.cycle_wait_ms);
    EXPECT_EQ(worker.error_flag, 1);
    // With a call failing in every cycle, the test expects no setup-success line and the full
    // release order.
    EXPECT_EQ(log.count(L"Worker pID=0, dID=0: Setup successful!"), 0u);
    EXPECT_EQ(released(), release_order);
}

// Each instance is named after the call that is made to fail.
INSTANTIATE_TEST_SUITE_P(LoopCalls, OpenCLSessionFailingCycle,
                         ::testing::Values(failing_cycle_case{"clFinish"},
                                           failing_cycle_case{"clEnqueueNDRangeKernel"},
                                           failing_cycle_case{"clEnqueueWriteBuffer"}),
                         [](const auto& info) { return std::string(info.param.call); });

struct setup_failure_case {
    const char* call;
    strings made_before;
};

std::ostream& operator<<(std::ostream& o, const setup_failure_case& c)
{
    return o << c.call;
}

class OpenCLSessionSetupFailure : public OpenCLSession,
                                  public ::testing::WithParamInterface<setup_failure_case>
{
};

TEST_P(OpenCLSessionSetupFailure, ReleasesWhatWasMadeNewestFirstAndNamesTheCall)
{
    const auto& c = GetParam();
    recorder().fail_call = c.call;

    EXPECT_EQ(worker.run_opencl_session(stop), opencl_session__setup_failed);
    // setup_failure holds the failing call's name as wide text; the expected name is widened byte
    // by byte.
    EXPECT_EQ(std::wstring(worker.setup_failure), std::wstring(c.call, c.call + strlen(c.call)));
    EXPECT_EQ(worker.error_flag, 1);
    EXPECT_EQ(made(), c.made_before);
    // Only what was made is released, newest first: for clCreateBuffer that is queue, then
    // context.
    EXPECT_EQ(released(), strings(c.made_before.rbegin(), c.made_before.rend()));
    EXPECT_FALSE(recorder().release_mismatch);
    // No cycle ran, so clFinish was never reached.
    EXPECT_EQ(recorder().finishes, 0);
    EXPECT_EQ(log.lines(), std::vector<std::wstring>{L"Worker pID=0, dID=0: Checking..."});
}

// clBuildProgram and clCreateKernel leave the same four objects, since the program exists before
// either call.
INSTANTIATE_TEST_SUITE_P(
    SetupCalls, OpenCLSessionSetupFailure,
    ::testing::Values(setup_failure_case{"clCreateContext", {}},
                      setup_failure_case{"clCreateCommandQueue", {"context"}},
                      setup_failure_case{"clCreateBuffer", {"context", "queue"}},
                      setup_failure_case{"clCreateProgramWithSource", {"context", "queue", "buffer"}},
                      setup_failure_case{"clBuildProgram", {"context", "queue", "buffer", "program"}},
                      setup_failure_case{"clCreateKernel", {"context", "queue", "buffer", "program"}}),
    [](const auto& info) { return std::string(info.param.call); });

struct index_case {
    const char* name;
    bool platforms;
    uint32_t platform_index, device_index;
    int expected;
};

std::ostream& operator<<(std::ostream& o, const index_case& c)
{
    return o << c.name;
}

class OpenCLSessionIndexes : public OpenCLSession, public ::testing::WithParamInterface<index_case>
{
};

TEST_P(OpenCLSessionIndexes, ReturnsBeforeMakingAnything)
{
    const auto& c = GetParam();
    // no_platform_api stands for a machine with no OpenCL platform.
    services.cl = c.platforms ? &recording_api() : &no_platform_api();
    worker.platform_index = c.platform_index;
    worker.device_index = c.device_index;

    EXPECT_EQ(worker.run_opencl_session(stop), c.expected);
    EXPECT_TRUE(made().empty());
    EXPECT_EQ(log.lines().size(), 1u) << "only the checking line";
}

// The test expects platform index 7 or device index 64 to give device_gone before anything is
// made.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenCLSessionIndexes,
    ::testing::Values(index_case{"NoPlatform", false, 0, 0, opencl_session__no_platform},
                      index_case{"PlatformGone", true, 7, 0, opencl_session__device_gone},
                      index_case{"DeviceGone", true, 0, 64, opencl_session__device_gone}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
