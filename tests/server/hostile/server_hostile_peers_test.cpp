// The server program under hostile and careless peers, as an attacker on this
// machine would try it: QUM_Server runs as a child on a free loopback port and
// the peers are raw sockets from several 127.x addresses beside test clients.
// Memory and CPU are read from the server's own /proc entry, with generous bounds.
#include "../server_process.h"
#include "foundation/text.h"
#include "hostile_peers.h"
#include "server/network_server.h"

#include <SFML/Network/TcpListener.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace
{

// A payload that inflates far past the server's receive ring from a few
// kilobytes on the wire: a variable request followed by zeros.
Network_Packet bomb_payload()
{
    Network_Packet p;
    p.write(uint8_t(net_msg__type::variable__request), uint32_t(0));
    p.payload.resize(4u << 20, 0);
    return p;
}

class ServerHostilePeers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path() /
                 ("qum_hostile_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        port = free_port();
        // Freed memory goes back at once, so that resident memory shows what is held.
        env = server_environment(
            folder, port, "detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=500");
    }
    void TearDown() override
    {
        kill_server(server);
        remove_run_folder(folder, HasFailure());
    }
    void start_server()
    {
        server = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"}, env, (folder / "server.out").string());
        ASSERT_GT(server, 0);
    }
    // Authenticates within ms, or false.
    bool join(test_client& c, int ms = 90000)
    {
        return c.connect(port) && c.wait_for([&] { return c.authenticated; }, ms);
    }
    void start_and_join(test_client& c)
    {
        start_server();
        const auto until = clock_type::now() + std::chrono::seconds(60);
        while (clock_type::now() < until) {
            if (c.connect(port))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(c.wait_for([&] { return !c.full_states.empty(); }, 90000)) << "no full state";
    }
    std::vector<std::string> output_lines()
    {
        std::ifstream f(folder / "server.out");
        std::vector<std::string> lines;
        for (std::string line; std::getline(f, line);)
            lines.push_back(line);
        return lines;
    }
    size_t output_count(const std::string& text)
    {
        size_t n = 0;
        for (const auto& line : output_lines())
            n += line.find(text) != std::string::npos;
        return n;
    }
    // Stores a firewall text through the client and waits for its echo; true
    // when the server echoed this very text.
    static bool write_firewall(test_client& c, const std::wstring& text)
    {
        Network_Packet write;
        net_msg__build_pairs(write, net_msg__type::variable__write, {{L"SERVER__whitelist_blacklist", text}});
        size_t before = 0;
        {
            std::lock_guard lock(c.mutex);
            before = c.variables.size();
        }
        c.send(write);
        if (!c.wait_for([&] { return c.variables.size() > before; }, 30000))
            return false;
        std::lock_guard lock(c.mutex);
        return c.variables[before].second == text;
    }
    bool output_eventually(const std::function<bool()>& pred, int ms)
    {
        const auto until = clock_type::now() + std::chrono::milliseconds(ms);
        while (clock_type::now() < until) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return pred();
    }
    uint64_t settled_rss_kib() { return ::settled_rss_kib(server); }

    std::filesystem::path folder;
    uint16_t port = 0;
    std::vector<std::string> env;
    pid_t server = -1;
};

} // namespace

