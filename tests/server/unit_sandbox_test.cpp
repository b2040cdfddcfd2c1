// The server as its systemd unit runs it, without systemd: bubblewrap gives it
// the unit's view of the machine (everything read-only but the unit's
// writable folders, a private /tmp with the X sockets bound in, the console
// user's runtime folder writable), and the real programs run inside.
#include "foundation/encoding.h"
#include "protocol/process_rule.h"
#include "server_client.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "tests/support/eventually.h"
#include "tests/support/test_children.h"
#include "tests/support/xvfb.h"

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folder of the built programs; SetUp copies the server and both helpers out of it into each
// test's own program folder.
const std::string bin_dir = QUM_BIN_DIR;
const char* const bwrap = "/usr/bin/bwrap";

// Returns the child's exit status, or -1 when spawn gave no pid or the child did not exit normally
// (for example, it was killed by a signal).
int run(const std::vector<std::string>& argv, const std::string& out)
{
    const pid_t pid = spawn(argv, {}, out);
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& file)
{
    std::ifstream in(file);
    // A file that cannot be opened reads as an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Live processes whose program is exactly path.
std::vector<pid_t> running(const std::string& path)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Skips entries of /proc such as "self" that are not process ids.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec;
        // The error_code overload keeps processes that end mid-scan, or whose exe link cannot be
        // read, from throwing; they give an empty path and do not match. The match is exact, so
        // copies of the program elsewhere are not counted.
        if (fs::read_symlink(entry.path() / "exe", ec) == path)
            found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

class UnitSandbox : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the unit runs the server as root; mimicking it needs root";
        if (access(bwrap, X_OK) != 0)
            GTEST_SKIP() << "bubblewrap is not installed (scripts/setup installs it)";
        // The pid and the test name keep concurrent runs and the two tests from sharing a folder.
        root = fs::temp_directory_path() / ("qum_unit_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same pid and test left behind.
        fs::remove_all(root);
        for (const char* sub : {"lib/qum", "state", "run", "cache"})
            fs::create_directories(root / sub);
        // These three folders are bound writable into the sandbox and are readable only by their
        // owner.
        for (const char* sub : {"state", "run", "cache"})
            fs::permissions(root / sub, fs::perms::owner_all);
        // A trivial bubblewrap run: a nonzero status or -1 means namespaces cannot be made here,
        // so the test is skipped with bubblewrap's output.
        if (run({bwrap, "--ro-bind", "/", "/", "--proc", "/proc", "--dev-bind", "/dev", "/dev", "/bin/true"},
                (root / "probe.out").string()) != 0)
            GTEST_SKIP() << "bubblewrap cannot create its namespaces here: " << read_all(root / "probe.out");
        program_folder = root / "lib/qum";
        // Copies rather than binds the build folder, so each test can make its own program folder
        // read-only or writable without touching the build.
        for (const char* program : {"QUM_Server", "QUM_HelperModule", "QUM_SessionBridge"})
            fs::copy_file(bin_dir + "/" + program, program_folder / program);
        // The port and passphrase go in the credentials file; listening() connects with them, so a
        // successful connection shows that the server applied the file.
        port = free_port();
        std::ofstream(program_folder / "credentials.txt")
            << "port = " << port << "\npassphrase = " << passphrase << "\n";
        // Only the owner may read or write the file.
        fs::permissions(program_folder / "credentials.txt", fs::perms::owner_read | fs::perms::owner_write);
    }
    void TearDown() override
    {
        // server is the bubblewrap process started by start(); it is signalled and reaped so no
        // child outlives the test.
        if (server > 0) {
            kill(server, SIGTERM);
            int status = 0;
            waitpid(server, &status, 0);
        }
        // On failure the folder is kept and its log path printed for inspection.
        if (!root.empty() && !HasFailure())
            fs::remove_all(root);
        else if (!root.empty())
            std::cerr << "server output in " << root / "server.out"
                      << "\n";
    }
    // The unit's file system, as far as the server sees it.
    void start(bool program_folder_writable, const std::string& display)
    {
        const std::string prog = program_folder.string();
        // Each group of options stands for the unit directive named in the comment above it;
        // --clearenv leaves only the variables set here.
        std::vector<std::string> argv = {
            bwrap, "--die-with-parent", "--ro-bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc",
            "/proc",
            // PrivateTmp=yes, BindReadOnlyPaths=-/tmp/.X11-unix
            "--tmpfs", "/tmp", "--ro-bind-try", "/tmp/.X11-unix", "/tmp/.X11-unix",
            // ReadWritePaths=-/run/user, with the console user's runtime folder in it
            "--tmpfs", "/run/user", "--dir", "/run/user/0",
            // StateDirectory=, RuntimeDirectory=, CacheDirectory=
            "--bind", (root / "state").string(), (root / "state").string(), "--bind", (root / "run").string(),
            (root / "run").string(), "--bind", (root / "cache").string(), (root / "cache").string(),
            // ReadWritePaths= the program folder (or not)
            program_folder_writable ? "--bind" : "--ro-bind", prog, prog, "--clearenv", "--setenv", "PATH",
            "/usr/bin:/bin", "--setenv", "HOME", "/root", "--setenv", "XDG_DOCUMENTS_DIR",
            (root / "state").string(), "--setenv", "RUNTIME_DIRECTORY", (root / "run").string(), "--setenv",
            "XDG_CACHE_HOME", (root / "cache").string(), "--setenv", "ASAN_OPTIONS", "detect_leaks=0"};
        // An empty display leaves DISPLAY unset, as the read-only test does.
        if (!display.empty()) {
            argv.insert(argv.end(), {"--setenv", "DISPLAY", display});
        }
        argv.push_back(prog + "/QUM_Server");
        // Everything the server prints goes to server.out, which log_has reads.
        server = spawn(argv, {}, (root / "server.out").string());
        ASSERT_GT(server, 0);
    }
    bool log_has(const std::string& text)
    {
        // Rereads the whole log on every call, so it sees lines written since the previous poll.
        return read_all(root / "server.out").find(text) != std::string::npos;
    }
    bool listening()
    {
        // Polls for up to 30 s, each try with a fresh client that authenticates with the file's
        // passphrase on the file's port.
        return eventually(
            [&] {
                test_client probe;
                return probe.connect(port, ss_utf8_to_wide(passphrase));
            },
            30000ms);
    }

    fs::path root, program_folder;
    uint16_t port = 0;
    const std::string passphrase = "sandboxed-phrase";
    // -1 until start() spawns the server; TearDown only signals a positive pid.
    pid_t server = -1;
};

