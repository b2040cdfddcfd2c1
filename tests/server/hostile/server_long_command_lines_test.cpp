// Another user on the server's machine runs thousands of processes with the
// longest command lines the kernel takes: the server must stay within its
// memory bound and keep every client served with messages a client accepts.
// QUM_Server runs as a child; the processes run as user nobody (setpriv).
#include "../server_client.h"
#include "../server_process.h"
#include "protocol/message_bounds.h"
#include "server/list_text_budget.h"
#include "tests/support/cut_texts.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using clock_type = std::chrono::steady_clock;

// What the server holds for each such process at most, beside its fixed
// cost: one copy of the kept command line (32,767 wide characters) and the
// poller's bookkeeping; with the list's messages on top (32 MiB of payload,
// its compressed form and the frames queued for two clients).
constexpr uint64_t held_per_process_kib = 160;
constexpr uint64_t messages_kib = 160 * 1024;
// 300 already pass what a client accepts when sent whole (75 MiB inflated);
// 2,000 take minutes to start and read under the sanitizers. The same test
// runs with more by hand on a Release build: QUM_TEST_LONG_COMMAND_LINES=2000.
int attackers()
{
    const char* n = std::getenv("QUM_TEST_LONG_COMMAND_LINES");
    const int more = n ? std::atoi(n) : 0;
    return more > 0 ? more : 300;
}

uint64_t status_kib(pid_t pid, const char* key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(std::string(key).size()));
    return 0;
}

size_t list_text(const std::map<uint32_t, process_info__snapshot>& table)
{
    size_t text = 0;
    for (const auto& [id, s] : table)
        text += s.owner_user.size() + s.owner_domain.size() + s.path.size() + s.command_line.size() +
                (s.icon_bytes().size() + s.affinity.size()) / 4;
    return text;
}

// Whether a client in differential mode takes more than `more` further
// differences within ms: the list keeps going out.
bool differences_keep_coming(test_client& c, size_t more, int ms)
{
    size_t before = 0;
    {
        std::lock_guard lock(c.mutex);
        before = size_t(std::count(c.types.begin(), c.types.end(), uint8_t(5)));
    }
    return c.wait_for(
        [&] { return size_t(std::count(c.types.begin(), c.types.end(), uint8_t(5))) > before + more; }, ms);
}

class ServerLongCommandLines : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "running processes as another user (setpriv) needs root";
        folder = std::filesystem::temp_directory_path() /
                 ("qum_cmdlines_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        port = free_port();
        env = server_environment(
            folder, port, "detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=500");
    }
    void TearDown() override
    {
        kill_children(children);
        kill_server(server);
        remove_run_folder(folder, HasFailure());
    }
    void join(test_client& c)
    {
        const auto until = clock_type::now() + std::chrono::seconds(60);
        while (clock_type::now() < until && !c.connect(port))
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Processes of user nobody whose command lines are 256 KiB: sleep adds up
    // its arguments, and an argument of zeros is a duration of 0.
    void run_attackers(int n)
    {
        const std::string zeros(128 * 1024 - 1, '0'); // the longest single argument
        for (int i = 0; i < n; ++i) {
            const pid_t p = spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "/bin/sleep", "1000", zeros, zeros},
                                  {"PATH=/usr/bin:/bin"});
            ASSERT_GT(p, 0);
            children.push_back(p);
        }
    }
    size_t attackers_in(test_client& c)
    {
        size_t n = 0;
        for (pid_t p : children)
            n += c.table.count(uint32_t(p));
        return n;
    }

    std::filesystem::path folder;
    uint16_t port = 0;
    std::vector<std::string> env;
    pid_t server = -1;
    std::vector<pid_t> children;
};

} // namespace