// Sixteen squatters on 127.0.0.1 that each send a partial frame header and
// reconnect as soon as they are closed, and eight blocked addresses flooding:
// a good client still gets in, and the log holds a bounded number of lines
// about them.
TEST_F(ServerHostilePeers, GoodClientGetsInPastSquattersAndABlockedFlood)
{
    test_client admin;
    start_and_join(admin);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> squats{0}, floods{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 100000 && !stop; ++n) {
                raw_peer p("127.0.0.1", port);
                ++squats;
                p.send_all(byte_vector{0x40, 0x00});
                while (p.ok() && !stop && !p.closed_within(200)) {
                }
            }
        });
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            const std::string from = "127.0.0." + std::to_string(2 + i);
            for (int n = 0; n < 100000 && !stop; ++n) {
                raw_peer p(from, port);
                ++floods;
                if (p.ok())
                    p.closed_within(1000);
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int admitted = 0;
    std::vector<int64_t> took_ms;
    for (int attempt = 0; attempt < 10; ++attempt) {
        test_client good;
        const auto t0 = clock_type::now();
        if (good.connect(port) && good.wait_for([&] { return good.authenticated; }, 2000) &&
            clock_type::now() - t0 <= std::chrono::seconds(2))
            ++admitted;
        took_ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    std::cerr << "squatter connects " << squats << ", blocked connects " << floods << ", good client in "
              << admitted << "/10, ms:";
    for (auto ms : took_ms)
        std::cerr << " " << ms;
    std::cerr << "\n";
    EXPECT_GE(admitted, 9);
    EXPECT_GT(floods.load(), 100u) << "the flood ran";
    // One line per address and kind per minute (the test may straddle a minute).
    const size_t blocked = output_count("firewall rules:: connect blocked");
    const size_t displaced = output_count("displaced by a newer one");
    const size_t timeouts = output_count("handshake timeout");
    std::cerr << "lines: blocked " << blocked << ", displaced " << displaced << ", handshake timeouts "
              << timeouts << ", all " << output_lines().size() << "\n";
    EXPECT_GE(blocked, 8u);
    EXPECT_LE(blocked, 16u);
    EXPECT_LE(displaced, 2u);
    EXPECT_LE(timeouts, 2u);
    size_t others = 0; // every line but the poller's about processes coming and going
    for (const auto& line : output_lines())
        others += line.find("Process ADDED") == std::string::npos &&
                  line.find("Process REMOVED") == std::string::npos;
    EXPECT_LE(others, 500u);
    EXPECT_FALSE(admin.closed) << "the authenticated client stayed";
}

// Sixty-four peers replaying a captured first frame (the same in every
// session) and reconnecting as soon as they are closed: each gets a session it
// cannot use (and the state sent into it, which it cannot read), they share
// the slots of peers that have not authenticated, a good client from the same
// address still gets in, and the replays write a bounded number of lines.
TEST_F(ServerHostilePeers, ReplayedFirstFramesDoNotKeepAGoodClientOut)
{
    test_client admin;
    start_and_join(admin);
    const byte_vector captured = challenge_frame();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> replays{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 100000 && !stop; ++n) {
                raw_peer p("127.0.0.1", port);
                if (p.ok() && p.send_all(captured))
                    ++replays;
                while (p.ok() && !stop && !p.closed_within(200)) {
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int admitted = 0;
    std::vector<int64_t> took_ms;
    for (int attempt = 0; attempt < 10; ++attempt) {
        test_client good;
        const auto t0 = clock_type::now();
        // In: authenticated and still served a while later.
        if (good.connect(port) && good.wait_for([&] { return good.authenticated; }, 5000) &&
            !good.wait_for([&] { return good.closed; }, 1000))
            ++admitted;
        took_ms.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
    }
    const uint64_t replays_during = replays.load();
    stop = true;
    for (auto& t : threads)
        t.join();
    std::cerr << "replays " << replays_during << ", good client in " << admitted << "/10, ms:";
    for (auto ms : took_ms)
        std::cerr << " " << ms;
    std::cerr << "\n";
    EXPECT_GE(admitted, 9);
    // Each replay holds its session (read what it is sent): none gives way to
    // another of its address, so they do not churn.
    EXPECT_GE(replays_during, 64u) << "the replays ran";
    // The handshake's and the full state's lines are written for proven
    // sessions only: the admin's and the good clients'. The replays are sent
    // their state (they take part in the cycle from the key switch) but write
    // no line about it.
    EXPECT_LE(output_count("got auth-challenge"), 11u);
    EXPECT_LE(output_count("sending full state"), 11u);
    EXPECT_LE(output_count("transition to differential mode"), 11u);
    size_t others = 0;
    for (const auto& line : output_lines())
        others += line.find("Process ADDED") == std::string::npos &&
                  line.find("Process REMOVED") == std::string::npos;
    std::cerr << "lines: " << others << " besides the poller's\n";
    EXPECT_LE(others, 500u);
    EXPECT_FALSE(admin.closed);
}

// Frames that inflate past the receive ring close their connections, before
// and after authentication, with the peer named; memory stays where it was.
// After one large legitimate message a connection keeps no large buffer.
TEST_F(ServerHostilePeers, OversizedFramesAndLargeMessagesLeaveMemoryFlat)
{
    test_client admin;
    start_and_join(admin);
    const uint64_t rss0 = settled_rss_kib();

    channel_key k;
    k.derive_from_passphrase(passphrase);
    Network_Packet bomb = bomb_payload();
    const byte_vector pre = NetSock__encode_frame(bomb.payload, k.key, k.iv);
    ASSERT_LT(pre.size(), 256u * 1024);
    raw_peer stranger("127.0.0.1", port);
    ASSERT_TRUE(stranger.ok());
    ASSERT_TRUE(stranger.send_all(pre));
    EXPECT_TRUE(stranger.closed_within(30000));

    std::vector<std::unique_ptr<test_client>> bombers;
    for (int i = 0; i < 8; ++i) {
        bombers.push_back(std::make_unique<test_client>());
        ASSERT_TRUE(join(*bombers.back()));
        bombers.back()->send(bomb);
    }
    for (auto& b : bombers)
        EXPECT_TRUE(b->wait_for([&] { return b->closed; }, 60000));
    // Before authentication a frame longer than a first frame can be is
    // refused as soon as its length is read; after, one that would pass the
    // receive buffer.
    EXPECT_TRUE(
        output_eventually([&] { return output_count("] => Received oversized frame (") >= 9; }, 10000));
    EXPECT_EQ(output_count("] => Received oversized frame (longer than a first frame can be)"), 1u);
    EXPECT_GE(output_count("[127.0.0.1:"), 9u);
    const uint64_t rss1 = settled_rss_kib();

    // Twelve clients join, then each sends a legitimate message of 1.9 MiB (a
    // write the server skips) and stays connected.
    std::mt19937 rng(5);
    std::wstring big(1900u << 10, L'a');
    for (wchar_t& ch : big)
        ch = wchar_t(L'a' + rng() % 26);
    std::vector<std::unique_ptr<test_client>> writers;
    for (int i = 0; i < 12; ++i) {
        writers.push_back(std::make_unique<test_client>());
        ASSERT_TRUE(join(*writers.back()));
        ASSERT_TRUE(writers.back()->wait_for([&] { return !writers.back()->full_states.empty(); }, 90000));
    }
    const uint64_t rss2 = settled_rss_kib();
    for (auto& w : writers) {
        Network_Packet write, ask;
        net_msg__build_pairs(write, net_msg__type::variable__write,
                             {{L"SERVER__whitelist_blacklist__DEFAULTS", big}});
        w->send(write);
        net_msg__build_names(ask, net_msg__type::variable__request, {L"SERVER__rules_parallel"});
        w->send(ask);
        // The answer to the request that followed shows the write was handled.
        ASSERT_TRUE(w->wait_for([&] { return !w->variables.empty(); }, 90000));
    }
    const uint64_t rss3 = settled_rss_kib();
    std::cerr << "resident KiB: start " << rss0 << ", after the bombs " << rss1 << ", twelve clients " << rss2
              << ", after their large messages " << rss3 << "\n";
    // Before the bounds the bombs took hundreds of MiB (583 MB for one before
    // authentication, 750 MB held for eight after). The allocator of a
    // sanitizer build keeps per-thread caches, so the figures carry some MiB
    // per connection that the server itself no longer holds; what a connection
    // keeps of its own buffers is checked where they are (the packet and ring
    // tests).
    EXPECT_LT(int64_t(rss1) - int64_t(rss0), 64 * 1024);
    for (auto& w : writers)
        EXPECT_FALSE(w->closed);
}

// A request naming one variable 1.53 million times (a few hundred KB on the
// wire) is refused without the server's memory or CPU moving.
TEST_F(ServerHostilePeers, MillionNameVariableRequestIsRefused)
{
    test_client admin;
    start_and_join(admin);
    test_client attacker;
    ASSERT_TRUE(join(attacker));
    // Encoded ahead, so that the window measured holds the server's work only.
    Network_Packet request;
    net_msg__build_names(request, net_msg__type::variable__request,
                         std::vector<std::wstring>(1530000, L"SERVER__whitelist_blacklist"));
    const byte_vector frame = NetSock__encode_frame(request.payload, attacker.socket->state->key.key,
                                                    attacker.socket->state->key.iv);
    ASSERT_LT(frame.size(), 2u << 20) << "a few hundred KB on the wire";
    const long ticks = sysconf(_SC_CLK_TCK);
    const uint64_t rss0 = settled_rss_kib();
    // The server's own pace (its poller and cycle) over an idle window first.
    const auto idle0 = clock_type::now();
    const uint64_t idle_cpu0 = process_cpu_ticks(server);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle_rate = double(process_cpu_ticks(server) - idle_cpu0) / double(ticks) /
                             std::chrono::duration<double>(clock_type::now() - idle0).count();
    const auto t0 = clock_type::now();
    const uint64_t cpu0 = process_cpu_ticks(server);
    ASSERT_TRUE(attacker.socket->queue_bytes(frame));
    EXPECT_TRUE(attacker.wait_for([&] { return attacker.closed; }, 60000));
    const double window = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double cpu = double(process_cpu_ticks(server) - cpu0) / double(ticks);
    EXPECT_TRUE(attacker.variables.empty()) << "no answer";
    const uint64_t rss1 = settled_rss_kib();
    std::cerr << "resident KiB " << rss0 << " -> " << rss1 << ", CPU " << cpu << " s in " << window
              << " s (idle pace " << idle_rate << " s/s)\n";
    // Before the bounds: 6.7 GB and 70 s of CPU for the request alone.
    EXPECT_LT(int64_t(rss1) - int64_t(rss0), 24 * 1024);
    EXPECT_LT(cpu, idle_rate * window + 2.0);
    EXPECT_FALSE(admin.closed);
}

namespace
{
std::wstring large_firewall_text(size_t chars, unsigned seed, bool digits = false);
} // namespace

// Sixteen authenticated clients that stop reading are dropped once their send
// queues have not moved for the bound, while a reading client keeps its cycle.
TEST_F(ServerHostilePeers, ClientsThatStopReadingAreDroppedAndAReaderKeepsItsCycle)
{
    test_client reader;
    start_and_join(reader);
    // Every 127.x address may connect, so that each stuck client is named in a
    // line of its own. The rest of the text makes an answer of about a
    // megabyte that compresses poorly: asked for once by each stuck client, it
    // fills what the kernel buffers at once, so that their queues stand still
    // from the start instead of after a minute of small differences.
    Network_Packet write;
    net_msg__build_pairs(write, net_msg__type::variable__write,
                         {{L"SERVER__whitelist_blacklist", large_firewall_text(200000, 5, true)}});
    reader.send(write);
    ASSERT_TRUE(reader.wait_for([&] { return !reader.variables.empty(); }, 90000));
    // The reader's own pace on this machine first (a pass of the poller under
    // the sanitizers on a busy machine takes longer than the 250 ms wait).
    const auto median_gap_ms = [&](size_t from) {
        std::vector<int64_t> gaps;
        std::lock_guard lock(reader.mutex);
        for (size_t i = from + 1; i < reader.sample_times.size(); ++i)
            gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(reader.sample_times[i] -
                                                                                 reader.sample_times[i - 1])
                               .count());
        std::sort(gaps.begin(), gaps.end());
        return gaps.empty() ? int64_t(0) : gaps[gaps.size() / 2];
    };
    size_t before;
    {
        std::lock_guard lock(reader.mutex);
        before = reader.sample_times.size();
    }
    ASSERT_TRUE(reader.wait_for([&] { return reader.sample_times.size() >= before + 12; }, 90000));
    const int64_t baseline_ms = median_gap_ms(before);
    std::vector<std::unique_ptr<stuck_client>> stuck;
    const auto t0 = clock_type::now();
    for (int i = 0; i < 16; ++i)
        stuck.push_back(std::make_unique<stuck_client>("127.0.1." + std::to_string(i + 1), port));
    {
        // All at once: their queues start piling up together.
        std::vector<std::thread> starts;
        std::atomic<int> started{0};
        for (auto& sc : stuck)
            starts.emplace_back([&started, c = sc.get()] { started += c->start(); });
        for (auto& t : starts)
            t.join();
        ASSERT_EQ(started.load(), 16);
    }
    Network_Packet ask;
    net_msg__build_names(ask, net_msg__type::variable__request, {L"SERVER__whitelist_blacklist"});
    for (auto& sc : stuck)
        ASSERT_TRUE(sc->send(ask));
    size_t samples0;
    {
        std::lock_guard lock(reader.mutex);
        samples0 = reader.sample_times.size();
    }
    const int bound_ms = int(CQUM_Server__send_stall_limit_ms) + 60000;
    EXPECT_TRUE(output_eventually([&] { return output_count("] => dropped: ") >= 16; }, bound_ms));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    EXPECT_EQ(output_count("] => connection timeout"), 0u) << "dropped for the queue, not the time-out";
    std::vector<int64_t> gaps;
    {
        std::lock_guard lock(reader.mutex);
        for (size_t i = samples0 + 1; i < reader.sample_times.size(); ++i)
            gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(reader.sample_times[i] -
                                                                                 reader.sample_times[i - 1])
                               .count());
    }
    ASSERT_FALSE(gaps.empty());
    std::sort(gaps.begin(), gaps.end());
    std::cerr << "reader's median gap alone " << baseline_ms << " ms; all dropped after " << took << " ms ("
              << output_count("] => dropped: it took nothing of its send queue") << " stalled, "
              << output_count("] => dropped: its send queue passed")
              << " past the bound); reader: " << gaps.size() + 1 << " samples, median gap "
              << gaps[gaps.size() / 2] << " ms, longest " << gaps.back() << " ms; resident "
              << process_rss_kib(server) << " KiB\n";
    EXPECT_LE(gaps[gaps.size() / 2], baseline_ms * 3 / 2 + 50)
        << "the stuck clients slowed the reader's cycle";
    EXPECT_FALSE(reader.closed);
}

// A replay that never reads is sent the state it cannot read; what waits for
// it is dropped once it has not moved for the bound of sessions not yet
// proven, well before the bound of authenticated clients.
TEST_F(ServerHostilePeers, AReplayThatDoesNotReadIsDroppedAtTheUnprovenBound)
{
    test_client admin;
    start_and_join(admin);
    raw_peer replay("127.0.0.1", port, 4096);
    ASSERT_TRUE(replay.ok());
    ASSERT_TRUE(replay.send_all(challenge_frame()));
    const std::string marker = "] => dropped: it took nothing of its send queue";
    // What the kernel buffers for the peer absorbs a quiet machine's small
    // differences for a long while; then its queue stands still and it is
    // dropped, or the 30 s time-out ends it first. Either way it is gone.
    ASSERT_TRUE(output_eventually(
        [&] { return output_count(marker) >= 1 || output_count("] => connection timeout") >= 1; }, 45000));
    // "... (N bytes) for M ms": M is how long its queue stood still.
    for (const auto& line : output_lines())
        if (line.find(marker) != std::string::npos) {
            const size_t at = line.find(" bytes) for ");
            ASSERT_NE(at, std::string::npos) << line;
            const uint64_t stalled_ms = std::stoull(line.substr(at + 12));
            std::cerr << "dropped after its queue stood still for " << stalled_ms << " ms\n";
            EXPECT_GT(stalled_ms, uint64_t(CQUM_Server__unproven_stall_limit_ms));
            EXPECT_LT(stalled_ms, uint64_t(CQUM_Server__send_stall_limit_ms))
                << "held as long as a proven client";
        }
    EXPECT_EQ(output_count("got auth-challenge"), 1u) << "the admin's only";
    EXPECT_FALSE(admin.closed);
}

// The service manager's task limit reached (here a pids control group with
// room for two connections' threads more than the server runs): a connection
// whose threads cannot start is closed at once, with a line, and the server
// serves on: its client keeps getting its cycle, and a new client gets in once
// the peers that held the room have gone.
TEST_F(ServerHostilePeers, ConnectionsPastTheTaskLimitAreClosedAndTheServerServesOn)
{
    test_client admin;
    start_and_join(admin);
    // The pids controller of the first cgroup hierarchy, else of the unified one.
    std::filesystem::path group;
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
        const std::filesystem::path g =
            std::filesystem::path(root) / ("qum_test_tasks_" + std::to_string(getpid()));
        std::error_code ec;
        if (std::filesystem::create_directory(g, ec) && std::filesystem::exists(g / "pids.max")) {
            group = g;
            break;
        }
        std::filesystem::remove(g, ec);
    }
    if (group.empty())
        GTEST_SKIP() << "no pids control group to limit the server's tasks in";
    const auto put = [](const std::filesystem::path& file, const std::string& value) {
        std::ofstream f(file);
        f << value << std::flush;
        return bool(f);
    };
    const auto read_number = [](const std::filesystem::path& file) {
        std::ifstream f(file);
        uint64_t n = 0;
        f >> n;
        return n;
    };
    struct leave_group {
        std::filesystem::path group;
        pid_t& server;
        ~leave_group()
        {
            if (server > 0)
                std::ofstream(group.parent_path() / "cgroup.procs") << server << std::flush;
            std::error_code ec;
            std::filesystem::remove(group, ec);
        }
    } cleanup{group, server};
    ASSERT_TRUE(put(group / "cgroup.procs", std::to_string(server)));
    ASSERT_TRUE(put(group / "pids.max", std::to_string(read_number(group / "pids.current") + 4)));

    std::vector<std::unique_ptr<raw_peer>> peers;
    for (int i = 0; i < 10; ++i) {
        peers.push_back(std::make_unique<raw_peer>("127.0.0.1", port));
        ASSERT_TRUE(peers.back()->ok());
    }
    int closed = 0;
    for (auto& p : peers)
        closed += p->closed_within(3000);
    std::cerr << closed << " of 10 closed at once; tasks " << read_number(group / "pids.current") << " of "
              << read_number(group / "pids.max") << "\n";
    EXPECT_GE(closed, 8) << "two connections' threads fit";
    EXPECT_TRUE(output_eventually(
        [&] { return output_count("Connection closed: no thread could be started for it") >= 1; }, 10000));
    // The server goes on: its client's cycle, and a new client in the room
    // the peers leave.
    size_t samples;
    {
        std::lock_guard lock(admin.mutex);
        samples = admin.sample_times.size();
    }
    EXPECT_TRUE(admin.wait_for([&] { return admin.sample_times.size() >= samples + 4; }, 30000));
    peers.clear();
    bool back = false;
    for (const auto until = clock_type::now() + std::chrono::seconds(30);
         !back && clock_type::now() < until;) {
        test_client again;
        back = join(again, 5000) && again.wait_for([&] { return !again.full_states.empty(); }, 30000);
    }
    EXPECT_TRUE(back) << "no client got in once the room was free";
    EXPECT_FALSE(admin.closed);
}

