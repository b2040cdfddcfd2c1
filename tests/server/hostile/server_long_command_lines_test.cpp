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
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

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
    size_t differences = 0;
    {
        std::lock_guard lock(watcher.mutex);
        differences = std::count(watcher.types.begin(), watcher.types.end(), uint8_t(5));
    }
    ASSERT_TRUE(watcher.wait_for(
        [&] {
            return size_t(std::count(watcher.types.begin(), watcher.types.end(), uint8_t(5))) >
                   differences + 4;
        },
        10000));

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
// of 15,000 characters: their paths and lines leave too little room, so lines
// are cut, only the longest and to one length, while the shorter ones stay
// whole; once they end, every line goes whole again. By hand on a Release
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
    EXPECT_GT(h.cut, 0u) << "the list passed its budget";
    EXPECT_EQ(h.whole + h.cut, whole.size());
    // Every line no longer than what the cut ones kept is whole.
    EXPECT_LE(h.longest_whole, h.shortest_cut);
    {
        std::lock_guard lock(watcher.mutex);
        for (const auto& [pid, line] : whole)
            if (line.size() <= h.shortest_cut) {
                EXPECT_EQ(watcher.table.at(uint32_t(pid)).command_line.str(), line) << pid;
            }
    }

    // A new client's full state, with the differences that come right behind
    // it (a list this large goes to newcomers as compressed some cycles
    // before), holds the same texts, within the budget.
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
        EXPECT_LE(newcomer.full_states.front().size(), list_text_budget__bytes);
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
