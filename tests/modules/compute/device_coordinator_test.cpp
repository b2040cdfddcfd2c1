/*
 * Tests the compute module's device counting, coordinator passes, worker loop and thread pool. The
 * counting and pass tests replace the loader's two queries or the whole counter, so they run
 * without hardware. The worker-loop tests drive one device_worker on the calling thread through
 * the recording table, ending each loop by setting the stop event from the injected wait or from
 * the recorder's on_limit hook. Tests that need a real device skip when opencl_available is false,
 * and the loader-layout test reruns this program as child processes, each with its own
 * environment.
 */
#include "compute_test_support.h"
#include "foundation/sync.h"
#include "modules/compute/device_coordinator.h"

#include <CL/cl_ext.h>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <latch>
#include <map>
#include <ostream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{

using lines = std::vector<std::wstring>;
using layout = std::vector<std::pair<uint32_t, uint32_t>>;

// worker_line(1, 0, L"Thread-INIT") gives "Worker pID=1, dID=0: Thread-INIT".
std::wstring worker_line(uint32_t p, uint32_t d, const wchar_t* what)
{
    return ssformat(L"Worker pID=%u, dID=%u: %ls", p, d, what);
}

// ---- counting through the loader's two calls -------------------------------

// Per fake platform: its device count, or -1 when the count fails.
std::vector<int> fake_platforms;

// Fake platform ids are the 1-based index cast to a handle, so no id is null and fake_GetDeviceIDs
// can map an id back to its entry.
cl_int CL_API_CALL fake_GetPlatformIDs(cl_uint n, cl_platform_id* p, cl_uint* count)
{
    if (fake_platforms.empty())
        return CL_PLATFORM_NOT_FOUND_KHR; // leaves the count untouched, as the loader does
    if (count)
        *count = static_cast<cl_uint>(fake_platforms.size());
    // Fills at most n ids, and none for the count-only query where p is null.
    for (cl_uint i = 0; p && i < n && i < fake_platforms.size(); ++i)
        p[i] = reinterpret_cast<cl_platform_id>(static_cast<uintptr_t>(i + 1));
    return CL_SUCCESS;
}

cl_int CL_API_CALL fake_GetDeviceIDs(cl_platform_id p, cl_device_type, cl_uint, cl_device_id*, cl_uint* count)
{
    // at() throws on an id the fake never handed out.
    const int devices = fake_platforms.at(reinterpret_cast<uintptr_t>(p) - 1);
    if (devices < 0)
        return CL_DEVICE_NOT_FOUND;
    *count = static_cast<cl_uint>(devices);
    return CL_SUCCESS;
}

struct count_case {
    const char* name;
    std::vector<int> platforms;
    std::vector<uint32_t> expected;
};
// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& o, const count_case& c)
{
    return o << c.name;
}

class CountDevices : public ::testing::TestWithParam<count_case>
{
};

