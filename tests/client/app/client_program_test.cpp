// QUM_Client as a real program: one per user, its exit codes and its end on SIGTERM.
#include "../../support/eventually.h"

#include "client/config/client_config.h"
#include "foundation/std_str.h"
#include "tests/client/net/client_server_host.h"
#include "tests/server/server_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// A stop ends the program within a second of the signal (an optimised build
// on a loaded machine, the system's teardown of the process included). This
// bound leaves room for the sanitizers on a loaded runner: it catches a stop
// that hangs, not a slow one.
constexpr std::chrono::milliseconds stop_bound{5000};
// The same with the GUI thread held up by the disk: a stop that waits for
// the disk takes the 8 s the held flush takes.
constexpr std::chrono::milliseconds held_stop_bound{3000};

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
    // connects to a port where nothing listens, or to the given server.
    pid_t start(const std::string& runtime, const std::string& server = "127.0.0.1:1",
                const std::vector<std::string>& more = {})
    {
        std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "XDG_DOCUMENTS_DIR=" + folder.string(),
                                     "HOME=" + folder.string(), "XDG_RUNTIME_DIR=" + runtime,
                                     "QUM_CLIENT_SERVER=" + server, "PATH=/usr/bin:/bin",
                                     // The fsync holder is preloaded ahead of the sanitizers' runtime.
                                     "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
        env.insert(env.end(), more.begin(), more.end());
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

    // Whether the program's main thread sleeps (the stall tests ask for).
    static bool main_thread_sleeps(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        in >> number;
        return number == 35 || number == 230; // nanosleep, clock_nanosleep
    }

    // Whether the program's main thread waits in the kernel, uninterruptibly,
    // for a child: where the fsync holder keeps it.
    static bool main_thread_held(pid_t pid)
    {
        const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
        std::ifstream children(task + "/children");
        pid_t child = 0;
        if (!(children >> child))
            return false;
        // "pid (name) state ...": the name may hold anything but ends at the last ")".
        std::ifstream in(task + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = stat.rfind(')');
        return end != std::string::npos && stat.compare(end, 4, ") D ") == 0;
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

// SIGTERM ends the program within the bound, whether its window answers (an
// idle client connected to the real server ends in order and saves) or not:
// a GUI thread stuck in a long call, with the last save held up by the disk
// for good (a pipe nobody reads in the place of the file being written),
// leaves the guard to end the program at its deadline.
TEST_F(ClientProgramTest, SigtermEndsTheProgramWithinTheBound)
{
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "stuck, with a save that never ends" : "connected and idle");
        fs::remove_all(folder / "Bellcastworks");
        std::unique_ptr<client_server_host> host;
        pid_t pid = -1;
        if (!stuck) {
            host = std::make_unique<client_server_host>();
            pid = start((folder / "runtime").string(), "127.0.0.1:" + std::to_string(host->port));
            // Connected and past the full state: the server tells when.
            ASSERT_TRUE(eventually(
                [&] {
                    std::ifstream in(host->folder / "server.out");
                    std::stringstream text;
                    text << in.rdbuf();
                    return text.str().find("transition to differential mode") != std::string::npos;
                },
                std::chrono::milliseconds(60000)));
        } else {
            fs::create_directories(arc().parent_path());
            ASSERT_EQ(mkfifo((arc().string() + "__temp").c_str(), 0600), 0);
            pid = start((folder / "runtime").string(), "127.0.0.1:1", {"QUM_CLIENT_TEST_STALL=0:40000"});
            ASSERT_TRUE(
                eventually([&] { return main_thread_sleeps(pid); }, std::chrono::milliseconds(30000)));
        }
        ASSERT_TRUE(catches_sigterm(pid));
        const auto sent = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
        EXPECT_EQ(exit_code(pid), 0);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        EXPECT_LT(took, stop_bound) << took.count() << " ms";
        if (!stuck)
            EXPECT_TRUE(fs::is_regular_file(arc())) << "saved on the way out";
    }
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

// SIGTERM while the GUI thread waits in the kernel for the disk to flush a
// file (the holder makes each flush of the named file wait 8 s, killably, as
// a local disk's does): only the thread that takes the stop signals gets it,
// so the program ends within the bound, with code 0, before the flush
// returns, during start-up (an icon of the lock folder) or during a save of
// the configuration (the manual connect empties the stored server, a change
// the timer saves). The stored configuration is the old one or the new one,
// whole.
TEST_F(ClientProgramTest, SigtermWhileTheDiskHoldsAFlushEndsTheProgramWithinTheBound)
{
    const fs::path client_folder = arc().parent_path();
    const CStdStr<wchar_t> config_folder(client_folder.wstring() + L"/");
    const struct {
        const char* what;
        const char* held;
    } cases[] = {
        {"start-up", "QUM_MAIN.ico"},
        {"save", "client.arc__temp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder / "Bellcastworks");
        fs::remove_all(folder / "runtime" / "Bellcastworks");
        fs::create_directories(client_folder);
        {
            QUM__client_config old(true, config_folder);
            old.misc__show_splash.set(false);
            old.misc__auto_connect_OnStartup.set(true);
            old.dst_address.set(L"192.0.2.1:1");
            ASSERT_TRUE(old.commit(nullptr));
        }
        const pid_t pid = start((folder / "runtime").string(), "127.0.0.1:1",
                                {"LD_PRELOAD=" + std::string(QUM_BIN_DIR) + "/libqum_test_held_fsync.so",
                                 std::string("QUM_TEST_HELD_FSYNC=8000:") + c.held});
        ASSERT_TRUE(eventually([&] { return main_thread_held(pid); }, std::chrono::milliseconds(25000)));
        const auto sent = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
        EXPECT_EQ(exit_code(pid, std::chrono::milliseconds(10000)), 0);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        EXPECT_LT(took, held_stop_bound) << took.count() << " ms";
        QUM__client_config stored(true, config_folder);
        EXPECT_FALSE(stored.load_failed_on_existing_file());
        EXPECT_FALSE(stored.misc__show_splash.value) << "the old file, or the new one whole";
        EXPECT_TRUE(stored.dst_address.value == L"192.0.2.1:1" || stored.dst_address.value.empty());
    }
}

} // namespace