// Replays that follow their captured first frame with most of a frame that
// never finishes (nothing whole can come under a key they cannot read) hold
// 64 KiB each freely and beyond that 32 MiB all together: past it they are
// dropped, and the server's memory grows by about that bound instead of by all
// they sent (before: a receive ring's worth each, for the 30 s time-out).
TEST_F(ServerHostilePeers, ReplaysThatNeverFinishAFrameHoldABoundedAmount)
{
    test_client admin;
    start_and_join(admin);
    ASSERT_TRUE(write_firewall(admin, L"allow => 127.*.*.*"));
    // They read what they are sent, so that only what they hold decides.
    std::vector<std::unique_ptr<raw_peer>> replays;
    size_t dropped = 0;
    const auto read_all = [&] {
        std::vector<char> sink(1 << 16);
        for (const auto until = clock_type::now() + std::chrono::seconds(3); clock_type::now() < until;) {
            std::vector<pollfd> open;
            for (auto& r : replays)
                if (r->fd >= 0)
                    open.push_back({r->fd, POLLIN, 0});
            if (poll(open.data(), open.size(), 50) <= 0)
                continue;
            for (auto& r : replays)
                for (const pollfd& p : open)
                    if (p.fd == r->fd && p.revents != 0) {
                        const ssize_t n = recv(r->fd, sink.data(), sink.size(), MSG_DONTWAIT);
                        if (n == 0 || (n < 0 && errno != EAGAIN)) {
                            close(r->fd);
                            r->fd = -1;
                            ++dropped;
                        }
                    }
        }
    };
    for (int i = 0; i < 96; ++i) {
        replays.push_back(std::make_unique<raw_peer>("127.0.5." + std::to_string(1 + i % 8), port));
        ASSERT_TRUE(replays.back()->ok());
        ASSERT_TRUE(replays.back()->send_all(challenge_frame()));
    }
    read_all();
    ASSERT_EQ(dropped, 0u);
    // The sessions as they stand, so that what follows counts only what
    // their unfinished frames hold.
    const uint64_t rss0 = settled_rss_kib();
    const size_t body = (size_t(19) << 20) / 10; // 1.9 MiB of a frame announced a little longer
    byte_vector bytes;
    const uint32_t announced = uint32_t(NetSock__ring_limit__default - 1024);
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(uint8_t(announced >> shift));
    bytes.resize(bytes.size() + body, 0x5a);
    for (auto& r : replays)
        r->send_all(bytes);
    read_all();
    const uint64_t rss1 = settled_rss_kib();
    std::cerr << dropped << " of 96 dropped; resident KiB " << rss0 << " -> " << rss1 << " (they sent "
              << 96 * body / 1024 << ")\n";
    const size_t held = CQUM_Server__unproven_incoming_limit + 96 * CQUM_Server__unproven_frame_free;
    EXPECT_GE(dropped, 96 - held / body - 1);
    // The bound, with room for the rings' growth in steps.
    EXPECT_LT(int64_t(rss1) - int64_t(rss0), int64_t(2 * held / 1024));
    EXPECT_FALSE(admin.closed);
}