// Hundreds of processes of another user with 256 KiB command lines: a connected
// client is sent them as differences, a new client gets its full state, both
// in forms a client accepts, and the server's memory stays within its bound.
TEST_F(ServerLongCommandLines, ThousandsOfLongCommandLinesKeepClientsServedAndMemoryBounded)
{
    server = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"}, env, (folder / "server.out").string());
    ASSERT_GT(server, 0);
    test_client watcher;
    join(watcher);
    ASSERT_TRUE(watcher.wait_for([&] { return !watcher.full_states.empty(); }, 60000)) << "no full state";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t rss0 = status_kib(server, "VmRSS:");

    run_attackers(attackers());
    // A freeze, not a speed: each pass reads the new processes under the
    // sanitizers on a loaded machine.
    ASSERT_TRUE(
        watcher.wait_for([&] { return attackers_in(watcher) == children.size() || watcher.closed; }, 30000))
        << "the connected client holds " << attackers_in(watcher) << " of " << children.size();
    {
        std::lock_guard lock(watcher.mutex);
        EXPECT_FALSE(watcher.protocol_error);
        EXPECT_FALSE(watcher.closed);
    }

    const auto asked = clock_type::now();
    test_client newcomer;
    join(newcomer);
    ASSERT_TRUE(newcomer.wait_for([&] { return !newcomer.full_states.empty() || newcomer.closed; }, 15000));
    const double seconds = std::chrono::duration<double>(clock_type::now() - asked).count();
    // Differences keep coming to the first client meanwhile.
    ASSERT_TRUE(differences_keep_coming(watcher, 4, 10000));

    const uint64_t rss = status_kib(server, "VmRSS:"), hwm = status_kib(server, "VmHWM:");
    std::lock_guard lock(newcomer.mutex);
    ASSERT_FALSE(newcomer.protocol_error) << "the full state was refused";
    ASSERT_FALSE(newcomer.closed);
    const byte_vector& full = newcomer.full_states.front();
    const size_t text = list_text(newcomer.table);
    size_t longest = 0;
    for (const auto& [id, s] : newcomer.table)
        longest = std::max(longest, s.command_line.size());
    std::cerr << "full state in " << seconds << " s: " << full.size() << " bytes, " << newcomer.table.size()
              << " processes, list text " << text << ", longest command line " << longest << "; resident KiB "
              << rss0 << " -> " << rss << ", peak " << hwm << "\n";
    EXPECT_EQ(attackers_in(newcomer), children.size());
    EXPECT_LE(full.size(), message_bound__payload_bytes);
    EXPECT_LE(text, message_bound__list_text);
    EXPECT_LE(longest, message_bound__command_line_chars);
    const uint64_t bound = rss0 + held_per_process_kib * children.size() + messages_kib;
    EXPECT_LT(hwm, bound) << "peak resident memory";
    EXPECT_LT(rss, bound);
}

namespace
{

int count_from(const char* variable, int fallback)
{
    const char* n = std::getenv(variable);
    const int v = n ? std::atoi(n) : 0;
    return v > 0 ? v : fallback;
}

// The command line the server shows for sleep run with these arguments.
std::wstring joined(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args)
        line += (line.empty() ? "" : " ") + a;
    return std::wstring(line.begin(), line.end());
}

} // namespace