// In FailedCountIsZero, {2, -1, 3} must give {2, 0, 3}: a platform whose count fails still gets an
// entry, with zero devices.
TEST_P(CountDevices, OneEntryPerPlatformInLoaderOrder)
{
    opencl_api api = opencl_api__system();
    api.GetPlatformIDs = fake_GetPlatformIDs;
    api.GetDeviceIDs = fake_GetDeviceIDs;
    fake_platforms = GetParam().platforms;
    EXPECT_EQ(opencl__count_devices(api), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CountDevices,
                         ::testing::Values(count_case{"NoPlatform", {}, {}},
                                           count_case{"OneDevice", {1}, {1}},
                                           count_case{"TwoPlatforms", {1, 2}, {1, 2}},
                                           count_case{"FailedCountIsZero", {2, -1, 3}, {2, 0, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- device-count sequences through the injected counter -------------------

struct pass_step {
    std::vector<uint32_t> counts;
    lines coordinator_lines; // what this pass logs besides the workers
    layout workers;          // the pool after the pass; empty: no pool
    // When false, the pass must keep the very same worker objects as the step before.
    bool rebuilt;
};

struct sequence_case {
    const char* name;
    std::vector<pass_step> steps;
};
std::ostream& operator<<(std::ostream& o, const sequence_case& c)
{
    return o << c.name;
}

const std::wstring abnormal = L"Got abnormal device count, re-initializing...";
const std::wstring rebuilding = L"Coordinator: Rebuilding worker pool";
// n is the total over all platforms, so counts {1, 2} log recognized(3).
std::wstring recognized(int n)
{
    return ssformat(L"Coordinator: Recognized %i target-device candidates", n);
}

class CoordinatorSequence : public ::testing::TestWithParam<sequence_case>
{
};

// Each step sets the counts, runs one pass, then compares the non-worker lines, the worker layout
// and has_pool against the step.
TEST_P(CoordinatorSequence, RebuildsOnlyWhenTheLayoutChanges)
{
    log_capture log;
    std::vector<uint32_t> next_counts;
    compute_services services;
    services.log = log.sink();
    services.cl = &no_platform_api(); // workers run sessions that find nothing, quietly
    // Captured by reference, so each pass reads the counts the current step stored.
    services.count_devices = [&] { return next_counts; };
    services.session_pause_ms = 10;
    services.raise_thread_priority = [] {};

    device_coordinator coordinator(services);
    std::map<std::pair<uint32_t, uint32_t>, size_t> starts;
    std::vector<const device_worker*> previous;
    int step_no = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE("pass " + std::to_string(++step_no));
        // Worker lines come from other threads at any time, so they are dropped by prefix before
        // comparing.
        log.clear();
        next_counts = step.counts;
        coordinator.pass();

        EXPECT_EQ(log.without_prefix(L"Worker "), step.coordinator_lines);
        layout got;
        std::vector<const device_worker*> records;
        for (auto& w : coordinator.workers()) {
            got.emplace_back(w->platform_index, w->device_index);
            records.push_back(w.get());
        }
        EXPECT_EQ(got, step.workers);
        EXPECT_EQ(coordinator.has_pool(), !step.workers.empty());
        // Pointer identity: an unchanged layout must not recreate its workers.
        if (!step.rebuilt && !records.empty()) {
            EXPECT_EQ(records, previous) << "an unchanged layout keeps its workers";
        }
        // Every worker of a new pool starts its own thread.
        if (step.rebuilt) {
            // Waits up to the default 60 seconds for each new worker's Thread-INIT.
            for (auto& [p, d] : step.workers)
                EXPECT_TRUE(log.wait_for(worker_line(p, d, L"Thread-INIT"), 1)) << p << "," << d;
        }
        previous = records;
    }
}

// SameTotalNewLayout: {1, 2} and {2, 1} both total 3 but give different layouts, so the pass
// rebuilds. NoneThenBack: an empty result logs abnormal only when it first appears, and {0} logs
// abnormal and recognized(0) but builds no pool.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CoordinatorSequence,
    ::testing::Values(
        sequence_case{"OneDevice",
                      {{{1}, {recognized(1), rebuilding}, {{0, 0}}, true}, {{1}, {}, {{0, 0}}, false}}},
        sequence_case{"TwoPlatformsThenAThirdDevice",
                      {{{1, 2}, {recognized(3), rebuilding}, {{0, 0}, {1, 0}, {1, 1}}, true},
                       {{1, 2}, {}, {{0, 0}, {1, 0}, {1, 1}}, false},
                       {{1, 3}, {recognized(4), rebuilding}, {{0, 0}, {1, 0}, {1, 1}, {1, 2}}, true}}},
        sequence_case{"SameTotalNewLayout",
                      {{{1, 2}, {recognized(3), rebuilding}, {{0, 0}, {1, 0}, {1, 1}}, true},
                       {{2, 1}, {recognized(3), rebuilding}, {{0, 0}, {0, 1}, {1, 0}}, true}}},
        sequence_case{"NoneThenBack",
                      {{{}, {abnormal}, {}, false},
                       {{}, {}, {}, false}, // reported once, not every pass
                       {{0}, {abnormal, recognized(0)}, {}, false},
                       {{0}, {}, {}, false},
                       {{1}, {recognized(1), rebuilding}, {{0, 0}}, true},
                       {{}, {abnormal}, {}, false},
                       {{1}, {recognized(1), rebuilding}, {{0, 0}}, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the worker loop --------------------------------------------------------

class WorkerLoop : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        recorder().reset();
        services.log = log.sink();
        services.cl = &recording_api();
        services.raise_thread_priority = [this] { ++raises; };
        // One attempt unless a test says otherwise: the pause ends the loop.
        services.wait = [this](CWaitableObject& e, uint32_t ms) {
            // Only waits of session_pause_ms count as pauses; once pauses reach pause_limit the
            // stop event is set, so by default the loop ends after one session.
            if (ms == services.session_pause_ms && ++pauses >= pause_limit)
                e.Set();
            return e.IsSet();
        };
        // Each test starts with the stop event clear.
        block.stop.Reset();
        worker.services = &services;
    }
    void require_device()
    {
        if (!opencl_available())
            GTEST_SKIP() << "no OpenCL device (pocl-opencl-icd not installed?)";
    }

    log_capture log;
    compute_services services;
    CThreadBlock_Extras block;
    device_worker worker;
    // pauses and raises count calls to the injected hooks; pause_limit is the pause at which the
    // wait sets stop.
    int pauses = 0, pause_limit = 1, raises = 0;
};

// Device index 64 fails without naming a call, a failing clBuildProgram is named in its own line,
// and stop_after_writes = 2 makes the write hook set stop, giving code 1 with error_flag 0.
TEST_F(WorkerLoop, SessionOutcomesAreLoggedApart)
{
    require_device();
    struct outcome_case {
        const char* name;
        uint32_t device_index;
        const char* fail_call;
        int stop_after_writes;
        lines expected;
        uint8_t error_flag;
    };
    const outcome_case cases[] = {
        {"device gone",
         64,
         "",
         0,
         {L"Worker pID=0, dID=64: Thread-INIT", L"Worker pID=0, dID=64: Checking...",
          L"Worker pID=0, dID=64: Encountered error, will try again shortly..."},
         1},
        {"set-up failure",
         0,
         "clBuildProgram",
         0,
         {L"Worker pID=0, dID=0: Thread-INIT", L"Worker pID=0, dID=0: Checking...",
          L"Worker pID=0, dID=0: Setup failed at clBuildProgram, will try again shortly..."},
         1},
        {"requested stop",
         0,
         "",
         2,
         {L"Worker pID=0, dID=0: Thread-INIT", L"Worker pID=0, dID=0: Checking...",
          L"Worker pID=0, dID=0: Method = reliable", L"Worker pID=0, dID=0: Setup successful!",
          L"Worker pID=0, dID=0: Received shutdown signal... (code = 1)"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().reset();
        log.clear();
        block.stop.Reset();
        pauses = 0;
        // A fresh worker, so error_flag cannot carry over from the previous case; services must be
        // set again on it.
        worker = device_worker{};
        worker.services = &services;
        worker.device_index = c.device_index;
        recorder().fail_call = c.fail_call;
        recorder().stop_after_writes = c.stop_after_writes;
        recorder().on_limit = [this] { block.stop.Set(); };

        worker.worker_loop(block);
        EXPECT_EQ(log.lines(), c.expected);
        EXPECT_EQ(worker.error_flag, c.error_flag);
    }
}

// The expected lines show that a check true on its first call ends the worker before Thread-INIT
// with code 2, and one first true on the third call ends it after one Checking... with code 3.
TEST_F(WorkerLoop, EnabledByteClearedEndsTheWorkerWithItsCode)
{
    struct enabled_case {
        int cleared_from_call;
        lines expected;
    };
    const enabled_case cases[] = {
        {1, {L"Worker pID=0, dID=0: Received shutdown signal... (code = 2)"}},
        {3,
         {L"Worker pID=0, dID=0: Thread-INIT", L"Worker pID=0, dID=0: Checking...",
          L"Worker pID=0, dID=0: Received shutdown signal... (code = 3)"}},
    };
    // Sessions find no platform, and with pause_limit 1000 the wait never sets stop, so only
    // enabled_cleared can end the loop.
    services.cl = &no_platform_api();
    pause_limit = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cleared_from_call);
        log.clear();
        int calls = 0;
        services.enabled_cleared = [&] { return ++calls >= c.cleared_from_call; };
        worker.worker_loop(block);
        EXPECT_EQ(log.lines(), c.expected);
        EXPECT_FALSE(block.stop.IsSet()) << "the worker ends on its own";
    }
}

TEST_F(WorkerLoop, PausesBetweenSessionsAndRaisesPriorityEveryFortiethAttempt)
{
    services.cl = &no_platform_api();
    std::vector<uint32_t> waits;
    // Records each wait's duration and sets stop on the 80th, giving 80 attempts and two priority
    // raises at one per forty.
    services.wait = [&](CWaitableObject& e, uint32_t ms) {
        waits.push_back(ms);
        if (waits.size() == 80)
            e.Set();
        return e.IsSet();
    };
    worker.worker_loop(block);
    EXPECT_EQ(waits, std::vector<uint32_t>(80, services.session_pause_ms));
    EXPECT_EQ(raises, 2);
    EXPECT_EQ(log.count(L"Worker pID=0, dID=0: Checking..."), 80u);
}

// ---- the pool ---------------------------------------------------------------

TEST(ThreadPool, StopAllSetsEveryEventAndJoinsBeforeItReturns)
{
    // started_unset counts jobs that saw stop clear when they began; ended counts jobs that got
    // past their wait.
    std::atomic<int> started_unset{0}, ended{0};
    {
        CThreadPool pool;
        int tags[3] = {1, 2, 3};
        std::atomic<int> tag_sum{0};
        std::latch all_started(3);
        // Each job gets a pointer to its own tag; a sum of 1 + 2 + 3 = 6 shows every job received
        // its own argument.
        for (int& tag : tags)
            pool.AssignJob(
                [&](CThreadBlock_Extras& b, void* user) {
                    if (!b.stop.IsSet())
                        ++started_unset;
                    tag_sum += *static_cast<int*>(user);
                    all_started.count_down();
                    b.stop.Wait(0xFFFFFFFF);
                    ++ended;
                },
                &tag);
        // A throwing job still counts in size and must not keep stop_all from returning.
        pool.AssignJob([](CThreadBlock_Extras&, void*) { throw std::runtime_error("a failing job"); },
                       nullptr);
        EXPECT_EQ(pool.size(), 4u);
        // stop_all runs only after all three waiting jobs have started, so each could see stop
        // clear first.
        all_started.wait();
        pool.stop_all();
        // Checked right after stop_all: all three ended, so it joined before returning, and the
        // pool is empty.
        EXPECT_EQ(ended, 3);
        EXPECT_EQ(tag_sum, 6);
        EXPECT_EQ(pool.size(), 0u);
    }
    EXPECT_EQ(started_unset, 3);
}

// ---- the whole thread on the real device -----------------------------------

TEST(Coordinator, ProgramStopEndsEveryWorkerBeforeTheThreadReturns)
{
    if (!opencl_available())
        GTEST_SKIP() << "no OpenCL device (pocl-opencl-icd not installed?)";
    log_capture log;
    compute_services services;
    services.log = log.sink();
    services.raise_thread_priority = [] {};
    CWaitableObject program_stop;
    program_stop.Reset();

    // The coordinator runs on its own thread; the test stops it once worker 0,0 reports a
    // successful set-up.
    std::thread t([&] { ThreadCoordinator__callback(program_stop, services); });
    ASSERT_TRUE(log.wait_for(worker_line(0, 0, L"Setup successful!")));
    program_stop.Set();
    t.join();

    const lines all = log.lines();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0], L"ThreadCoordinator => job start");
    EXPECT_EQ(all[1].rfind(L"Coordinator: Recognized ", 0), 0u);
    EXPECT_EQ(all[2], rebuilding);
    // Returns all.size() when the line is missing, which the two asserts below reject.
    auto at = [&](const std::wstring& line) { return std::find(all.begin(), all.end(), line) - all.begin(); };
    const auto destroying = at(L"Destroying threads, cleaning up...");
    const auto shutdown = at(worker_line(0, 0, L"Received shutdown signal... (code = 1)"));
    ASSERT_LT(destroying, static_cast<long>(all.size()));
    ASSERT_LT(shutdown, static_cast<long>(all.size()));
    EXPECT_LT(destroying, shutdown) << "workers are stopped after the announcement";
    // Reading again after join must give the same number of lines.
    EXPECT_EQ(log.lines().size(), all.size()) << "nothing logs once the thread returned";
}

// The loader reads its platforms once per process, so each layout runs in a
// child of this test program with its own environment.
TEST(Coordinator, DISABLED_ChildPrintsOnePass)
{
    // Disabled so normal runs skip it; it runs one real pass and prints each non-worker line as
    // LINE and the worker count as WORKERS.
    log_capture log;
    compute_services services;
    services.log = log.sink();
    services.session_pause_ms = 10;
    device_coordinator coordinator(services);
    coordinator.pass();
    for (auto& l : log.without_prefix(L"Worker "))
        printf("LINE %ls\n", l.c_str());
    printf("WORKERS %zu\n", coordinator.workers().size());
}

TEST(Coordinator, RealLoaderLayouts)
{
    if (!opencl_available())
        GTEST_SKIP() << "no OpenCL device (pocl-opencl-icd not installed?)";
    // An empty vendor directory per process id; pointing OCL_ICD_VENDORS at it leaves the loader
    // with no platform.
    const auto empty_vendors =
        std::filesystem::temp_directory_path() / ("qum_no_vendors_" + std::to_string(getpid()));
    std::filesystem::create_directories(empty_vendors);
    struct layout_case {
        std::string env;
        std::string expected;
    };
    const layout_case cases[] = {
        {"OCL_ICD_VENDORS=" + empty_vendors.string(),
         "LINE Got abnormal device count, re-initializing...\nWORKERS 0\n"},
        {"POCL_DEVICES='pthread basic'",
         "LINE Coordinator: Recognized 2 target-device candidates\nLINE Coordinator: Rebuilding worker pool\n"
         "WORKERS 2\n"},
    };
    // This test binary's own path, so each child reruns it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        // popen runs the command through the shell, so the quoting around self and POCL_DEVICES
        // holds.
        const std::string cmd =
            "env " + c.env + " '" + self +
            "' --gtest_also_run_disabled_tests --gtest_filter=Coordinator.DISABLED_ChildPrintsOnePass";
        FILE* child = popen(cmd.c_str(), "r");
        ASSERT_NE(child, nullptr);
        std::string out, got;
        char buf[512];
        while (fgets(buf, sizeof buf, child))
            out += buf;
        // Zero means the child's gtest run passed; its output is shown otherwise.
        EXPECT_EQ(pclose(child), 0) << out;
        std::istringstream in(out);
        // Keeps only LINE and WORKERS lines, dropping gtest's own output.
        for (std::string l; std::getline(in, l);)
            if (l.rfind("LINE ", 0) == 0 || l.rfind("WORKERS ", 0) == 0)
                got += l + "\n";
        EXPECT_EQ(got, c.expected);
    }
    std::filesystem::remove_all(empty_vendors);
}

} // namespace