// A peer that trickles a byte now and then never completes a frame: it is
// closed at the handshake deadline all the same.
TEST_F(ServerHostilePeers, TricklerIsClosedAtTheHandshakeDeadline)
{
    test_client admin;
    start_and_join(admin);
    raw_peer trickler("127.0.0.1", port);
    ASSERT_TRUE(trickler.ok());
    const auto t0 = clock_type::now();
    // A frame of 1024 bytes announced, then its body a byte at a time.
    ASSERT_TRUE(trickler.send_all(byte_vector{0x00, 0x04, 0x00, 0x00}));
    bool closed = false;
    while (!closed && clock_type::now() - t0 < std::chrono::seconds(20)) {
        trickler.send_all(byte_vector{0x5a});
        closed = trickler.closed_within(300);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    std::cerr << "trickler closed after " << took << " ms\n";
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 4000);
    EXPECT_LT(took, 9000);
}

// SIGTERM with a client connected, then at once a new server on the same
// port: it listens within a second or two (the old connections linger in
// TIME_WAIT) and the client gets back in.
TEST_F(ServerHostilePeers, RestartOnTheSamePortWithAClientConnected)
{
    test_client client;
    start_and_join(client);
    kill(server, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    server = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(client.wait_for([&] { return client.closed; }, 5000));
    const auto t0 = clock_type::now();
    start_server();
    bool back = false;
    while (!back && clock_type::now() - t0 < std::chrono::seconds(30)) {
        test_client again;
        back = again.connect(port) && again.wait_for([&] { return again.authenticated; }, 2000);
        if (!back)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    std::cerr << "back after " << took << " ms\n";
    EXPECT_TRUE(back);
    EXPECT_LT(took, 10000);
    EXPECT_EQ(output_count("failed to bind"), 0u);
}

// A port that stays taken: the server gives up after its retries and ends
// non-zero with the reason, for the service manager's restart policy.
TEST_F(ServerHostilePeers, PortThatStaysTakenEndsTheServerNonZero)
{
    sf::TcpListener holder;
    ASSERT_EQ(holder.listen(port), sf::Socket::Done);
    start_server();
    const auto t0 = clock_type::now();
    int status = 0;
    ASSERT_TRUE(wait_for_end(server, status, std::chrono::seconds(60)));
    server = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_GE(clock_type::now() - t0, std::chrono::seconds(8)) << "retried first";
    EXPECT_EQ(output_count("ERROR: failed to bind listening socket"), 1u);
}

namespace
{

// A valid firewall text of about chars characters, mostly comment text of
// random letters (and digits: it compresses less) with one rule that lets
// every 127.x address in.
std::wstring large_firewall_text(size_t chars, unsigned seed, bool digits)
{
    static const std::wstring alphabet = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t letters = digits ? alphabet.size() : 26;
    std::mt19937 rng(seed);
    std::wstring text = L"allow => 127.*.*.*\n";
    while (text.size() < chars) {
        std::wstring line = L"// ";
        for (int i = 0; i < 76; ++i)
            line += alphabet[rng() % letters];
        text += line + L"\n";
    }
    text.resize(chars);
    return text;
}

// User and system CPU time of each thread of a process, in clock ticks.
std::map<pid_t, uint64_t> thread_cpu_ticks(pid_t pid)
{
    std::map<pid_t, uint64_t> ticks;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(entry.path() / "stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        const size_t close = s.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(s.substr(close + 2));
        std::string field;
        uint64_t sum = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i >= 14)
                sum += std::stoull(field);
        ticks[pid_t(std::stol(entry.path().filename().string()))] = sum;
    }
    return ticks;
}

int64_t longest_gap_ms(test_client& c, size_t from)
{
    std::lock_guard lock(c.mutex);
    int64_t longest = 0;
    for (size_t i = from + 1; i < c.sample_times.size(); ++i)
        longest = std::max<int64_t>(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 c.sample_times[i] - c.sample_times[i - 1])
                                                 .count());
    return longest;
}

} // namespace

