// QUM_Client as a real program: one per user, its exit codes and its end on SIGTERM.
#include "../../support/eventually.h"

#include "tests/server/server_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

struct ClientProgramTest : ::testing::Test {
    ClientProgramTest()
    {
        folder = fs::temp_directory_path() / ("qum_client_program_" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder / "runtime");
        fs::permissions(folder / "runtime", fs::perms::owner_all);
    }
    ~ClientProgramTest() override
    {
        for (pid_t pid : started)
            if (pid > 0 && kill(pid, SIGKILL) == 0)
                waitpid(pid, nullptr, 0);
        if (!HasFailure())
            fs::remove_all(folder);
    }

    // The client on the offscreen platform, its files in the test's folder; it
    // connects to a port where nothing listens.
    pid_t start(const std::string& runtime)
    {
        std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen",     "XDG_DOCUMENTS_DIR=" + folder.string(),
                                     "HOME=" + folder.string(),       "XDG_RUNTIME_DIR=" + runtime,
                                     "QUM_CLIENT_SERVER=127.0.0.1:1", "PATH=/usr/bin:/bin",
                                     "ASAN_OPTIONS=detect_leaks=0"};
        const pid_t pid =
            spawn({std::string(QUM_BIN_DIR) + "/QUM_Client"}, env, (folder / "client.out").string());
        EXPECT_GT(pid, 0);
        started.push_back(pid);
        return pid;
    }

    // The exit code once the program ended, -1 while it runs past the limit.
    int exit_code(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(30000))
    {
        int status = 0;
        if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit))
            return -1;
        std::erase(started, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Whether some process holds the client's lock.
    bool lock_held() const
    {
        const int fd = open((lock_folder() / "QUMM_Client.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return held;
    }

    // Whether the program catches SIGTERM yet (its stop pipe is set up).
    static bool catches_sigterm(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("SigCgt:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        return false;
    }

    fs::path lock_folder() const { return folder / "runtime" / "Bellcastworks" / "QUM_lock"; }
    fs::path arc() const { return folder / "Bellcastworks" / "QUM" / "client" / "client.arc"; }

    fs::path folder;
    std::vector<pid_t> started;
};

// A second client ends at once and silently; SIGTERM ends the first in order,
// saving its new configuration, and frees the lock for the next.
TEST_F(ClientProgramTest, OneClientPerUserAndAnOrderlyEndOnSigterm)
{
    const pid_t first = start((folder / "runtime").string());
    ASSERT_TRUE(eventually([&] { return fs::exists(lock_folder() / "QUM_BLOCKED.ico"); },
                           std::chrono::milliseconds(30000)));
    EXPECT_EQ(fs::status(lock_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::file_size(lock_folder() / "QUM_MAIN.ico"), 3263u);

    const pid_t second = start((folder / "runtime").string());
    EXPECT_EQ(exit_code(second), 0);
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first one runs on";

    EXPECT_FALSE(fs::exists(arc())) << "nothing saved yet";
    kill(first, SIGTERM);
    EXPECT_EQ(exit_code(first), 0);
    EXPECT_TRUE(fs::is_regular_file(arc())) << "the new configuration was saved on the way out";

    const pid_t third = start((folder / "runtime").string());
    EXPECT_TRUE(eventually([&] { return lock_held(); }, std::chrono::milliseconds(30000)));
    kill(third, SIGINT);
    EXPECT_EQ(exit_code(third), 0) << "the lock was free again";
}

// A client that cannot make its lock folder says so and ends with failure (a
// stop request ends the message, which nobody answers here).
TEST_F(ClientProgramTest, UnusableLockFolderEndsWithFailure)
{
    const fs::path runtime = folder / "runtime";
    {
        std::ofstream(runtime / "Bellcastworks") << "not a folder";
    }
    const pid_t pid = start(runtime.string());
    ASSERT_TRUE(eventually([&] { return catches_sigterm(pid); }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the message waits for an answer";
    kill(pid, SIGTERM);
    EXPECT_EQ(exit_code(pid), 1);
    EXPECT_FALSE(fs::exists(arc()));
}

} // namespace