TEST_F(UnitSandbox, ServerAndBothHelpersWorkAndTheCredentialsFileIsAppliedThenDeleted)
{
    x_test::xvfb x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb is not installed or did not start";
    start(true, x.display());
    // Its port and passphrase are the file's: it was applied.
    ASSERT_TRUE(listening()) << read_all(root / "server.out");
    // The server deletes the file once applied, since its folder is writable here.
    EXPECT_TRUE(eventually([&] { return !fs::exists(program_folder / "credentials.txt"); }));
    EXPECT_TRUE(log_has("Successfully removed credentials file"));

    // The session bridge takes its lock in the console user's runtime folder
    // and stays.
    const std::string bridge = (program_folder / "QUM_SessionBridge").string();
    ASSERT_TRUE(eventually([&] { return !running(bridge).empty(); }, 30000ms))
        << read_all(root / "server.out");
    // Taken once the bridge is seen; the check below compares against it after the short-run
    // limit.
    const pid_t bridge_pid = running(bridge).front();
    std::this_thread::sleep_for(1500ms); // past the short-run limit of a launch
    // Exact equality: one bridge, the same process, neither restarted nor started twice.
    EXPECT_EQ(running(bridge), std::vector<pid_t>{bridge_pid});

    // A rule that asks for the Pacekeeper while a process of this test runs:
    // the compute module starts, takes its lock in the service's runtime
    // folder and relays its log.
    const fs::path target = root / "state/qum_unit_pacekeeper_target";
    // Copied under the state folder, which is bound writable, so the rule can match a path that
    // exists inside the sandbox.
    fs::copy_file(bin_dir + "/qum_test_target", target);
    test_client client;
    ASSERT_TRUE(client.connect(port, ss_utf8_to_wide(passphrase)));
    ASSERT_TRUE(client.wait_for([&] { return !client.full_states.empty(); })) << "no full state";
    process_rule rule;
    rule.name = L"unit pacekeeper";
    rule.trigger = process_rule__trigger_constantly;
    rule.scope = process_rule__scope_both;
    rule.pacekeeper = 1;
    // The rule matches processes by the target's full path.
    rule.parse_text(ss_utf8_to_wide(target.string()));
    process_rule__list rules;
    ASSERT_TRUE(rules.put(rule));
    Network_Packet write;
    // The rule list is sent as hex text in the SERVER__rules_parallel variable.
    net_msg__build_pairs(write, net_msg__type::variable__write,
                         {{L"SERVER__rules_parallel", rules.to_hex_text()}});
    client.send(write);
    test_child target_process(target.string(), {});
    // Waits for the target's "ready" line so that the process exists before the module's start is
    // awaited.
    ASSERT_EQ(target_process.read_line(), "ready");
    const std::string module = (program_folder / "QUM_HelperModule").string();
    EXPECT_TRUE(eventually([&] { return log_has("Helper-Module [*COMPUTE*] => INIT"); }, 60000ms))
        << read_all(root / "server.out");
    EXPECT_FALSE(running(module).empty());
    // The lock lies under the unit's runtime folder, given to the server as RUNTIME_DIRECTORY.
    EXPECT_TRUE(fs::exists(root / "run/Bellcastworks/QUM_lock/QUMM_HelperModule.lock"));
    target_process.end();

    // Neither a helper that ended right after its launch nor any failure may appear anywhere in
    // the log.
    EXPECT_FALSE(log_has("ms after its start")) << read_all(root / "server.out");
    EXPECT_FALSE(log_has("failed")) << read_all(root / "server.out");
}

TEST_F(UnitSandbox, ReadOnlyProgramFolderLogsTheFailedDeleteAndHowToRemoveTheFile)
{
    // The program folder is bound read-only, so deleting the credentials file fails; no display is
    // set.
    start(false, "");
    ASSERT_TRUE(listening()) << read_all(root / "server.out");
    // The log prints the path inside double quotes.
    std::string file = "\"";
    file += (program_folder / "credentials.txt").string();
    file += '"';
    // The console shows no level tags; the level is the credentials test's.
    EXPECT_TRUE(eventually([&] { return log_has("Failed to remove credentials file " + file); }));
    // The read-only bind makes the delete fail with EROFS, whose text the log quotes.
    EXPECT_TRUE(log_has("(Read-only file system). Remove it by hand: rm " + file));
    // The file is still there after the failed delete.
    EXPECT_TRUE(fs::exists(program_folder / "credentials.txt"));
}

} // namespace