// Firewall texts at and past the bound, and one past what a frame can carry:
// each is answered (or its connection closed) without a pause. The next test
// saves the longest one and starts again with it; how fast: bench/config_archive.
TEST_F(ServerHostilePeers, LongFirewallTextsAreAnsweredOrRefusedAtOnce)
{
    test_client admin;
    start_and_join(admin);
    struct text_case {
        const char* name;
        size_t chars;
        bool accepted;
        bool connection_closed; // the frame passes the receive buffer
    };
    const text_case cases[] = {
        {"the longest accepted", firewall_rule__text_limit, true, false},
        {"one character more", firewall_rule__text_limit + 1, false, false},
        {"2 MiB", size_t(2) << 20, false, true},
    };
    const std::wstring longest = large_firewall_text(firewall_rule__text_limit, 7);
    for (const text_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        test_client writer;
        ASSERT_TRUE(join(writer));
        const std::wstring text = tc.accepted ? longest : large_firewall_text(tc.chars, 8);
        Network_Packet write;
        net_msg__build_pairs(write, net_msg__type::variable__write, {{L"SERVER__whitelist_blacklist", text}});
        // Encoded ahead, so that the time measured is the server's and the echo's.
        const byte_vector frame =
            NetSock__encode_frame(write.payload, writer.socket->state->key.key, writer.socket->state->key.iv);
        const auto t0 = clock_type::now();
        ASSERT_TRUE(writer.socket->queue_bytes(frame));
        // Well under a second in an optimised build; the bound only catches a
        // freeze (the minutes a quadratic pass took), with room for the
        // sanitizers on a loaded two-core machine.
        ASSERT_TRUE(writer.wait_for([&] { return !writer.variables.empty() || writer.closed; }, 30000));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
        std::cerr << tc.name << ": answered after " << took << " ms\n";
        EXPECT_EQ(writer.closed, tc.connection_closed);
        if (!tc.connection_closed) {
            ASSERT_EQ(writer.variables.size(), 1u);
            // The echo is the text in force: the new one, or the longest one still.
            EXPECT_TRUE(writer.variables[0].second == longest);
        }
    }
    EXPECT_EQ(output_count("at most 1048576 are accepted"), 1u);
}

