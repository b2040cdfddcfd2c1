// What a local user other than the server's can reach: the console user's
// scope block, a display socket or a lock folder planted where the server or
// its helpers look. Played by processes running as nobody (the test needs
// root to switch to that user, and skips without it).
#include "server/threaded_sysinfo.h"

#include "foundation/encoding.h"
#include "platform/console_session.h"
#include "platform/proc_priority.h"
#include "platform/process_spawn.h"
#include "platform/shared_memory.h"
#include "supervision_fixture.h"

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/ipc_objects.h"
#include "tests/support/test_children.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr uint32_t nobody = 65534;
const std::string bin_dir = QUM_BIN_DIR;
const char* const setpriv = "/usr/bin/setpriv";

// Why another user cannot be played here; empty when it can.
std::string cannot_act_as_nobody()
{
    if (geteuid() != 0)
        return "acting as another user (nobody) needs root";
    if (access(setpriv, X_OK) != 0)
        return "setpriv (util-linux) is not installed";
    return {};
}

// A folder anyone may enter, for programs run as nobody: the build tree may
// sit in a private folder (CI clones into one), so they are copied here.
struct shared_folder {
    fs::path path;
    shared_folder()
    {
        char name[] = "/tmp/qum_trust_XXXXXX";
        if (mkdtemp(name))
            path = name;
        if (!path.empty())
            fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }
    ~shared_folder()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
    // The copy's path; empty when it could not be made.
    std::string copy(const std::string& program) const
    {
        std::error_code ec;
        const fs::path to = path / fs::path(program).filename();
        fs::copy_file(program, to, fs::copy_options::overwrite_existing, ec);
        if (!ec)
            fs::permissions(to,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            ec);
        return ec ? std::string() : to.string();
    }
    // A folder of nobody's own inside, mode 0700.
    std::string private_folder_of_nobody(const std::string& name) const
    {
        const fs::path folder = path / name;
        fs::create_directories(folder);
        if (chown(folder.c_str(), nobody, nobody) != 0 || chmod(folder.c_str(), 0700) != 0)
            return {};
        return folder.string();
    }
};

// The names the blocks and the compute module's mutexes had in /dev/shm
// before they became anonymous: nothing may depend on them any more.
const char* const old_names[] = {
    "/Global_QUMv1_SCOPE__89e66341-c96b-499f-868f-2938ec44b7ed",
    "/Global_QUMv1__SCOPE__SharedModule_sharedmsg {2ASVZGHE-WE37-AS78-9256-JUYTBNSLYIA}",
    "/QUMv1__67e66341-c96b-499f-868f-2938ec44b7ed",
    "/QUMv1__SharedModule {2ASVZGHE-WE37-AS78-9256-JUYTBNSLYIA}",
    "/QUMv1__SharedModule_sharedmsg {2ASVZGHE-WE37-AS78-9256-JUYTBNSLYIA}",
    "/QUMv1__SharedModule_log {2ASVZGHE-WE37-AS78-9256-JUYTBNSLYIA}",
};

void remove_old_names()
{
    for (const char* name : old_names)
        shm_unlink(name);
}

// The poller's one contact with the scope block, called over and over from
// a thread of its own: the longest any call took.
class foreground_read_watch
{
  public:
    explicit foreground_read_watch(helper_supervision& supervision)
        : m_thread([this, &supervision] {
              while (!m_stop) {
                  const auto start = steady::now();
                  uint64_t window = 0;
                  uint32_t pid = 0;
                  supervision.read_foreground(window, pid);
                  m_longest_ms = std::max<int64_t>(
                      m_longest_ms,
                      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
                  ++m_reads;
              }
          })
    {
    }
    ~foreground_read_watch() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int64_t longest_ms() const { return m_longest_ms; }
    uint64_t reads() const { return m_reads; }

  private:
    std::atomic<bool> m_stop{false};
    int64_t m_longest_ms = 0;
    uint64_t m_reads = 0;
    std::thread m_thread;
};

// The longest time between two poller passes while it runs.
class pass_gap_watch
{
  public:
    explicit pass_gap_watch(threaded_sysinfo& poller)
        : m_thread([this, &poller] {
              uint64_t seen = poller.counts().passes;
              auto at = steady::now();
              while (!m_stop) {
                  std::this_thread::sleep_for(5ms);
                  const uint64_t now_seen = poller.counts().passes;
                  const auto now = steady::now();
                  if (now_seen != seen) {
                      m_passes += now_seen - seen;
                      m_longest_ms = std::max<int64_t>(
                          m_longest_ms,
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count());
                      seen = now_seen;
                      at = now;
                  }
              }
          })
    {
    }
    ~pass_gap_watch() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int64_t longest_ms() const { return m_longest_ms; }
    uint64_t passes() const { return m_passes; }

