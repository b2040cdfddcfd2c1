#pragma once
// logind's records of seats and sessions as a test writes them. The test runs
// again in a child process with a mount namespace of its own, where /run is a
// fresh, empty tmpfs holding logind's record folders and the user's runtime
// folder. What the test writes there reaches libsystemd's readers and its
// inotify watch exactly as logind's own records would, and nothing else on the
// machine sees it: no other program is shown a console user that is not there.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace login_records
{

inline constexpr const char* marker = "QUM_TEST_PRIVATE_LOGIN_RECORDS";
inline constexpr int could_not_isolate = 77;

// Whether this process is the child with the private records.
inline bool inside()
{
    return std::getenv(marker) != nullptr;
}

struct outcome {
    bool ran = false;
    std::string why_not; // when it did not run
    int exit_code = -1;  // the child's; -1 when it did not end by itself
};

// Runs the current test in the child (DISPLAY unset there) and waits for it.
// A child still running after the limit is killed: a freeze, not a skip.
inline outcome run_current_test_inside(std::chrono::seconds limit = std::chrono::seconds(180))
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string uid_folder = "/run/user/" + std::to_string(getuid());
    // Everything the child needs is made before the fork: it only makes its
    // mounts and folders and starts the test program again.
    std::vector<std::string> env_texts;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0 && std::string(*e).rfind(marker, 0) != 0)
            env_texts.push_back(*e);
    env_texts.push_back(std::string(marker) + "=1");
    std::vector<char*> env;
    for (std::string& t : env_texts)
        env.push_back(t.data());
    env.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::vector<char*> argv = {program.data(), const_cast<char*>(filter.c_str()), nullptr};

    const pid_t child = fork();
    if (child < 0)
        return {false, "fork failed", -1};
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("qum_test_run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            _exit(could_not_isolate);
        for (const char* folder : {"/run/systemd", "/run/systemd/seats", "/run/systemd/sessions",
                                   "/run/systemd/users", "/run/user"})
            if (mkdir(folder, 0755) != 0)
                _exit(could_not_isolate);
        if (mkdir(uid_folder.c_str(), 0700) != 0)
            _exit(could_not_isolate);
        execve(program.c_str(), argv.data(), env.data());
        _exit(could_not_isolate);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child)
            break;
        if (ended < 0 && errno != EINTR)
            return {true, "", -1};
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return {true, "", -1};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == could_not_isolate)
        return {false, "no private mount namespace here (needs CAP_SYS_ADMIN)", -1};
    return {true, "", WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Writes a record as logind does: in full under another name, then moved into
// its folder, so that a reader never sees half of it and the watch hears it.
inline bool write_record(const std::string& path, const std::string& text)
{
    const std::string temporary = "/run/systemd/.record_in_the_making";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

} // namespace login_records

// Runs the test body in the child with the private records; in the calling
// process the test passes or fails with the child.
#define LOGIN_RECORDS_RUN_INSIDE()                                                                           \
    do {                                                                                                     \
        if (!login_records::inside()) {                                                                      \
            const login_records::outcome outcome = login_records::run_current_test_inside();                 \
            if (!outcome.ran)                                                                                \
                GTEST_SKIP() << outcome.why_not;                                                             \
            EXPECT_EQ(outcome.exit_code, 0) << "the test failed (see its output above) or froze";            \
            return;                                                                                          \
        }                                                                                                    \
    } while (false)
