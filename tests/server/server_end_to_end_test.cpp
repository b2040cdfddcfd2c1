// The server program end to end, with no service manager: QUM_Server runs as a
// child on a free loopback port with its files in a temporary folder, and test
// clients speak the protocol to it.
#include "foundation/os_helpers.h"
#include "protocol/process_rule.h"
#include "protocol/recent_connections.h"
#include "server/server_config.h"
#include "server_client.h"
#include "server_process.h"
#include "tests/support/eventually.h"
#include "tests/support/runner_priority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

// Nice value of every thread of a process.
std::vector<int> thread_nices(pid_t pid)
{
    std::vector<int> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(e.path() / "stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        std::istringstream rest(s.substr(s.rfind(')') + 2));
        std::string field;
        // Fields after the name: state is field 3; nice is field 19.
        for (int i = 3; i <= 19 && rest >> field; ++i) {
        }
        out.push_back(std::stoi(field));
    }
    return out;
}

class ServerEndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        prepare();
        start_server();
    }
    void prepare()
    {
        folder = std::filesystem::temp_directory_path() / ("qum_e2e_" + std::to_string(getpid()));
        port = free_port();
        env = server_environment(folder, port);
    }
    void start_server(const std::string& program = QUM_BIN_DIR "/QUM_Server",
                      const std::vector<std::string>& more_env = {})
    {
        std::vector<std::string> all = env;
        all.insert(all.end(), more_env.begin(), more_env.end());
        server = spawn({program}, all, (folder / "server.out").string());
        ASSERT_GT(server, 0);
        // Listening before the first client tries.
        for (int i = 0; i < 200; ++i) {
            test_client probe;
            if (probe.connect(port))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    void stop_server()
    {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        server = -1;
    }
    std::string server_output() const
    {
        std::ifstream f(folder / "server.out");
        return std::string((std::istreambuf_iterator<char>(f)), {});
    }
    void TearDown() override
    {
        for (int fd : inputs)
            close(fd);
        kill_children(children);
        kill_server(server);
        remove_run_folder(folder, HasFailure());
    }
    pid_t child(const std::vector<std::string>& args,
                const std::string& program = QUM_BIN_DIR "/qum_test_target")
    {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        // The target runs until its input ends: the test holds the other end.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        const pid_t p = spawn(argv, {"PATH=/usr/bin:/bin"}, "/dev/null", fds[0]);
        close(fds[0]);
        inputs.push_back(fds[1]);
        children.push_back(p);
        return p;
    }
    // Authenticates and waits for the full state.
    void join(test_client& c)
    {
        ASSERT_TRUE(c.connect(port));
        ASSERT_TRUE(c.wait_for([&] { return !c.full_states.empty(); })) << "no full state";
    }

    std::filesystem::path folder;
    uint16_t port = 0;
    std::vector<std::string> env;
    pid_t server = -1;
    std::vector<pid_t> children;
    std::vector<int> inputs;
};

Network_Packet commands_packet(const std::vector<process__network_command>& list)
{
    net_msg::client_immediate_action batch;
    batch.add_all(list);
    Network_Packet p;
    batch.write_packet(p);
    return p;
}

} // namespace

