#include "platform/process_spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

const std::string child_program = std::string(QUM_BIN_DIR) + "/qum_test_child";

// Whether a user outside the owner and group can reach `folder`: every folder
// on the way must let others through.
bool others_can_enter(const std::filesystem::path& folder)
{
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        const auto perms = std::filesystem::status(p, ec).permissions();
        if (ec || (perms & std::filesystem::perms::others_exec) == std::filesystem::perms::none)
            return false;
        if (p == p.root_path())
            break;
    }
    return true;
}

// A copy of the child program where another user can run it, whatever folder
// the build tree lives in (a private home, a 0700 temporary folder); removed
// with the object.
struct world_readable_copy {
    std::filesystem::path folder, program;
    std::string problem;

    explicit world_readable_copy(const std::string& source)
    {
        namespace fs = std::filesystem;
        for (const fs::path& base : {fs::path("/tmp"), fs::temp_directory_path()}) {
            std::string pattern = (base / "qum_start_as_user_XXXXXX").string();
            if (!mkdtemp(pattern.data()))
                continue;
            folder = pattern;
            std::error_code ec;
            fs::permissions(folder, fs::perms(0755), ec);
            if (!ec && others_can_enter(folder))
                break;
            fs::remove_all(folder, ec);
            folder.clear();
        }
        if (folder.empty()) {
            problem = "no temporary folder that other users can enter";
            return;
        }
        program = folder / "qum_test_child";
        std::error_code ec;
        fs::copy_file(source, program, ec);
        if (!ec)
            fs::permissions(program, fs::perms(0755), ec);
        if (ec)
            problem = "cannot copy the child program: " + ec.message();
    }
    ~world_readable_copy()
    {
        std::error_code ec;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ec);
    }
};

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
    // The switched child cannot exec a program inside a build tree that
    // nobody may enter.
    const world_readable_copy copy(child_program);
    if (!copy.problem.empty())
        GTEST_SKIP() << "the child must run as nobody, but there is " << copy.problem;
    int pid = 0;
    ASSERT_EQ(process_spawn__start_as_user(copy.program.string(), {"child", "sleep", "3000"}, {"ONLY=this"},
                                           nobody, nobody, "", "/nonexistent-home", pid),
              0);
    // Until the exec, /proc shows the caller's copy of the environment.
    const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    while (std::filesystem::read_symlink(exe_link, ec) != copy.program &&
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

// Fields 6 (session) and 7 (controlling terminal) of /proc/PID/stat.
std::pair<long, long> session_and_terminal(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long session = -1, terminal = -1;
    for (int i = 3; i <= 7 && rest >> field; ++i) {
        if (i == 6)
            session = std::stol(field);
        if (i == 7)
            terminal = std::stol(field);
    }
    return {session, terminal};
}

// What each open descriptor of a process refers to.
std::map<int, std::string> descriptors(int pid)
{
    std::map<int, std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        out[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
    return out;
}

// The caller's standard descriptors, a terminal among them, and the
// descriptors it holds open without close-on-exec must not reach the program:
// only /dev/null for 0-2 and the one handed descriptor.
TEST(StartAsUser, ChildGetsItsOwnSessionAndOnlyTheDescriptorsMeantForIt)
{
    int handed[2], stray[2];
    ASSERT_EQ(pipe(handed), 0);
    ASSERT_EQ(pipe(stray), 0); // inheritable, as a careless caller leaves it
    // The caller's 0-2 are whatever ran the test; one of them is swapped
    // for a pipe so that "inherited" cannot read as /dev/null.
    const int saved_err = dup(2);
    ASSERT_GE(saved_err, 0);
    dup2(stray[1], 2);
    int pid = 0;
    const int rc = process_spawn__start_as_user(child_program, {"child", "sleep", "3000"}, {}, getuid(),
                                                getgid(), "", "", pid, handed[0]);
    dup2(saved_err, 2);
    close(saved_err);
    ASSERT_EQ(rc, 0);
    const std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    while (std::filesystem::read_symlink(exe_link, ec) != child_program &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

    const std::string handed_target =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(handed[0]));
    const std::map<int, std::string> expected = {
        {0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}, {process_spawn__passed_fd, handed_target}};
    // The program's loader opens its libraries for a moment after the exec;
    // an inherited descriptor would stay.
    auto fds = descriptors(pid);
    while (fds != expected && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fds = descriptors(pid);
    }
    EXPECT_EQ(fds, expected);
    const auto [session, terminal] = session_and_terminal(pid);
    EXPECT_EQ(session, pid) << "a session of its own";
    EXPECT_EQ(terminal, 0) << "no controlling terminal";

    process_spawn__kill(pid);
    int code = 0;
    EXPECT_EQ(process_spawn__wait(pid, 5000, code), 0);
    for (int fd : {handed[0], handed[1], stray[0], stray[1]})
        close(fd);
}

TEST(StartAsUser, FailedExecIsReportedAndNothingIsLeftRunning)
{
    int pid = 123;
    EXPECT_EQ(process_spawn__start_as_user(std::string(QUM_BIN_DIR) + "/no_such_program", {}, {}, getuid(),
                                           getgid(), "", "", pid),
              ENOENT);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(process_spawn__start_as_user("relative/path", {}, {}, getuid(), getgid(), "", "", pid), ENOENT);
}

} // namespace