// The longest firewall text in its costliest shape for the archive (nearly
// every character a line break, each saved as a 48-character marker): a stop
// while the saver writes it ends the server in order, and the next start reads
// and parses it, listens and has the text.
TEST_F(ServerHostilePeers, StopDuringTheSaveOfTheLongestFirewallTextKeepsIt)
{
    test_client admin;
    start_and_join(admin);
    const std::wstring first = L"allow => 127.*.*.*", last = L"block => 10.*.*.*";
    const std::wstring text =
        first + std::wstring(firewall_rule__text_limit - first.size() - last.size(), L'\n') + last;

    // The stop goes in once a thread that stayed idle works a fifth of a core
    // or more: idle threads are told from the poller and the update thread
    // over a second before the change, and from the one that takes the change
    // over a second after it. A save begun in that second is not seen; the stop
    // then comes after 6 s and the last save has the change to write.
    bool saving = false;
    {
        const uint64_t per_second = uint64_t(sysconf(_SC_CLK_TCK));
        std::set<pid_t> busy;
        const auto note_busy = [&](const std::map<pid_t, uint64_t>& from,
                                   const std::map<pid_t, uint64_t>& to) {
            for (const auto& [tid, ticks] : to)
                if (!from.count(tid) || ticks - from.at(tid) >= 2)
                    busy.insert(tid);
        };
        auto before = thread_cpu_ticks(server);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto after = thread_cpu_ticks(server);
        note_busy(before, after);
        Network_Packet p;
        net_msg__build_pairs(p, net_msg__type::variable__write, {{L"SERVER__whitelist_blacklist", text}});
        admin.send(p);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<std::map<pid_t, uint64_t>> samples{thread_cpu_ticks(server)};
        note_busy(after, samples[0]);
        const uint64_t fifth_over_150ms = std::max<uint64_t>(per_second * 3 / 100, 2);
        const auto until = clock_type::now() + std::chrono::seconds(6);
        while (!saving && clock_type::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            samples.push_back(thread_cpu_ticks(server));
            if (samples.size() < 4)
                continue;
            const auto& then = samples[samples.size() - 4];
            for (const auto& [tid, ticks] : samples.back())
                if (!busy.count(tid) && then.count(tid) && ticks - then.at(tid) >= fifth_over_150ms)
                    saving = true;
        }
    }
    std::cerr << (saving ? "stopping during the save\n" : "no save seen running; stopping anyway\n");
    const auto t0 = clock_type::now();
    kill(server, SIGTERM);
    int status = 0;
    ASSERT_TRUE(wait_for_end(server, status, std::chrono::seconds(30)))
        << "still running 30 s after the stop";
    server = -1;
    std::cerr << "ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count()
              << " ms\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Both files at the first start, then the change once.
    EXPECT_EQ(output_count("Wrote config to"), 3u);

    start_server();
    bool listening = false;
    for (const auto until = clock_type::now() + std::chrono::seconds(30);
         !listening && clock_type::now() < until;) {
        sf::TcpSocket probe;
        listening = probe.connect(sf::IpAddress::LocalHost, port, sf::milliseconds(200)) == sf::Socket::Done;
        if (!listening)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(listening);
    test_client again;
    ASSERT_TRUE(join(again));
    Network_Packet ask;
    net_msg__build_names(ask, net_msg__type::variable__request, {L"SERVER__whitelist_blacklist"});
    again.send(ask);
    ASSERT_TRUE(again.wait_for([&] { return !again.variables.empty(); }, 30000));
    EXPECT_TRUE(ss_normalize_newlines(again.variables[0].second) == text) << "kept, with CR LF line ends";
}

// Eight authenticated clients each ask for two answers of 8 MB (6 MB framed)
// and then read at 8 KiB/s, sending keep-alives so that the stall rule never
// fires: together their queues would hold more than the server lets all
// queues hold, for hours. A client that reads still gets its answers at once;
// the slow ones are dropped by name or wait alone.
TEST_F(ServerHostilePeers, SlowReadersWithFullQueuesDoNotHoldAReadersAnswer)
{
    test_client good;
    start_and_join(good);
    ASSERT_TRUE(write_firewall(good, large_firewall_text(1000000, 11, true)));
    // The good client asks for a small answer, so that what is timed is how
    // long it is held, not how fast this machine builds a large one.
    Network_Packet ask;
    net_msg__build_names(ask, net_msg__type::variable__request, {L"SERVER__rules_parallel"});
    const auto answer_ms = [&] {
        size_t before;
        {
            std::lock_guard lock(good.mutex);
            before = good.variables.size();
        }
        const auto t0 = clock_type::now();
        good.send(ask);
        if (!good.wait_for([&] { return good.variables.size() > before; }, 60000))
            return int64_t(-1);
        return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
    };
    const int64_t alone_ms = answer_ms();
    Network_Packet ask_large;
    net_msg__build_names(ask_large, net_msg__type::variable__request,
                         std::vector<std::wstring>(8, L"SERVER__whitelist_blacklist"));
    std::vector<std::unique_ptr<stuck_client>> slow;
    const auto attack0 = clock_type::now();
    for (int i = 0; i < 8; ++i) {
        slow.push_back(
            std::make_unique<stuck_client>("127.0.2." + std::to_string(i + 1), port, reading::slowly));
        ASSERT_TRUE(slow.back()->start()) << i;
        ASSERT_TRUE(slow.back()->send(ask_large));
        ASSERT_TRUE(slow.back()->send(ask_large));
    }
    // Until each has both answers queued or has been dropped: sixteen
    // answers are twice what the server lets all queues hold.
    const auto settled = [&] {
        const auto lines = output_lines();
        for (int i = 0; i < 8; ++i) {
            const std::string peer = "[127.0.2." + std::to_string(i + 1) + ":";
            int answered = 0;
            bool dropped = false;
            for (const auto& line : lines)
                if (line.find(peer) != std::string::npos) {
                    answered += line.find("Processing request for \"SERVER__whitelist_blacklist\"") !=
                                std::string::npos;
                    dropped = dropped || line.find("] => dropped: ") != std::string::npos;
                }
            if (answered < 2 * 8 && !dropped) // a line per name
                return false;
        }
        return true;
    };
    const bool all_settled = output_eventually(settled, 120000);
    const auto settle_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - attack0).count();
    std::vector<int64_t> took;
    for (int i = 0; i < 3; ++i)
        took.push_back(answer_ms());
    // What the server still sent the dropped ones goes, and they see the close.
    for (auto& s : slow)
        s->drain = true;
    size_t ended = 0;
    const size_t named = output_count("] => dropped: its send queue");
    for (int i = 0; i < 100 && ended < named; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended = 0;
        for (auto& s : slow)
            ended += s->ended.load();
    }
    EXPECT_TRUE(all_settled) << "a slow reader's request neither answered nor dropped";
    std::cerr << "slow readers' requests answered or dropped after " << settle_ms << " ms; ";
    std::cerr << "good client's answer alone " << alone_ms << " ms; beside eight slow readers, ms:";
    for (auto ms : took)
        std::cerr << " " << ms;
    std::cerr << "; slow readers dropped " << ended << " (" << named << " lines); resident "
              << process_rss_kib(server) << " KiB\n";
    // A few milliseconds unattacked. The bound only catches a hold (before,
    // no answer came in a minute, four times in a row), with room for the
    // sanitizers on a loaded two-core machine.
    for (auto ms : took) {
        EXPECT_GE(ms, 0) << "no answer";
        EXPECT_LT(ms, 10000);
    }
    // Each one dropped is named in a line of its own.
    EXPECT_EQ(named, ended);
    EXPECT_FALSE(good.closed);
}

