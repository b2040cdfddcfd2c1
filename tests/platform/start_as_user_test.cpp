#include "platform/process_spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

const std::string child_program = std::string(QUM_BIN_DIR) + "/qum_test_child";

// The "Uid:", "Gid:" or "Groups:" line of /proc/PID/status, without its name.
std::string status_line(int pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 1);
    return {};
}

TEST(StartAsUser, ChildAloneTakesTheUsersCredentialsAndEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing to another user needs root";
    constexpr uint32_t nobody = 65534;
    int pid = 0;
    ASSERT_EQ(process_spawn__start_as_user(child_program, {"child", "sleep", "3000"}, {"ONLY=this"}, nobody, nobody,
                                           "", "/nonexistent-home", pid),
              0);
    // Until the exec, /proc shows the caller's copy of the environment.
    const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    while (std::filesystem::read_symlink(exe_link, ec) != child_program &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(status_line(pid, "Uid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(status_line(pid, "Gid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(status_line(pid, "Groups"), "\t65534 ");
    std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
    const std::string environ_text((std::istreambuf_iterator<char>(environ_file)), {});
    EXPECT_EQ(environ_text, std::string("ONLY=this\0", 10));
    EXPECT_EQ(geteuid(), 0u) << "the caller keeps its own credentials";
    process_spawn__kill(pid);
    int code = 0;
    EXPECT_EQ(process_spawn__wait(pid, 5000, code), 0);
}

TEST(StartAsUser, FailedExecIsReportedAndNothingIsLeftRunning)
{
    int pid = 123;
    EXPECT_EQ(process_spawn__start_as_user(std::string(QUM_BIN_DIR) + "/no_such_program", {}, {}, getuid(), getgid(),
                                           "", "", pid),
              ENOENT);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(process_spawn__start_as_user("relative/path", {}, {}, getuid(), getgid(), "", "", pid), ENOENT);
}

} // namespace