TEST_F(ServerEndToEnd, FullStateThenDifferencesAndCommands)
{
    test_client client;
    join(client);
    ASSERT_TRUE(client.wait_for([&] {
        return std::count(client.types.begin(), client.types.end(),
                          uint8_t(net_msg__type::difference_update)) >= 1;
    }));
    {
        std::lock_guard lock(client.mutex);
        // 3 (the session key); nothing while it waits for the poller's first
        // map but the server's keep-alives (its history brings the samples
        // of that wait); then 4, 9, 7 and 1 in that order, then samples and
        // differences.
        const auto& t = client.types;
        ASSERT_EQ(t[0], 3);
        const auto full = std::find(t.begin(), t.end(), uint8_t(4));
        EXPECT_TRUE(std::all_of(t.begin() + 1, full, [](uint8_t m) { return m == 0; }));
        ASSERT_GE(std::distance(full, t.end()), 4);
        EXPECT_EQ(std::vector<uint8_t>(full, full + 4), (std::vector<uint8_t>{4, 9, 7, 1}));
        EXPECT_FALSE(client.protocol_error);
        EXPECT_TRUE(client.table.count(uint32_t(server))) << "the server lists itself";
    }

    // The last argument holds a line break: the log shows it as text.
    const pid_t target = child({"--idle", "3", "two\nlines"});
    const std::string target_path = std::string(QUM_BIN_DIR) + "/qum_test_target";
    ASSERT_TRUE(client.wait_for([&] {
        auto it = client.table.find(uint32_t(target));
        return it != client.table.end() && it->second.thread_count == 4;
    })) << "the child appears with its path and fields";
    process_identifier id;
    {
        std::lock_guard lock(client.mutex);
        const auto& s = client.table[uint32_t(target)];
        EXPECT_EQ(ss_wide_to_utf8(s.path), target_path);
        EXPECT_NE(s.start_time, 0u);
        EXPECT_EQ(s.priority_class, runner_priority_class());
        id = process_identifier(uint32_t(target), s.path, s.start_time);
    }

    const std::wstring path = ss_utf8_to_wide(target_path);
    EXPECT_TRUE(client.wait_for([&] {
        return client.log_has(L"Process ADDED PID[" + std::to_wstring(target) + L"]: \"" + path +
                              L"\" : cmdline[" + path + L" --idle 3 two\\nlines]");
    })) << "the ADDED line carries the command line";
    // Controls and a direction override: clients get them as they are, the
    // console only escaped.
    const pid_t painter = child({"--idle", "3", "\x1B]0;owned\x07\x1B[2J\xE2\x80\xAEtxt.exe"});
    EXPECT_TRUE(client.wait_for([&] {
        return client.log_has(L"Process ADDED PID[" + std::to_wstring(painter) + L"]: \"" + path +
                              L"\" : cmdline[" + path + L" --idle 3 \x1B]0;owned\x07\x1B[2J\u202Etxt.exe]");
    }));

    // A priority value that is none of the six classes is queued like any
    // other command and fails where it is carried out; the connection stays.
    auto bogus = commands_packet({process__network_command(process_command__set_priority, 0x1234, id)});
    client.send(bogus);
    EXPECT_TRUE(client.wait_for([&] {
        return client.log_has(L":" + std::to_wstring(target) +
                              L"\" priority could not be set to \"UNKNOWN\", ERROR: \"" +
                              std::to_wstring(EINVAL) + L"\"");
    }));
    EXPECT_FALSE(client.closed);
    EXPECT_FALSE(client.protocol_error);

    // Standard error (the journal) shows each line's own date-time once.
    const std::regex stamp(R"(\d{4}/\d{1,2}/\d{1,2} \d{1,2}:\d{2}:\d{2})");
    std::istringstream out(server_output());
    size_t process_lines = 0;
    for (std::string line; std::getline(out, line);) {
        const auto stamps =
            std::distance(std::sregex_iterator(line.begin(), line.end(), stamp), std::sregex_iterator());
        EXPECT_LE(stamps, 1) << line;
        if (line.find(" --> Process ADDED PID[") != std::string::npos)
            ++process_lines;
        EXPECT_EQ(line.find_first_of("\x1B\x07"), std::string::npos) << line;
        EXPECT_EQ(line.find("\xE2\x80\xAE"), std::string::npos) << line;
    }
    EXPECT_GE(process_lines, 1u);
    EXPECT_NE(server_output().find("Process ADDED PID[" + std::to_string(painter) + "]: \"" + target_path +
                                   "\" : cmdline[" + target_path +
                                   " --idle 3 \\x1B]0;owned\\x07\\x1B[2J\\u202Etxt.exe]"),
              std::string::npos);
}

// A client that keeps to the protocol's own timing sends nothing after its
// challenge until 5 s of its own silence have passed. It gets its whole state
// at once all the same (3, then 4, 9, 7, 1 and 8 within one cycle: the bound
// only tells a freeze), lists the machine's processes, and stays connected past
// its first keep-alive; the handshake's lines wait for that proof.
TEST_F(ServerEndToEnd, AClientThatOnlyListensGetsItsStateAtOnce)
{
    // The poller has published its first map: what follows is one cycle's work.
    test_client first;
    join(first);
    test_client client;
    client.proves_at_once = false;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.wait_for([&] {
        const auto one = std::find(client.types.begin(), client.types.end(), uint8_t(1));
        return one != client.types.end() &&
               std::find(one, client.types.end(), uint8_t(8)) != client.types.end();
    })) << "no full state";
    {
        std::lock_guard lock(client.mutex);
        EXPECT_EQ(client.keep_alives_sent, 0u) << "the state came before the client said anything";
        const auto& t = client.types;
        ASSERT_EQ(t[0], 3);
        // The server's keep-alives may come while the first map is read.
        const auto full = std::find(t.begin(), t.end(), uint8_t(4));
        EXPECT_TRUE(std::all_of(t.begin() + 1, full, [](uint8_t m) { return m == 0; }));
        ASSERT_GE(std::distance(full, t.end()), 4);
        EXPECT_EQ(std::vector<uint8_t>(full, full + 4), (std::vector<uint8_t>{4, 9, 7, 1}));
        const auto took =
            client.arrivals[std::find(t.begin(), t.end(), uint8_t(1)) - t.begin()] - client.arrivals[0];
        // Only a freeze, or a wait for the client's first keep-alive (which
        // would come at 5 s), gets past this.
        EXPECT_LT(took, std::chrono::seconds(4)) << "the state waited for something";
        EXPECT_TRUE(client.table.count(uint32_t(server))) << "the server lists itself";
        EXPECT_TRUE(client.table.count(uint32_t(getpid()))) << "and this test";
        EXPECT_GT(client.table.size(), 2u);
    }
    const auto count = [&](const wchar_t* text) {
        return std::count_if(client.log_lines.begin(), client.log_lines.end(),
                             [&](const std::wstring& line) { return line.find(text) != std::wstring::npos; });
    };
    // Only the first client's lines so far: this one's wait for its proof. A
    // state made before the first client's lines were written brings them in
    // the new lines that follow it.
    EXPECT_TRUE(client.wait_for([&] { return count(L"sending full state") >= 1; }));
    {
        std::lock_guard lock(client.mutex);
        EXPECT_LT(client.keep_alives_sent, 1u);
        EXPECT_EQ(count(L"got auth-challenge"), 1);
        EXPECT_EQ(count(L"sending full state"), 1);
    }
    // The first keep-alive after 5 s of silence proves the session; it then
    // goes on getting differences and its handshake's lines.
    ASSERT_TRUE(client.wait_for([&] { return client.keep_alives_sent > 0; }, 15000));
    {
        std::lock_guard lock(client.mutex);
        EXPECT_GE(client.first_keep_alive - client.challenge_sent, std::chrono::seconds(5));
    }
    const size_t seen = [&] {
        std::lock_guard lock(client.mutex);
        return client.types.size();
    }();
    EXPECT_TRUE(client.wait_for([&] {
        return count(L"got auth-challenge") == 2 && count(L"sending full state") == 2 &&
               std::count(client.types.begin() + std::ptrdiff_t(seen), client.types.end(),
                          uint8_t(net_msg__type::difference_update)) >= 4;
    }));
    EXPECT_FALSE(client.wait_for([&] { return client.closed; }, 1000));
    EXPECT_FALSE(client.protocol_error);
}