// A client that asks for a small answer while another client's largest one
// is in the making gets it at once: it does not wait for that one to be built
// and encoded, which is most of the large answer's own time.
TEST_F(ServerHostilePeers, ASmallAnswerIsNotHeldBehindALargeOneInTheMaking)
{
    test_client good;
    start_and_join(good);
    ASSERT_TRUE(write_firewall(good, large_firewall_text(1000000, 13, true)));
    test_client large;
    ASSERT_TRUE(join(large));
    Network_Packet ask_large, ask_small;
    // Fifteen copies of the text: 15 MB, just under the largest answer.
    net_msg__build_names(ask_large, net_msg__type::variable__request,
                         std::vector<std::wstring>(15, L"SERVER__whitelist_blacklist"));
    net_msg__build_names(ask_small, net_msg__type::variable__request, {L"SERVER__rules_parallel"});
    const std::string building = "Processing request for \"SERVER__whitelist_blacklist\"";
    const size_t lines_before = output_count(building);
    const auto large_asked = clock_type::now();
    large.send(ask_large);
    ASSERT_TRUE(output_eventually([&] { return output_count(building) > lines_before; }, 60000))
        << "the large answer's building never began";

    size_t answers_before = 0;
    {
        std::lock_guard lock(good.mutex);
        answers_before = good.variables.size();
    }
    const auto small_asked = clock_type::now();
    good.send(ask_small);
    ASSERT_TRUE(good.wait_for([&] { return good.variables.size() > answers_before; }, 60000));
    const auto small_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - small_asked);
    ASSERT_TRUE(large.wait_for([&] { return !large.variables.empty() || large.closed; }, 120000));
    const auto large_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - large_asked);
    {
        std::lock_guard lock(large.mutex);
        ASSERT_FALSE(large.closed);
        EXPECT_EQ(large.variables.size(), 15u);
    }
    std::cerr << "small answer in " << small_ms.count() << " ms while the large one took " << large_ms.count()
              << " ms\n";
    EXPECT_LT(small_ms * 10, large_ms);
}