  private:
    std::atomic<bool> m_stop{false};
    int64_t m_longest_ms = 0;
    uint64_t m_passes = 0;
    std::thread m_thread;
};

TEST(LocalTrust, TheConsoleUserCannotCrashStallOrSteerTheServerThroughTheScopeBlock)
{
    if (const std::string why = cannot_act_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    shared_folder shared;
    ASSERT_FALSE(shared.path.empty());
    const std::string bridge = shared.copy(bin_dir + "/QUM_SessionBridge");
    const std::string attacker_program = shared.copy(bin_dir + "/qum_test_scope_attacker");
    const std::string runtime = shared.private_folder_of_nobody("run");
    if (bridge.empty() || attacker_program.empty() || runtime.empty())
        GTEST_SKIP() << "the programs could not be copied to a folder that nobody can reach (" << shared.path
                     << ")";

    // A process of the server's user that the forged module_pid will claim.
    test_child target(bin_dir + "/qum_test_target", {});
    ASSERT_EQ(target.read_line(), "ready");

    // Ends the (stopped) bridge whatever way the test leaves, after the poller.
    struct bridge_killer {
        uint32_t pid = 0;
        ~bridge_killer()
        {
            if (pid)
                kill(pid_t(pid), SIGKILL);
        }
    } bridge_end;
    threaded_sysinfo__options options;
    options.first_pass_delay_ms = 0;
    options.system.supervision.program_folder = ss_utf8_to_wide(shared.path.string() + "/");
    options.system.supervision.console_session = [runtime](console_session& s) {
        const int rc = console_session__describe_user(nobody, s);
        s.runtime_dir = runtime;
        return rc;
    };
    auto poller = std::make_unique<threaded_sysinfo>(nullptr, options);
    helper_supervision& supervision = *poller->info().supervision();
    const auto block_module_pid = [&] {
        const std::vector<uint8_t> copy = supervision.scope_block_copy();
        return copy.empty() ? 0u : shm__scope_block(const_cast<uint8_t*>(copy.data())).module_pid();
    };
    ASSERT_TRUE(eventually(
        [&] { return supervision.bridge_pid() != 0 && block_module_pid() == supervision.bridge_pid(); },
        20000ms))
        << "the session bridge did not start as nobody";
    const uint32_t bridge_pid = supervision.bridge_pid();
    bridge_end.pid = bridge_pid;
    // Nothing of the server's standard descriptors or terminal is the
    // console user's to write into (a forged log line) or to push input
    // through (TIOCSTI).
    {
        const std::string proc = "/proc/" + std::to_string(bridge_pid);
        std::map<std::string, int> server_std;
        for (int fd = 0; fd < 3; ++fd) {
            std::error_code ec;
            const std::string target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
            if (!ec && target != "/dev/null")
                server_std[target] = fd;
        }
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
            const int fd = std::stoi(e.path().filename().string());
            const std::string target = fs::read_symlink(e.path(), ec).string();
            if (fd < 3) {
                EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
            }
            EXPECT_EQ(server_std.count(target), 0u) << "descriptor " << fd << " is the server's " << target;
            EXPECT_NE(target.rfind("/dev/pts/", 0), 0u) << target;
            EXPECT_NE(target.rfind("/dev/tty", 0), 0u) << target;
        }
        EXPECT_FALSE(ec) << ec.message();
        std::ifstream in(proc + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string state, parent, group, session, terminal;
        rest >> state >> parent >> group >> session >> terminal;
        EXPECT_EQ(session, std::to_string(bridge_pid)) << "a session of its own";
        EXPECT_EQ(terminal, "0") << "no controlling terminal";
    }

    // The block as the bridge holds it, for the attacker to inherit. Only the
    // launcher replaces the block, and it waits while the bridge runs.
    const int block_fd = fcntl(shm__scope().descriptor(), F_DUPFD, 10);
    ASSERT_GE(block_fd, 0);
    // A pass over every process of a heavily loaded machine can take seconds,
    // and two of them on a loaded small machine more than half a minute: the
    // bound only catches a poller that stopped.
    const auto slow = 60000ms;
    pass_gap_watch gaps(*poller);
    foreground_read_watch reads(supervision);
    test_child attacker(std::string(setpriv),
                        {"--reuid=65534", "--regid=65534", "--clear-groups", "--", attacker_program,
                         std::to_string(bridge_pid), std::to_string(block_fd)});
    close(block_fd);
    const std::string first = attacker.read_line();
    if (first.empty())
        GTEST_SKIP() << "setpriv could not switch to nobody here";
    // The block cannot be resized or sealed further.
    EXPECT_EQ(first, "shrink EPERM");
    EXPECT_EQ(attacker.read_line(), "grow EPERM");
    EXPECT_EQ(attacker.read_line(), "seal EPERM");
    ASSERT_EQ(attacker.read_line(), "ready");

    uint64_t passes = poller->counts().passes;
    EXPECT_EQ(attacker.command("scribble"), "scribbled");
    EXPECT_TRUE(eventually([&] { return poller->counts().passes >= passes + 2; }, slow));

    // A forged owner that is no process of the console user is no owner.
    ASSERT_EQ(attacker.command("forge " + std::to_string(target.pid) + " " + std::to_string(getpid())),
              "forged");
    system_info& info = poller->info();
    EXPECT_TRUE(eventually([&] { return info.foreground_window() == 0x1234; }, slow));
    EXPECT_EQ(info.foreground_pid(), 0u);
    // One of the console user's own processes is.
    ASSERT_EQ(attacker.command("forge " + std::to_string(target.pid) + " " + std::to_string(attacker.pid)),
              "forged");
    EXPECT_TRUE(eventually([&] { return info.foreground_pid() == uint32_t(attacker.pid); }, slow));

    // The module_pid written into the block shields nothing: commands on that
    // process are carried out.
    EXPECT_NE(block_module_pid(), uint32_t(bridge_pid));
    EXPECT_EQ(info.actions().helper_pids().bridge_pid, bridge_pid)
        << "the bridge the server started stays protected";
    process_info target_info;
    byte_vector scratch;
    ASSERT_TRUE(target_info.open(uint32_t(target.pid), scratch));
    poller->queue_commands({process__network_command(
        process_command__set_priority, priority_class__idle,
        process_identifier(target_info.pid, target_info.path, target_info.creation_time()))});
    EXPECT_TRUE(eventually([&] { return nice_of(target.pid) == 19; }, slow));

    // An update that never finishes reads as no report, and holds nobody.
    EXPECT_EQ(attacker.command("hold"), "held");
    EXPECT_TRUE(
        eventually([&] { return info.foreground_window() == 0 && info.foreground_pid() == 0; }, slow));
    passes = poller->counts().passes;
    EXPECT_TRUE(eventually([&] { return poller->counts().passes >= passes + 4; }, slow));

    // Whatever the block holds, reading it never waits on the console user
    // (a lock held there used to cost up to 5 s per pass). How long a pass
    // takes otherwise is the machine's load, so the passes' own period is
    // recorded, not judged.
    reads.stop();
    gaps.stop();
    EXPECT_LT(reads.longest_ms(), 2500) << reads.reads() << " reads";
    RecordProperty("longest_pass_gap_ms", int(gaps.longest_ms()));
    RecordProperty("passes_under_attack", int(gaps.passes()));

    const auto stopping = steady::now();
    poller.reset();
    EXPECT_LT(steady::now() - stopping, 10s);
    remove_old_names();
    ipc_test::remove_objects();
}

// A Unix socket bound at path by a child running as uid; its pid (kill it to
// drop the socket), or -1.
pid_t bind_socket_as(uint32_t uid, const std::string& path)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
        if (setgid(uid) != 0 || setuid(uid) != 0 || fd < 0 ||
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0)
            _exit(1);
        if (write(ready[1], "r", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char mark = 0;
    const bool bound = child > 0 && read(ready[0], &mark, 1) == 1;
    close(ready[0]);
    if (!bound && child > 0) {
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

class PlantedByAnotherUser : public supervision_fixture::HelperSupervisionTest
{
};

TEST_F(PlantedByAnotherUser, DisplaySocketMakesNoConsoleUserAndNoBridgeRuns)
{
    if (const std::string why = cannot_act_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    ::unsetenv("DISPLAY");
    console_session seat;
    if (console_session__query(seat) == 0)
        GTEST_SKIP() << "logind reports a console session here; the display socket is not consulted";
    ::mkdir("/tmp/.X11-unix", 01777);
    int number = 6000 + getpid() % 2000;
    while (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0)
        ++number;
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const pid_t planter = bind_socket_as(nobody, socket);
    if (planter < 0)
        GTEST_SKIP() << "nobody cannot create a socket in /tmp/.X11-unix here";
    ::setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);

    console_session found;
    EXPECT_EQ(console_session__query(found), ENOENT) << "uid " << found.uid;

    // The server's own logind-less look-up, and its bridge launcher.
    config.console_session = nullptr;
    config.launcher_period_ms = 20;
    start();
    EXPECT_TRUE(eventually([&] {
        return count_lines({L"ScopeModule_Launcher", L"No console session"}) == 1;
    }));
    std::this_thread::sleep_for(400ms); // five looks at the console: none may launch
    EXPECT_EQ(supervision->launch_count(helper_kind::bridge), 0u);
    EXPECT_EQ(supervision->bridge_pid(), 0u);
    EXPECT_EQ(count_lines({L"No console session"}), 1u) << "said once";
    supervision.reset();

    kill(planter, SIGKILL);
    waitpid(planter, nullptr, 0);
    ::unlink(socket.c_str());
    // The same socket of the server's own user (a test machine's Xvfb) serves.
    const pid_t own = bind_socket_as(geteuid(), socket);
    ASSERT_GT(own, 0);
    EXPECT_EQ(console_session__query(found), 0);
    EXPECT_EQ(found.uid, geteuid());
    kill(own, SIGKILL);
    waitpid(own, nullptr, 0);
    ::unlink(socket.c_str());
    ::unsetenv("DISPLAY");
}

TEST_F(PlantedByAnotherUser, LockFolderInTheTemporaryFolderDoesNotKeepTheComputeModuleFromStarting)
{
    if (const std::string why = cannot_act_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    // A temporary folder of this test's own stands for /tmp, so that the
    // helpers of other test runs on this machine are left alone.
    const fs::path tmp = runtime_dir / "tmp";
    fs::create_directories(tmp / "Bellcastworks/QUM_lock");
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    for (const fs::path& p : {tmp / "Bellcastworks", tmp / "Bellcastworks/QUM_lock"})
        ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("RUNTIME_DIRECTORY");
    ::setenv("HOME", (runtime_dir / "home").c_str(), 1);
    fs::create_directories(runtime_dir / "home");

    config.bridge_program = L"no_such_bridge";
    start();
    supervision->set_pacekeeper_requested(true);
    EXPECT_TRUE(eventually([&] { return shm__main().fields().module_pid() != 0; }, 15000ms))
        << "the compute module did not take its lock";
    EXPECT_TRUE(beating(shm__main().fields()));
    EXPECT_TRUE(fs::exists(runtime_dir / "home/.cache/Bellcastworks/QUM_lock/QUMM_HelperModule.lock"));
    supervision.reset();
    ::unsetenv("TMPDIR");
}

// A loop of another user that keeps creating the names the compute
// module's block and mutexes once had, as fast as it can.
TEST_F(PlantedByAnotherUser, OldNamesOfTheComputeBlockDoNotKeepTheComputeModuleFromStarting)
{
    if (const std::string why = cannot_act_as_nobody(); !why.empty())
        GTEST_SKIP() << why;
    const pid_t planter = fork();
    ASSERT_GE(planter, 0);
    if (planter == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(1);
        for (;;)
            for (const char* name : old_names) {
                shm_unlink(name);
                const int fd = shm_open(name, O_RDWR | O_CREAT, 0666);
                if (fd >= 0) {
                    if (ftruncate(fd, 4096) != 0)
                        _exit(2);
                    close(fd);
                }
            }
    }
    struct planter_end {
        pid_t pid;
        ~planter_end()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            remove_old_names();
        }
    } end{planter};
    EXPECT_TRUE(eventually([] {
        return access("/dev/shm/QUMv1__67e66341-c96b-499f-868f-2938ec44b7ed", F_OK) == 0;
    })) << "the planter did not get going";

    config.bridge_program = L"no_such_bridge";
    start();
    supervision->set_pacekeeper_requested(true);
    EXPECT_TRUE(eventually([&] { return shm__main().fields().module_pid() != 0; }, 15000ms))
        << "the compute module did not start";
    EXPECT_TRUE(beating(shm__main().fields()));
    // Beyond its standard three it holds its block, its mutexes and its own
    // files: none of the server's descriptors.
    const std::string fd_folder = "/proc/" + std::to_string(shm__main().fields().module_pid()) + "/fd";
    std::vector<std::string> foreign;
    EXPECT_TRUE(eventually([&] {
        foreign.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fd_folder, ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            if (std::stoi(e.path().filename().string()) > 2 && target.rfind("/memfd:qum_", 0) != 0 &&
                target.find("QUMM_HelperModule.lock") == std::string::npos)
                foreign.push_back(e.path().filename().string() + " " + target);
        }
        return foreign.empty();
    })) << testing::PrintToString(foreign);
    supervision.reset();
}

} // namespace