// A worker that runs another program of the same file name, and one that runs
// itself again with other arguments: within two passes of the exec the
// server sends, in one message, the old process's removal and right after it
// the new one's addition under the same id, with the REMOVED and ADDED lines.
TEST_F(ServerEndToEnd, AnExecThatKeepsTheNameIsSentAsARemovalThenAnAddition)
{
    const auto a = folder / "a" / "worker", b = folder / "b" / "worker";
    for (const auto& copy : {a, b}) {
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy_file(QUM_BIN_DIR "/qum_test_target", copy);
    }
    test_client client;
    join(client);
    const struct {
        std::vector<std::string> args;
        std::string path;
        std::vector<std::string> new_args;
    } cases[] = {
        {{"trusted", "--exec-on-input", b.string(), "EVIL-PAYLOAD"}, b.string(), {"EVIL-PAYLOAD"}},
        {{"--exec-on-input", a.string(), "--idle", "1", "again"}, a.string(), {"--idle", "1", "again"}},
    };
    for (const auto& c : cases) {
        const pid_t pid = child(c.args, a.string());
        const uint32_t id = uint32_t(pid);
        const std::wstring old_path = ss_utf8_to_wide(a.string()), new_path = ss_utf8_to_wide(c.path);
        ASSERT_TRUE(client.wait_for([&] {
            const auto it = client.table.find(id);
            return it != client.table.end() && it->second.path == old_path;
        })) << c.path;
        const size_t before = client.differences_applied();
        ASSERT_EQ(::write(inputs.back(), "go\n", 3), 3);
        std::string wanted = c.path;
        for (const auto& arg : c.new_args)
            wanted += std::string(1, '\0') + arg;
        wanted += '\0';
        std::string cmdline;
        for (int i = 0; i < 500 && cmdline != wanted; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(f), {});
        }
        ASSERT_EQ(cmdline, wanted) << "the exec happened";
        const size_t exec_done = client.differences_applied();
        size_t pair_in = 0;
        ASSERT_TRUE(client.wait_for([&] {
            return (pair_in = client.removal_then_addition(id, before)) != 0;
        })) << c.path
            << ": no removal followed by an addition";
        EXPECT_LE(pair_in, exec_done + 2) << c.path << ": later than two passes after the exec";
        std::wstring command_line = new_path;
        for (const auto& arg : c.new_args)
            command_line += L" " + ss_utf8_to_wide(arg);
        std::wstring old_command_line = old_path;
        for (const auto& arg : c.args)
            old_command_line += L" " + ss_utf8_to_wide(arg);
        const std::wstring removed = L"Process REMOVED PID[" + std::to_wstring(pid) + L"]: \"" + old_path +
                                     L"\" : cmdline[" + old_command_line + L"]";
        const std::wstring added = L"Process ADDED PID[" + std::to_wstring(pid) + L"]: \"" + new_path +
                                   L"\" : cmdline[" + command_line + L"]";
        EXPECT_TRUE(client.wait_for([&] { return client.log_has(added); })) << ss_wide_to_utf8(added);
        std::lock_guard lock(client.mutex);
        const auto& lines = client.log_lines;
        const auto has = [&](const std::wstring& text) {
            return std::find_if(lines.begin(), lines.end(), [&](const std::wstring& line) {
                return line.find(text) != std::wstring::npos;
            });
        };
        EXPECT_LT(has(removed), has(added)) << ss_wide_to_utf8(removed);
        EXPECT_EQ(client.table[id].path, new_path);
        EXPECT_EQ(client.table[id].command_line, command_line);
    }
}

