#pragma once
// A stand-alone host for the helper supervision, shared by the tests that run
// the real helper programs under it.
#include "server/helper_supervision.h"

#include "foundation/encoding.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/ipc_objects.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace supervision_fixture
{

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

inline bool process_gone(uint32_t pid)
{
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// A stand-alone host for the supervision: blocks of its own, lock
// files in a private runtime folder, the console session is the test's own
// user, and OpenCL finds no platform so the compute module idles (a test
// that wants the real devices unsets OCL_ICD_VENDORS after this SetUp).
class HelperSupervisionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        runtime_dir = std::filesystem::temp_directory_path() / ("qum_super_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(runtime_dir / "no_icd");
        setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
        setenv("OCL_ICD_VENDORS", (runtime_dir / "no_icd").c_str(), 1);
        config.program_folder = ss_utf8_to_wide(QUM_BIN_DIR "/");
        const std::string runtime = runtime_dir.string();
        config.console_session = [runtime](console_session& s) {
            const int rc = console_session__describe_user(getuid(), s);
            s.runtime_dir = runtime;
            return rc;
        };
    }
    void TearDown() override
    {
        supervision.reset();
        ipc_test::remove_objects();
        std::filesystem::remove_all(runtime_dir);
    }
    void start()
    {
        supervision = std::make_unique<helper_supervision>(
            [this](const logbuf& line, bool) {
                std::lock_guard guard(lock);
                lines.push_back(line.to_text());
            },
            config);
    }
    // Lines whose text holds every one of the fragments.
    size_t count_lines(std::initializer_list<const wchar_t*> fragments)
    {
        std::lock_guard guard(lock);
        size_t n = 0;
        for (const auto& line : lines) {
            bool all = true;
            for (const wchar_t* f : fragments)
                all = all && line.find(f) != std::wstring::npos;
            n += all ? 1 : 0;
        }
        return n;
    }
    static bool beating(shm__module_block fields)
    {
        const uint64_t beat = fields.module_heartbeat();
        return eventually([&] { return fields.module_heartbeat() >= beat + 2; });
    }
    // The scope block is replaced at each launch: read through copies.
    uint32_t scope_module_pid()
    {
        std::vector<uint8_t> copy = supervision->scope_block_copy();
        return copy.empty() ? 0 : shm__scope_block(copy.data()).module_pid();
    }
    uint64_t scope_heartbeat()
    {
        std::vector<uint8_t> copy = supervision->scope_block_copy();
        return copy.empty() ? 0 : shm__scope_block(copy.data()).module_heartbeat();
    }
    bool bridge_beating()
    {
        const uint64_t beat = scope_heartbeat();
        return eventually([&] { return scope_heartbeat() >= beat + 2; });
    }

    std::filesystem::path runtime_dir;
    helper_supervision__config config;
    std::unique_ptr<helper_supervision> supervision;
    std::mutex lock;
    std::vector<CStdStr<wchar_t>> lines;
};

} // namespace supervision_fixture