// Ordinary processes of another user, one with a 10,000-character command line
// and 800 whose lines come to 24 MB: the list fits its budget and every line
// goes whole. 700 more run a copy of sleep 3,800 characters deep with lines
// of 15,000 characters: the list passes its budget, the lines held stay as
// they were sent and new lines are cut only past the length of the moment;
// once they end, every line goes whole again. By hand on a Release
// build, with the counts of a busy machine: QUM_TEST_LIST_BUDGET_SHORT=10000
// QUM_TEST_LIST_BUDGET_LONG=3000 (3,000 lines of 8,000 characters).
TEST_F(ServerLongCommandLines, LinesGoWholeWhileTheListFitsAndOnlyTheLongestAreCutPastIt)
{
    const int short_count = count_from("QUM_TEST_LIST_BUDGET_SHORT", 300);
    const int long_count = count_from("QUM_TEST_LIST_BUDGET_LONG", 800);
    const size_t long_chars = std::min<size_t>(30000, 24000000 / size_t(long_count));
    const std::string sleep_args = "1000";

    server = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"}, env, (folder / "server.out").string());
    ASSERT_GT(server, 0);
    test_client watcher;
    join(watcher);
    ASSERT_TRUE(watcher.wait_for([&] { return !watcher.full_states.empty(); }, 60000)) << "no full state";

    // Each child's command line, whole.
    std::map<pid_t, std::wstring> whole;
    auto run = [&](const std::vector<std::string>& program, const std::vector<std::string>& args,
                   const std::wstring& line) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};
        argv.insert(argv.end(), program.begin(), program.end());
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t p = spawn(argv, {"PATH=/usr/bin:/bin"});
        ASSERT_GT(p, 0);
        children.push_back(p);
        whole[p] = line;
    };
    for (int i = 0; i < short_count; ++i)
        run({"/bin/sleep"}, {sleep_args}, joined({"/bin/sleep", sleep_args}));
    // sleep adds up its arguments; one of zeros is a duration of 0.
    const std::string longest(10000 - joined({"/bin/sleep", sleep_args, ""}).size(), '0');
    run({"/bin/sleep"}, {sleep_args, longest}, joined({"/bin/sleep", sleep_args, longest}));
    const std::string zeros(long_chars - joined({"/bin/sleep", sleep_args, ""}).size(), '0');
    for (int i = 0; i < long_count; ++i)
        run({"/bin/sleep"}, {sleep_args, zeros}, joined({"/bin/sleep", sleep_args, zeros}));

    // How the client holds the children's lines.
    struct held {
        size_t listed = 0, whole = 0, cut = 0, shortest_cut = SIZE_MAX, longest_whole = 0, icons = 0;
    };
    auto look = [&](test_client& c) {
        held h;
        for (const auto& [pid, line] : whole) {
            const auto it = c.table.find(uint32_t(pid));
            if (it == c.table.end())
                continue;
            ++h.listed;
            h.icons += it->second.icon_bytes().empty() ? 0 : 1;
            const std::wstring& got = it->second.command_line.str();
            const text_held held = text_held_of(got, line);
            if (held == text_held::whole) {
                ++h.whole;
                h.longest_whole = std::max(h.longest_whole, line.size());
            } else if (held == text_held::cut) {
                ++h.cut;
                h.shortest_cut = std::min(h.shortest_cut, got.size());
            }
        }
        return h;
    };
    held h;
    EXPECT_TRUE(
        watcher.wait_for([&] { return (h = look(watcher)).whole == whole.size() || watcher.closed; }, 120000))
        << h.listed << " of " << whole.size() << " listed, " << h.whole << " whole, " << h.cut
        << " cut (shortest to " << h.shortest_cut << " characters)";
    std::cerr << h.whole << " of " << whole.size() << " lines whole, " << h.icons << " with icons\n";

    // A copy of sleep as deep as a path goes, run from there so that its
    // command line holds no more than its arguments.
    std::filesystem::path deep = folder;
    while (deep.native().size() < 3800 - 251)
        deep /= std::string(250, 'd');
    deep /= std::string(std::max<size_t>(1, 3800 - 1 - deep.native().size()), 'd');
    std::filesystem::create_directories(deep);
    std::filesystem::copy_file("/usr/bin/sleep", deep / "sleep");
    std::vector<pid_t> crowd;
    const std::string crowd_zeros(15000 - joined({"./sleep", sleep_args, ""}).size(), '0');
    for (int i = 0; i < 700; ++i) {
        run({"/usr/bin/env", "-C", deep.string(), "./sleep"}, {sleep_args, crowd_zeros},
            joined({"./sleep", sleep_args, crowd_zeros}));
        crowd.push_back(children.back());
    }
    const std::wstring deep_path = std::filesystem::path(deep / "sleep").wstring();
    auto crowd_listed = [&] {
        for (pid_t p : crowd) {
            const auto it = watcher.table.find(uint32_t(p));
            if (it == watcher.table.end() || it->second.path != deep_path)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(watcher.wait_for([&] { return crowd_listed() || watcher.closed; }, 120000));
    {
        std::lock_guard lock(watcher.mutex);
        h = look(watcher);
    }
    std::cerr << "with " << crowd.size() << " paths of " << deep_path.size() << " characters: " << h.whole
              << " whole, " << h.cut << " cut to at least " << h.shortest_cut << " characters, " << h.icons
              << " with icons\n";
    EXPECT_EQ(h.whole + h.cut, whole.size());
    {
        // Past the budget, within its hard bound, what the watcher held stays
        // as it was sent, and a new line no longer than what the cut ones kept
        // is whole.
        std::lock_guard lock(watcher.mutex);
        for (const auto& [pid, line] : whole)
            if (std::find(crowd.begin(), crowd.end(), pid) == crowd.end() || line.size() <= h.shortest_cut) {
                EXPECT_EQ(watcher.table.at(uint32_t(pid)).command_line.str(), line) << pid;
            }
    }

    // A new client's full state, with the differences that come right behind
    // it (a list this large goes to newcomers as compressed some cycles
    // before), holds the same texts, within the hard bound.
    test_client newcomer;
    join(newcomer);
    ASSERT_TRUE(newcomer.wait_for([&] { return !newcomer.full_states.empty() || newcomer.closed; }, 60000));
    pid_t differs = 0;
    auto same_lines = [&] {
        std::scoped_lock both(watcher.mutex, newcomer.mutex);
        for (const auto& [pid, line] : whole) {
            const auto a = newcomer.table.find(uint32_t(pid)), b = watcher.table.find(uint32_t(pid));
            if (a == newcomer.table.end() || b == watcher.table.end() ||
                a->second.command_line.size() != b->second.command_line.size()) {
                differs = pid;
                return false;
            }
        }
        return true;
    };
    // Both take each cycle's differences, a moment apart.
    EXPECT_TRUE(eventually(same_lines, std::chrono::seconds(30))) << "the clients differ on " << differs;
    {
        std::scoped_lock both(watcher.mutex, newcomer.mutex);
        ASSERT_FALSE(newcomer.protocol_error || watcher.protocol_error);
        EXPECT_LE(newcomer.full_states.front().size(), list_text_budget__hard_bytes);
    }

    kill_children(crowd);
    for (pid_t p : crowd) {
        children.erase(std::find(children.begin(), children.end(), p));
        whole.erase(p);
    }
    const auto ended = clock_type::now();
    EXPECT_TRUE(
        watcher.wait_for([&] { return (h = look(watcher)).whole == whole.size() || watcher.closed; }, 60000))
        << h.whole << " of " << whole.size() << " whole";
    std::cerr << "every line whole again " << std::chrono::duration<double>(clock_type::now() - ended).count()
              << " s after the deep ones ended, " << h.icons << " with icons\n";
    std::lock_guard lock(watcher.mutex);
    EXPECT_FALSE(watcher.protocol_error || watcher.closed);
}

namespace
{

// A copy of the shell whose path takes about as many bytes as a path can:
// folders of 240 characters under the run's folder.
std::filesystem::path deep_shell(const std::filesystem::path& folder, size_t bytes)
{
    std::filesystem::path deep = folder;
    while (deep.native().size() + 241 + 3 < bytes)
        deep /= std::string(240, 'p');
    deep /= std::string(bytes - 3 - 1 - deep.native().size(), 'p');
    std::filesystem::create_directories(deep);
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), deep / "sh");
    return deep / "sh";
}