// The machine's own kernel workers rename themselves by the work they take
// up ("kworker/0:1-events", then "kworker/0:1-mm_percpu_wq"). A client
// connected throughout shows each worker's name as it now stands, once the
// passes after it took that name have reached the client, with no log line
// about it.
TEST_F(ServerEndToEnd, AKernelWorkersNewNameReachesAClientConnectedThroughout)
{
    test_client client;
    join(client);
    auto comm_of = [](uint32_t id) {
        std::ifstream f("/proc/" + std::to_string(id) + "/comm");
        std::string name;
        std::getline(f, name);
        return ss_utf8_to_wide(name);
    };
    // The workers of the full state, by the name they were first sent with,
    // the name they have now and how many differences the client had applied
    // when that name was first read.
    struct watched {
        std::wstring first, now;
        size_t since = 0;
    };
    std::map<uint32_t, watched> workers;
    {
        std::lock_guard lock(client.mutex);
        for (const auto& [id, s] : client.table)
            if (s.path.rfind(L"kworker/", 0) == 0 && s.command_line.empty())
                workers[id] = {s.path, s.path, client.differences};
    }
    if (workers.empty())
        GTEST_SKIP() << "no kernel worker visible in this pid namespace";

    // A worker renamed since, whose name has stood through three differences:
    // the client shows that name within a generous while (messages may wait
    // in the queues of a loaded machine), unless the worker is renamed again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t compared = 0;
    while (compared == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t applied = client.differences_applied();
        for (auto& [id, w] : workers) {
            const std::wstring name = comm_of(id);
            if (name != w.now) {
                w.now = name;
                w.since = applied;
                continue;
            }
            if (name.empty() || name == w.first || applied < w.since + 3)
                continue;
            std::wstring shown;
            const bool still = eventually(
                [&] {
                    std::lock_guard lock(client.mutex);
                    const auto it = client.table.find(id);
                    shown = it == client.table.end() ? L"" : it->second.path;
                    return shown == name || comm_of(id) != name;
                },
                std::chrono::seconds(10));
            if (comm_of(id) != name)
                continue; // renamed again meanwhile
            ++compared;
            EXPECT_TRUE(still) << id << " shows " << ss_wide_to_utf8(shown) << " for "
                               << ss_wide_to_utf8(name);
            std::lock_guard lock(client.mutex);
            EXPECT_NE(client.removal_then_addition(id, 0), 0u) << id;
            EXPECT_FALSE(client.log_has(L"PID[" + std::to_wstring(id) + L"]")) << id;
            break;
        }
    }
    if (compared == 0)
        GTEST_SKIP() << "no kernel worker took up other work and kept its name within 30 s";
}

TEST_F(ServerEndToEnd, CommandsChangeTheChild)
{
    test_client client;
    join(client);
    const pid_t target = child({"--idle", "3"});
    ASSERT_TRUE(client.wait_for([&] { return client.table.count(uint32_t(target)) == 1; }));
    process_identifier id;
    {
        std::lock_guard lock(client.mutex);
        const auto& s = client.table[uint32_t(target)];
        id = process_identifier(uint32_t(target), s.path, s.start_time);
    }
    auto priority =
        commands_packet({process__network_command(process_command__set_priority, HIGH_PRIORITY_CLASS, id)});
    client.send(priority);
    ASSERT_TRUE(client.wait_for([&] {
        return client.table[uint32_t(target)].priority_class == HIGH_PRIORITY_CLASS;
    })) << "the client sees the difference";
    for (int nice : thread_nices(target))
        EXPECT_EQ(nice, -10) << "every thread moves";
    const std::wstring named = L":" + std::to_wstring(target) + L"\" ";
    EXPECT_TRUE(client.wait_for([&] { return client.log_has(named + L"priority changed to \"High\""); }))
        << "the server's log line about the command reaches the client";

    byte_vector only_cpu0(std::thread::hardware_concurrency(), 0);
    only_cpu0[0] = 1;
    auto affinity = commands_packet({process__network_command(process_command__set_affinity, only_cpu0, id)});
    client.send(affinity);
    ASSERT_TRUE(client.wait_for([&] {
        const auto& a = client.table[uint32_t(target)].affinity;
        return a[0] != 0 && std::count(a.begin() + 1, a.end(), 0) == long(a.size() - 1);
    })) << "affinity difference";
    EXPECT_TRUE(client.wait_for([&] { return client.log_has(named + L"affinity changed to"); }));

    auto terminate = commands_packet({process__network_command(process_command__terminate, id)});
    client.send(terminate);
    ASSERT_TRUE(client.wait_for([&] { return client.table.count(uint32_t(target)) == 0; })) << "terminated";
    EXPECT_TRUE(client.wait_for([&] { return client.log_has(named + L"forcedly terminated"); }));
    EXPECT_TRUE(
        client.wait_for([&] { return client.log_has(L"Process REMOVED PID[" + std::to_wstring(target)); }));
}

