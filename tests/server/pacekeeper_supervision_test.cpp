#include "supervision_fixture.h"

#include "platform/proc_process.h"
#include "server/rule_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using namespace supervision_fixture;

// The compute module with the machine's real OpenCL devices in view (PoCL's
// CPU device here), so that a requested Pacekeeper keeps a device busy. The
// session bridge is kept out of the way.
class PacekeeperSupervisionTest : public HelperSupervisionTest
{
  protected:
    void SetUp() override
    {
        HelperSupervisionTest::SetUp();
        unsetenv("OCL_ICD_VENDORS");
        // Kernel builds stay out of the home folder when run outside ctest.
        if (!std::getenv("POCL_CACHE_DIR"))
            setenv("POCL_CACHE_DIR", (runtime_dir / "pocl-cache").c_str(), 1);
        // The driver's in-process compiler gives its threads a signal stack
        // of its own, which a sanitizer build's runtime then tries to unmap
        // as its own when such a thread ends: that aborts the module at exit.
        // Only the module sees this setting; the test process read its own at
        // start.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":use_sigaltstack=0").c_str(), 1);
        config.bridge_program = L"no_such_bridge";
        config.console_session = [](console_session&) { return ENOENT; };
        config.launcher_period_ms = 20;
        config.log_poll_period_ms = 20;
    }
};

uint64_t cpu_ticks(const CProcProcess& process)
{
    proc_stat_fields stat;
    return process.read_stat(stat) == 0 ? stat.utime + stat.stime : 0;
}

TEST_F(PacekeeperSupervisionTest, RequestedPacekeeperKeepsTheDeviceBusyUntilTheRequestEnds)
{
    if (!std::filesystem::exists("/etc/OpenCL/vendors") || std::filesystem::is_empty("/etc/OpenCL/vendors"))
        GTEST_SKIP() << "no OpenCL driver registered (pocl-opencl-icd not installed?)";
    start();
    supervision->set_pacekeeper_requested(true);
    shm__main_block fields = shm__main().fields();
    ASSERT_TRUE(eventually([&] { return fields.module_pid() != 0; }));
    const uint32_t pid = fields.module_pid();
    CProcProcess module;
    ASSERT_EQ(module.open(pid), 0);

    // The first kernel build of a fresh cache under the sanitizers takes
    // several seconds.
    const auto setup_line = {L"IPC_Poller",
                             L"Helper-Module [*COMPUTE*] => Worker pID=0, dID=0: Setup successful!"};
    ASSERT_TRUE(eventually([&] { return count_lines(setup_line) == 1; }, 60000ms));

    // Idle (heartbeat and device counting only) the module takes about one
    // tick in three seconds; keeping the device busy takes several a second.
    const uint64_t before = cpu_ticks(module);
    ASSERT_NE(before, 0u);
    EXPECT_TRUE(eventually([&] { return cpu_ticks(module) >= before + 3; }, 5000ms))
        << "CPU ticks only went from " << before << " to " << cpu_ticks(module);
    EXPECT_EQ(fields.module_pid(), pid);
    EXPECT_EQ(count_lines({L"Encountered error"}), 0u);

    // The request ends as the rule pass ends it: no more launches, and the
    // running module is told to leave.
    supervision->set_pacekeeper_requested(false);
    ASSERT_TRUE(pacekeeper__tell_module_to_leave(shm__main(), shm__main__control_mutex_name));
    EXPECT_TRUE(eventually([&] { return fields.module_pid() == 0; }));
    EXPECT_TRUE(eventually([&] { return !module.is_running(); }, 10000ms));
    EXPECT_TRUE(eventually([&] {
        return count_lines({L"IPC_Poller", L"Worker pID=0, dID=0: Received shutdown signal... (code = 1)"}) ==
               1;
    }));
    // Ten launcher periods without a new launch.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(supervision->launch_count(helper_kind::compute), 1u);
    EXPECT_EQ(fields.module_pid(), 0u);
    EXPECT_EQ(count_lines(setup_line), 1u);
}

} // namespace