// Checks test every half second; test takes the clients' locks itself. A check
// over thousands of processes on every message a client takes (as wait_for
// does) would hold its receive thread back until the server drops it.
bool every_half_second(const std::function<bool()>& test, std::chrono::milliseconds limit)
{
    const auto until = clock_type::now() + limit;
    while (!test()) {
        if (clock_type::now() > until)
            return test();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return true;
}

// Closes the write end of the pipe the crowd reads: every one of it ends.
struct pipe_end {
    int fd = -1;
    ~pipe_end()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// Another user runs thousands of processes from a path as long as a path goes,
// with long command lines, beside 200 of root's with lines of 300 characters:
// only the longest texts are cut, theirs, paths and lines, each path keeping
// its program's name around the mark and each line ending with the mark,
// while every line of root's goes whole, every process is listed,
// the list keeps going out and never passes what a client accepts, and a
// newcomer holds the same texts. A command on a process whose path went cut
// still reaches it. By hand, the other user's processes with short lines and
// in the numbers that blinded the list (on a Release build):
// QUM_TEST_LONG_PATHS=16000 QUM_TEST_LONG_PATH_LINE=30.
TEST_F(ServerLongCommandLines, LongPathsOfAnotherUserLeaveEveryOtherTextWholeAndTheListFlowing)
{
    const int crowd = count_from("QUM_TEST_LONG_PATHS", 4500);
    const size_t crowd_line = size_t(count_from("QUM_TEST_LONG_PATH_LINE", 4500));
    const std::filesystem::path program = deep_shell(folder, 3900);
    const std::wstring path = program.wstring();
    ASSERT_GE(path.size(), 3890u);

    server = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"}, env, (folder / "server.out").string());
    ASSERT_GT(server, 0);
    test_client watcher;
    join(watcher);
    ASSERT_TRUE(watcher.wait_for([&] { return !watcher.full_states.empty(); }, 60000)) << "no full state";

    // Root's: each line 300 characters (sleep adds its arguments up; zeros
    // are a duration of 0).
    const std::string root_zeros(300 - joined({"/bin/sleep", "1000", ""}).size(), '0');
    const std::wstring root_line = joined({"/bin/sleep", "1000", root_zeros});
    std::vector<pid_t> roots;
    for (int i = 0; i < 200; ++i) {
        const pid_t p = spawn({"/bin/sleep", "1000", root_zeros}, {"PATH=/usr/bin:/bin"});
        ASSERT_GT(p, 0);
        roots.push_back(p);
    }
    children.insert(children.end(), roots.begin(), roots.end());

    // The other user's: one shell and its forks (far quicker to come than as
    // many programs started anew), each reading a pipe until it closes; the
    // shell waits for them, so one that is killed goes at once.
    const std::string script =
        "exec 3<&0; i=1; while [ $i -lt $1 ]; do { read x <&3; } & i=$((i+1)); done; wait";
    std::vector<std::string> shell = {"./sh", "-c", script, "sh", std::to_string(crowd)};
    // As the server shows it: an argument with blanks in double quotes.
    std::vector<std::string> shown = shell;
    shown[2] = '"' + script + '"';
    const size_t bare = joined(shown).size() + 1;
    if (crowd_line > bare) {
        shell.push_back(std::string(crowd_line - bare, '0'));
        shown.push_back(shell.back());
    }
    const std::wstring crowd_text = joined(shown);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pipe_end write_end{fds[1]};
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "/usr/bin/env",
                                     "-C",
                                     program.parent_path().string()};
    argv.insert(argv.end(), shell.begin(), shell.end());
    const pid_t launcher = spawn(argv, {"PATH=/usr/bin:/bin"}, {}, fds[0]);
    ::close(fds[0]);
    ASSERT_GT(launcher, 0);
    children.push_back(launcher);

    // How the client holds the processes of both.
    struct held {
        size_t roots = 0, roots_whole = 0, crowd = 0, paths_cut = 0, lines_cut = 0, unmarked = 0, named = 0;
        size_t shortest_cut = SIZE_MAX, longest_whole = 0;
        pid_t a_cut_one = 0;
        std::vector<uint32_t> ids; // of both
    };
    auto look = [&](test_client& c) {
        std::lock_guard lock(c.mutex);
        held h;
        for (pid_t p : roots)
            if (const auto it = c.table.find(uint32_t(p)); it != c.table.end()) {
                ++h.roots;
                h.ids.push_back(uint32_t(p));
                h.roots_whole += it->second.command_line.str() == root_line;
                h.longest_whole = std::max(h.longest_whole, root_line.size());
            }
        for (const auto& [id, s] : c.table) {
            const text_held by_path = path_held_of(s.path, path);
            if (by_path == text_held::other)
                continue;
            ++h.crowd;
            h.named += s.path.ends_with(L"/sh");
            h.ids.push_back(id);
            const text_held by_line = text_held_of(s.command_line.str(), crowd_text);
            h.unmarked += by_line == text_held::other;
            for (const auto& [how, size] :
                 {std::pair(by_path, s.path.size()), std::pair(by_line, s.command_line.size())})
                if (how == text_held::cut)
                    h.shortest_cut = std::min(h.shortest_cut, size);
                else
                    h.longest_whole = std::max(h.longest_whole, size);
            h.paths_cut += by_path == text_held::cut;
            h.lines_cut += by_line == text_held::cut;
            if (by_path == text_held::cut)
                h.a_cut_one = pid_t(id);
        }
        return h;
    };
    held h;
    const bool all_listed = every_half_second(
        [&] {
            h = look(watcher);
            std::lock_guard lock(watcher.mutex);
            return (h.crowd == size_t(crowd) && h.roots == roots.size()) || watcher.closed;
        },
        // A freeze, not a speed: thousands of new processes, each read under
        // the sanitizers on a loaded machine.
        std::chrono::milliseconds(120000 + 30 * crowd));
    std::cerr << h.crowd << " of " << crowd << " processes run from a path of " << path.size()
              << " characters listed, " << h.paths_cut << " paths and " << h.lines_cut
              << " lines cut, to at least " << h.shortest_cut << " characters; " << h.roots_whole << " of "
              << roots.size() << " of root's lines whole\n";
    {
        std::lock_guard lock(watcher.mutex);
        std::cerr << watcher.differences << " differences taken, " << watcher.payload_bytes[5]
                  << " bytes, the largest " << watcher.largest_payload[5] << " (" << watcher.largest_frame[5]
                  << " on the wire)\n";
    }
    ASSERT_TRUE(all_listed) << "every process is listed";
    {
        std::lock_guard lock(watcher.mutex);
        ASSERT_FALSE(watcher.protocol_error || watcher.closed);
    }
    EXPECT_EQ(h.roots_whole, roots.size()) << "another user's texts shorten none of root's";
    EXPECT_EQ(h.unmarked, 0u) << "a text sent shorter carries the mark";
    ASSERT_GT(h.paths_cut, 0u) << "the paths passed the budget";
    EXPECT_EQ(h.named, h.crowd) << "a cut path keeps its program's name";

    // The list keeps going out, whole.
    ASSERT_TRUE(differences_keep_coming(watcher, 8, 15000));

    // A newcomer's state holds the same texts, within the hard bound.
    test_client newcomer;
    join(newcomer);
    ASSERT_TRUE(newcomer.wait_for([&] { return !newcomer.full_states.empty() || newcomer.closed; }, 60000));
    auto same = [&] {
        std::scoped_lock both(watcher.mutex, newcomer.mutex);
        for (uint32_t id : h.ids) {
            const auto a = newcomer.table.find(id), b = watcher.table.find(id);
            if (a == newcomer.table.end() || b == watcher.table.end() || a->second.path != b->second.path ||
                a->second.command_line.str() != b->second.command_line.str())
                return false;
        }
        return true;
    };
    EXPECT_TRUE(every_half_second(same, std::chrono::seconds(30))) << "the clients differ";
    {
        std::scoped_lock both(watcher.mutex, newcomer.mutex);
        ASSERT_FALSE(newcomer.protocol_error || newcomer.closed);
        EXPECT_LE(newcomer.full_states.front().size(), list_text_budget__hard_bytes);
    }

    // Terminating a process named by its cut path, as the client holds it.
    process_identifier target;
    {
        std::lock_guard lock(watcher.mutex);
        const process_info__snapshot& s = watcher.table.at(uint32_t(h.a_cut_one));
        target = process_identifier(uint32_t(h.a_cut_one), s.path, s.start_time);
    }
    net_msg::client_immediate_action batch;
    batch.add(process__network_command(process_command__terminate, target));
    Network_Packet command;
    batch.write_packet(command);
    watcher.send(command);
    EXPECT_TRUE(every_half_second(
        [&] {
            std::lock_guard lock(watcher.mutex);
            // Gone from the list, or its id taken by a new process already.
            const auto it = watcher.table.find(target.pid);
            const bool gone = it == watcher.table.end() || it->second.path != target.path ||
                              it->second.start_time != target.start_time;
            return (gone &&
                    watcher.log_has(L":" + std::to_wstring(target.pid) + L"\" forcedly terminated")) ||
                   watcher.closed;
        },
        std::chrono::seconds(30)))
        << "the process named by its cut path ends";

    // Never past what a client accepts.
    std::ifstream out(folder / "server.out");
    const std::string output((std::istreambuf_iterator<char>(out)), {});
    EXPECT_EQ(output.find("passes what a client accepts"), std::string::npos);
}

// A burst of another user's processes run from a path as long as a path goes
// ends: the server gives back what it took for them, holding about what a
// server started afresh beside the same processes holds. A measurement, by
// hand on a Release build (what the allocator gives back differs under the
// sanitizers), with the burst that left a server at four times a fresh one's
// memory: QUM_TEST_BURST=16000.
TEST_F(ServerLongCommandLines, WhatABurstTookIsGivenBackOnceItEnds)
{
    if (!std::getenv("QUM_TEST_BURST"))
        GTEST_SKIP() << "a measurement by hand: QUM_TEST_BURST=16000";
    const int crowd = count_from("QUM_TEST_BURST", 16000);
    const std::filesystem::path program = deep_shell(folder, 3900);
    const std::wstring path = program.wstring();
    auto start = [&](test_client& watcher) {
        server = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"}, env, (folder / "server.out").string());
        join(watcher);
        return server > 0 && watcher.wait_for([&] { return !watcher.full_states.empty(); }, 60000);
    };
    auto deep_ones = [&](test_client& c) {
        std::lock_guard lock(c.mutex);
        return size_t(std::count_if(c.table.begin(), c.table.end(), [&](const auto& e) {
            return e.second.path.find(L"/ppp") != std::wstring::npos;
        }));
    };
    // Resident memory once the cycles have gone on for a while: what is
    // given back goes some passes after the processes end.
    auto settled_kib = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return status_kib(server, "VmRSS:");
    };

    test_client watcher;
    ASSERT_TRUE(start(watcher));
    const uint64_t before = settled_kib();
    // One shell and its forks, each reading a pipe until it closes.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto write_end = std::make_unique<pipe_end>();
    write_end->fd = fds[1];
    const pid_t launcher =
        spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-C",
               program.parent_path().string(), "./sh", "-c",
               "exec 3<&0; i=1; while [ $i -lt $1 ]; do { read x <&3; } & i=$((i+1)); done; wait", "sh",
               std::to_string(crowd)},
              {"PATH=/usr/bin:/bin"}, {}, fds[0]);
    ::close(fds[0]);
    ASSERT_GT(launcher, 0);
    children.push_back(launcher);
    // Every one of them: the shell forks until its count is reached, pipe
    // closed or not.
    size_t listed = 0;
    ASSERT_TRUE(every_half_second([&] { return (listed = deep_ones(watcher)) == size_t(crowd); },
                                  std::chrono::milliseconds(120000 + 30 * crowd)))
        << listed << " of " << crowd << " listed";
    const uint64_t burst = status_kib(server, "VmRSS:");
    write_end.reset();
    ASSERT_TRUE(every_half_second([&] { return deep_ones(watcher) == 0; }, std::chrono::seconds(60)));
    ::waitpid(launcher, nullptr, 0);
    children.clear();
    const uint64_t after = settled_kib();
    // And once what the cycle kept for newcomers meanwhile (a state and the
    // messages behind it, a minute at most) has gone too.
    std::this_thread::sleep_for(std::chrono::seconds(80));
    const uint64_t later = settled_kib();
    {
        std::lock_guard lock(watcher.mutex);
        ASSERT_FALSE(watcher.closed || watcher.protocol_error);
    }
    watcher.socket.reset();
    kill_server(server);

    // A fresh server beside what is left.
    test_client fresh_watcher;
    ASSERT_TRUE(start(fresh_watcher));
    const uint64_t fresh = settled_kib();
    std::cerr << listed << " processes from a path of " << path.size() << " characters: resident " << before
              << " KiB before, " << burst << " KiB with them, " << after << " KiB 5 s after they ended, "
              << later << " KiB 90 s after; a fresh server " << fresh << " KiB\n";
    // What the burst took, given back but for a small part of it (the
    // allocator keeps what lies between blocks still in use, the log keeps
    // its lines about the burst).
    EXPECT_LT(later, std::max(before, fresh) + (burst - std::min(burst, before)) / 8);
}