TEST_F(ServerEndToEnd, TerminateEndsAProcessRunFromAFolderWhoseNameIsNotUtf8)
{
    // Old file systems hold Latin-1 names: the path a client is sent cannot
    // be turned back into the bytes of the program's real link.
    const auto dir = folder / "caf\xe9 \xff";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(QUM_BIN_DIR "/qum_test_target", dir / "worker");
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const std::string program = (dir / "worker").string();
    // As another user where the test may, as the process it names would be.
    const pid_t target =
        geteuid() == 0 ? child({"--reuid=65534", "--regid=65534", "--clear-groups", program, "--idle", "1"},
                               "/usr/bin/setpriv")
                       : child({"--idle", "1"}, program);
    ASSERT_GT(target, 0);
    test_client client;
    join(client);
    process_identifier id;
    ASSERT_TRUE(client.wait_for([&] {
        const auto it = client.table.find(uint32_t(target));
        return it != client.table.end() && it->second.path.find(L"worker") != std::wstring::npos;
    })) << "the program's row";
    {
        std::lock_guard lock(client.mutex);
        const auto& s = client.table[uint32_t(target)];
        EXPECT_NE(s.path.find(L'\xfffd'), std::wstring::npos) << "the bad bytes are shown as such";
        id = process_identifier(uint32_t(target), s.path, s.start_time);
    }
    auto terminate = commands_packet({process__network_command(process_command__terminate, id)});
    client.send(terminate);
    const std::wstring named = L":" + std::to_wstring(target) + L"\" ";
    ASSERT_TRUE(client.wait_for([&] {
        return client.log_has(named + L"forcedly terminated") ||
               client.log_has(named + L"failed to be terminated");
    }));
    {
        std::lock_guard lock(client.mutex);
        EXPECT_FALSE(client.log_has(named + L"failed to be terminated"));
    }
    EXPECT_TRUE(client.wait_for([&] { return client.table.count(uint32_t(target)) == 0; })) << "still listed";
}

TEST_F(ServerEndToEnd, TwoClientsGetTheSameFullState)
{
    // Both must authenticate within one cycle to share one full state; a few tries.
    bool same = false;
    for (int attempt = 0; attempt < 5 && !same; ++attempt) {
        test_client a, b;
        ASSERT_TRUE(a.connect(port));
        ASSERT_TRUE(b.connect(port));
        ASSERT_TRUE(a.wait_for([&] { return !a.full_states.empty(); }));
        ASSERT_TRUE(b.wait_for([&] { return !b.full_states.empty(); }));
        std::scoped_lock lock(a.mutex, b.mutex);
        same = a.full_states[0] == b.full_states[0];
    }
    EXPECT_TRUE(same);
}