// Sixty clients from one address each ask for a large answer at once (a
// firewall text of 256 Ki characters sixteen times: 4 MB, 3 MB framed; sixty
// of them held at once, with what building and encoding each takes, are more
// than twice the bound checked below): the server's memory stays within the
// bound on what all connections hold, a reading client keeps getting its
// samples, and the memory goes back once they have left.
TEST_F(ServerHostilePeers, SixtyLargestAnswersKeepMemoryBoundedAndTheReaderServed)
{
    test_client reader;
    start_and_join(reader);
    const std::wstring text = large_firewall_text(size_t(256) << 10, 9, true);
    ASSERT_TRUE(write_firewall(reader, text));
    // They take the answers off the wire without decoding them, so that the
    // test's own work does not pace the server.
    std::vector<std::unique_ptr<stuck_client>> askers;
    for (int i = 0; i < 60; ++i) {
        askers.push_back(std::make_unique<stuck_client>("127.0.0.1", port, reading::fully));
        ASSERT_TRUE(askers.back()->start()) << i;
    }
    const uint64_t rss0 = settled_rss_kib();
    size_t samples0;
    {
        std::lock_guard lock(reader.mutex);
        samples0 = reader.sample_times.size();
    }
    const int64_t gap_before = longest_gap_ms(reader, 0);
    Network_Packet ask;
    net_msg__build_names(ask, net_msg__type::variable__request,
                         std::vector<std::wstring>(16, L"SERVER__whitelist_blacklist"));
    for (auto& a : askers)
        ASSERT_TRUE(a->send(ask));
    uint64_t peak = rss0;
    const auto t0 = clock_type::now();
    // An answer's frame is the only one of megabytes.
    const auto answered = [&] {
        size_t n = 0;
        for (auto& a : askers)
            n += a->largest_frame.load() > (size_t(1) << 20);
        return n;
    };
    while (answered() < askers.size() && clock_type::now() - t0 < std::chrono::seconds(240)) {
        peak = std::max(peak, process_rss_kib(server));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    const size_t answers = answered();
    const int64_t gap = longest_gap_ms(reader, samples0);
    askers.clear();
    const uint64_t rss1 = settled_rss_kib();
    std::cerr << "resident KiB: before " << rss0 << ", peak " << peak << ", after they left " << rss1 << "; "
              << answers << " answers in " << took << " ms; reader's longest gap " << gap << " ms (before "
              << gap_before << " ms)\n";
    EXPECT_EQ(answers, 60u);
    // Before the bound: 1.9 to 4.4 GB, and 0.3 to 1.7 GB still held after
    // all had closed. Now what all connections hold queued and one answer in
    // the making (its text, payload and frame, about 64 MiB), with room for
    // the sanitizer's allocator, which keeps caches of its own.
    EXPECT_LT(peak - rss0, 3 * (CQUM_Server__send_pool_limit + (size_t(64) << 20)) / 1024);
    EXPECT_LT(int64_t(rss1) - int64_t(rss0), 96 * 1024);
    // Before, a reader went 12 s without a sample.
    EXPECT_LT(gap, 10000) << "the reader went without samples";
    EXPECT_FALSE(reader.closed);
}