TEST_F(ServerEndToEnd, RuleWrittenByMessage13AppliesToANewChild)
{
    // The rule names a copy of the target under this test's own folder, so no
    // other test's process can match it.
    const auto program = folder / "qum_e2e_rule_target";
    std::filesystem::copy_file(std::string(QUM_BIN_DIR) + "/qum_test_target", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    test_client client;
    join(client);
    process_rule rule;
    rule.name = L"e2e idle";
    rule.trigger = process_rule__trigger_constantly;
    rule.scope = process_rule__scope_both;
    rule.apply_priority = 1;
    rule.target_priority = IDLE_PRIORITY_CLASS;
    rule.parse_text(ss_utf8_to_wide(program.string()));
    process_rule__list rules;
    ASSERT_TRUE(rules.put(rule));
    Network_Packet write;
    net_msg__build_pairs(write, net_msg__type::variable__write,
                         {{L"SERVER__rules_parallel", rules.to_hex_text()}});
    client.send(write);
    ASSERT_TRUE(client.wait_for([&] { return !client.variables.empty(); })) << "echo";
    EXPECT_EQ(client.variables[0].second, rules.to_hex_text());

    const pid_t target = child({"--idle", "1"}, program.string());
    // The rule acts in the first passes that see the process: counted in
    // difference messages (one a pass), not in time, so a slow machine still
    // shows whether it took more passes than it should.
    auto differences = [&] { return std::count(client.types.begin(), client.types.end(), uint8_t(5)); };
    long seen_at = -1, idle_at = -1;
    ASSERT_TRUE(client.wait_for([&] {
        auto it = client.table.find(uint32_t(target));
        if (it == client.table.end())
            return false;
        if (seen_at < 0)
            seen_at = differences();
        if (it->second.priority_class != IDLE_PRIORITY_CLASS)
            return false;
        idle_at = differences();
        return true;
    }));
    EXPECT_LE(idle_at - seen_at, 2) << "passes between the child's first listing and the rule's effect";
    for (int nice : thread_nices(target))
        EXPECT_EQ(nice, 19);

    // A write that does not decode changes nothing and closes the connection
    // without an echo; the pair after it is not handled.
    test_client watcher;
    join(watcher);
    {
        std::lock_guard lock(client.mutex);
        client.variables.clear();
    }
    Network_Packet bad;
    net_msg__build_pairs(
        bad, net_msg__type::variable__write,
        {{L"SERVER__rules_parallel", L"zz"}, {L"SERVER__rules_topdown", rules.to_hex_text()}});
    client.send(bad);
    ASSERT_TRUE(client.wait_for([&] { return client.closed; }));
    EXPECT_TRUE(client.variables.empty()) << "no echo";
    EXPECT_TRUE(eventually(
        [&] {
            return server_output().find(
                       "net_msg::variable__write:: Failed to load parallel rules changes -- no "
                       "modification will be made") != std::string::npos;
        },
        std::chrono::seconds(30)));
    Network_Packet request;
    net_msg__build_names(request, net_msg__type::variable__request,
                         {L"SERVER__rules_parallel", L"SERVER__rules_topdown"});
    watcher.send(request);
    ASSERT_TRUE(watcher.wait_for([&] { return watcher.variables.size() == 2; }));
    EXPECT_EQ(watcher.variables[0].second, rules.to_hex_text());
    EXPECT_EQ(watcher.variables[1].second, process_rule__list().to_hex_text())
        << "the pair after the bad one was not applied";
    EXPECT_FALSE(watcher.closed);
}

// The server's folder on a disk that takes no more bytes (a small tmpfs,
// mounted where the test may): an unreadable server.arc stays where it is,
// and every start refuses the shipped passphrase.
TEST_F(ServerEndToEnd, FullDiskKeepsAnUnreadableArchiveAndEveryStartLocked)
{
    stop_server();
    const std::filesystem::path files = folder / "Bellcastworks/QUM/server";
    std::filesystem::create_directories(files);
    if (mount("qum_full", files.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
        GTEST_SKIP()
            << "no tmpfs can be mounted here (" << std::strerror(errno)
            << "); ServerConfig.UnreadableFileStaysInPlaceAndLockedWhileTheDiskIsFull plays a full disk "
               "with a file-size limit";
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount_at{files.string()};
    const std::string damaged = "not an archive at all";
    std::ofstream(files / "server.arc", std::ios::binary) << damaged;
    {
        std::ofstream filler(files / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), std::streamsize(block.size())); ++i)
            filler.flush();
    }
    const auto read = [](const std::filesystem::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    };

    for (int start = 0; start < 2; ++start) {
        start_server();
        test_client client;
        ASSERT_TRUE(client.connect(port)) << "start " << start;
        EXPECT_TRUE(client.wait_for([&] { return client.closed; }, 10000)) << "start " << start;
        EXPECT_FALSE(client.authenticated) << "start " << start;
        EXPECT_TRUE(client.full_states.empty()) << "start " << start;
        stop_server(); // its save fails on the full disk
        EXPECT_EQ(read(files / "server.arc"), damaged) << "start " << start;
        EXPECT_FALSE(std::filesystem::exists(files / "server.arc.damaged")) << "start " << start;
    }
    const std::string out = server_output();
    size_t refusals = 0;
    for (size_t at = out.find("No connection passphrase is set"); at != std::string::npos;
         at = out.find("No connection passphrase is set", at + 1))
        ++refusals;
    EXPECT_GE(refusals, 2u) << "each start says why it refuses";
    EXPECT_NE(out.find("ERROR: Failed to write config to \"" + (files / "server.arc").string()),
              std::string::npos)
        << "a save was tried on the full disk";
}

TEST_F(ServerEndToEnd, FirewallRefusalsAndStopSavesTheChange)
{
    test_client admin;
    join(admin);
    Network_Packet write;
    // 127.0.0.2 is refused by a written block line, 127.0.0.3 because no line
    // admits it.
    net_msg__build_pairs(write, net_msg__type::variable__write,
                         {{L"SERVER__whitelist_blacklist", L"block => 127.0.0.2\r\nallow => 127.0.0.4"}});
    admin.send(write);
    ASSERT_TRUE(admin.wait_for([&] { return !admin.variables.empty(); }));
    const std::wstring firewall_text = admin.variables[0].second;
    EXPECT_NE(firewall_text.find(L"127.0.0.2"), std::wstring::npos) << firewall_text;

    // Each is accepted and closed at once, without a byte.
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        remote.sin_port = htons(port);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0) << from;
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)), 0) << from;
        timeval timeout{3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char byte;
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << from << ": refused peer is closed";
        close(fd);
    }
    test_client loopback;
    join(loopback);
    // The peer no line admitted is named and listed; the one a block line
    // refused leaves neither a line nor an entry.
    const auto named = [&](const wchar_t* address) {
        return std::any_of(admin.log_lines.begin(), admin.log_lines.end(), [&](const std::wstring& line) {
            return line.find(address) != std::wstring::npos &&
                   line.find(L"connect blocked") != std::wstring::npos;
        });
    };
    EXPECT_TRUE(admin.wait_for([&] { return named(L"127.0.0.3:"); }));
    Network_Packet recent;
    net_msg__build_names(recent, net_msg__type::variable__request, {L"SERVER__recent_connections"});
    admin.send(recent);
    ASSERT_TRUE(admin.wait_for([&] { return admin.variables.size() == 2; }));
    std::vector<RecentClient__entry> listed;
    ASSERT_TRUE(RecentClient__from_hex_text(admin.variables[1].second, listed));
    const auto listed_from = [&](const wchar_t* address) {
        return std::any_of(listed.begin(), listed.end(), [&](const RecentClient__entry& e) {
            return e.remote.find(address) == 0 && !e.authenticated;
        });
    };
    EXPECT_TRUE(listed_from(L"127.0.0.3:"));
    EXPECT_FALSE(listed_from(L"127.0.0.2:"));
    {
        std::lock_guard lock(admin.mutex);
        EXPECT_FALSE(named(L"127.0.0.2:"));
    }
    EXPECT_EQ(server_output().find("127.0.0.2:"), std::string::npos)
        << "nothing about it in the server's log";

    // Wrong passphrase and wrong token: refused with their lines.
    test_client wrong_key, wrong_token;
    ASSERT_TRUE(wrong_key.connect(port, L"not the passphrase"));
    ASSERT_TRUE(wrong_token.connect(port, L"7_CalmAnySeas%", L"not the token"));
    EXPECT_TRUE(wrong_key.wait_for([&] { return wrong_key.closed; }));
    EXPECT_TRUE(wrong_token.wait_for([&] { return wrong_token.closed; }));
    EXPECT_FALSE(wrong_key.authenticated);
    EXPECT_FALSE(wrong_token.authenticated);
    EXPECT_TRUE(admin.wait_for([&] {
        return admin.log_has(L"Received corrupt packet, or unknown protocol message") &&
               admin.log_has(L"Authentication key mismatch");
    }));

    // SIGTERM: the server ends promptly and the unsaved firewall reaches server.arc.
    const auto before = std::chrono::steady_clock::now();
    kill(server, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    server = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::cerr << "stopped " << took.count() << " ms after SIGTERM\n";
    const auto server_folder = folder / "Bellcastworks" / "QUM" / "server";
    ASSERT_TRUE(std::filesystem::exists(server_folder / "server.arc"));
    QUM__server_config__GENERAL saved([](const logbuf&, bool) {},
                                      ss_utf8_to_wide(server_folder.string() + "/"));
    EXPECT_EQ(std::wstring(saved.SERVER__whitelist_blacklist.value), firewall_text);
}

namespace
{

// The server started from a folder of its own, where the test can place the
// credentials file beside it, with an existing "server.arc" it cannot read.
class ServerWithUnreadableArchive : public ServerEndToEnd
{
  protected:
    void SetUp() override
    {
        prepare();
        std::filesystem::create_directories(folder / "program");
        program = folder / "program" / "QUM_Server";
        std::filesystem::copy_file(QUM_BIN_DIR "/QUM_Server", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    std::filesystem::path archive_folder() const { return folder / "Bellcastworks" / "QUM" / "server"; }
    // Writes "server.arc" with a passphrase of the administrator's own; the
    // bytes on disk.
    std::string write_archive(bool truncated)
    {
        {
            QUM__server_config__GENERAL config([](const logbuf&, bool) {},
                                               ss_utf8_to_wide(archive_folder().string() + "/"));
            config.SERVER__encryption_phrase.set(L"our own phrase");
            EXPECT_TRUE(config.commit(nullptr));
        }
        const auto path = archive_folder() / "server.arc";
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        in.close();
        if (truncated) {
            bytes.resize(bytes.size() / 2);
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(bytes.data(), std::streamsize(bytes.size()));
        }
        return bytes;
    }
    std::string read_file(const std::filesystem::path& p) const
    {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    static size_t count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    // Starts the server again, on a fresh port: the connections the last run
    // closed keep the old one in TIME_WAIT for a while.
    void restart(const std::vector<std::string>& more_env)
    {
        stop_server();
        port = free_port();
        for (auto& e : env)
            if (e.rfind("QUM_SERVER_PORT=", 0) == 0)
                e = "QUM_SERVER_PORT=" + std::to_string(port);
        start_server(program.string(), more_env);
    }
    // Whether a client with this passphrase is turned away before it is admitted.
    bool refused(const std::wstring& passphrase)
    {
        test_client c;
        if (!c.connect(port, passphrase))
            return false;
        return c.wait_for([&] { return c.closed; }) && !c.authenticated;
    }

    void passphrase_is_kept(const std::vector<std::string>& more_env, bool truncated)
    {
        const std::string original = write_archive(truncated);
        start_server(program.string(), more_env);
        EXPECT_TRUE(refused(L"7_CalmAnySeas%")) << "the built-in passphrase";
        EXPECT_TRUE(refused(L"our own phrase")) << "nor the lost one, which the server cannot know";
        const std::string error = "No connection passphrase is set: \"" + archive_folder().string() +
                                  "/server.arc\" could not be read and was moved aside to \"" +
                                  archive_folder().string() + "/server.arc.damaged\"";
        const std::string credentials = (folder / "program" / "credentials.txt").string();
        EXPECT_TRUE(eventually([&] { return count(server_output(), error) >= 2; }, std::chrono::seconds(30)))
            << "logged at start and for the refused client\n"
            << server_output();
        EXPECT_NE(server_output().find("place a file \"" + credentials + "\""), std::string::npos);
        EXPECT_EQ(read_file(archive_folder() / "server.arc.damaged"), original) << "the moved file is whole";

        // A restart still has no passphrase: the file written since holds none.
        restart(more_env);
        EXPECT_TRUE(refused(L"7_CalmAnySeas%"));
        EXPECT_NE(server_output().find("holds none since an earlier start could not read it"),
                  std::string::npos);

        // The credentials file sets one, and it works.
        std::ofstream(credentials) << "passphrase = fresh phrase\r\n";
        std::filesystem::permissions(credentials, std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);
        restart(more_env);
        test_client admin;
        ASSERT_TRUE(admin.connect(port, L"fresh phrase"));
        ASSERT_TRUE(admin.wait_for([&] { return !admin.full_states.empty(); })) << server_output();
        EXPECT_TRUE(refused(L"7_CalmAnySeas%"));
        EXPECT_FALSE(std::filesystem::exists(credentials));
        EXPECT_EQ(read_file(archive_folder() / "server.arc.damaged"), original);
        EXPECT_FALSE(std::filesystem::exists(archive_folder() / "server.arc.damaged.1"));
    }

    std::filesystem::path program;
};

} // namespace

TEST_F(ServerWithUnreadableArchive, TruncatedArchiveKeepsThePassphraseFromFallingBack)
{
    passphrase_is_kept({}, true);
}

TEST_F(ServerWithUnreadableArchive, ArchiveOfAnotherKeyKeepsThePassphraseFromFallingBack)
{
    passphrase_is_kept({"QUM_ARCHIVE_KEY=00112233445566778899aabbccddeeff"}, false);
}

// A program whose file name ends as cut texts end (" …[cut]", a name any user
// may give a file) is listed whole, and its row names that program alone:
// once the process has run another program whose path begins with the part
// before that text, a priority command from the old row is refused (an ERROR
// line: the process changed since it was listed) and the process keeps its
// priority. Before, the row read as a cut and the command was carried out on
// the other program. The client keeps to the protocol alone.
TEST_F(ServerEndToEnd, ACommandFromARowWhoseNameEndsLikeACutReachesOnlyThatProgram)
{
    const auto looks_cut = folder / "t" / " \xE2\x80\xA6[cut]", other = folder / "t" / "other";
    std::filesystem::create_directories(looks_cut.parent_path());
    for (const auto& copy : {looks_cut, other})
        std::filesystem::copy_file(QUM_BIN_DIR "/qum_test_target", copy);
    test_client client;
    client.proves_at_once = false;
    join(client);
    const pid_t pid = child({"--exec-on-input", other.string(), "--idle", "1"}, looks_cut.string());
    const std::wstring listed = ss_utf8_to_wide(looks_cut.string());
    process_identifier row;
    ASSERT_TRUE(client.wait_for([&] {
        const auto it = client.table.find(uint32_t(pid));
        if (it == client.table.end() || it->second.path != listed)
            return false;
        row = process_identifier(uint32_t(pid), it->second.path, it->second.start_time);
        return true;
    })) << "listed whole";

    ASSERT_EQ(::write(inputs.back(), "go\n", 3), 3);
    std::error_code error;
    for (int i = 0;
         i < 500 && std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != other;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error), other)
        << "the exec";
    // The server has seen it: the client lists the other program now.
    const std::wstring now_runs = ss_utf8_to_wide(other.string());
    ASSERT_TRUE(client.wait_for([&] {
        const auto it = client.table.find(uint32_t(pid));
        return it != client.table.end() && it->second.path == now_runs;
    }));

    auto priority =
        commands_packet({process__network_command(process_command__set_priority, HIGH_PRIORITY_CLASS, row)});
    client.send(priority);
    const std::wstring refused =
        L":" + std::to_wstring(pid) +
        L"\" -- priority change refused: the process has changed since it was listed";
    EXPECT_TRUE(client.wait_for([&] { return client.log_has(refused); })) << "no refusal";
    for (int nice : thread_nices(pid))
        EXPECT_EQ(nice, 0) << "the other program keeps its priority";
    EXPECT_FALSE(client.log_has(L":" + std::to_wstring(pid) + L"\" priority changed"));
}
