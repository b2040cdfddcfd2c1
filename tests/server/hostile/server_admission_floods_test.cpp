// Floods of connections from peers that know no passphrase, against a server
// whose full state is several megabytes (thousands of processes of user nobody
// with long command lines): what the server holds stays bounded and flat, and
// a client that keeps to the protocol's own timing (nothing after its
// challenge until 5 s of its own silence) is served all the same.
// QUM_Server runs as a child; the attackers are sockets from 127.0.0.1-8.
//
// The floods last QUM_TEST_FLOOD_SECONDS (25 by default: shorter, the halves
// compared would lie too close together for memory that grows by 16 MB a
// second to tell; 60 or more to measure by hand on a Release build); a good
// client's state must come within QUM_TEST_FLOOD_STATE_MS (by default a bound
// that only tells a client shut out from one served late on a loaded machine;
// 2000 to measure by hand on a Release build). QUM_TEST_FLOOD_PROCESSES sets
// how many processes of user nobody the list holds (2000 by default).
#include "../server_process.h"
#include "hostile_peers.h"
#include "server/network_server.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sys/epoll.h>
#include <thread>

namespace
{

int env_int(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

int64_t ms_since(clock_type::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

uint64_t status_value(pid_t pid, const char* key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(std::string(key).size()));
    return 0;
}

// What the attackers send once connected: a replay of a captured first frame
// (then they read everything they are sent), or nothing at all.
enum class flood_kind { replays, silent };

// per_address connections from each address, each opened again as soon as the
// server closes it; all driven by one thread.
class flood
{
  public:
    flood(uint16_t port, const std::vector<std::string>& from, int per_address, flood_kind kind)
        : port(port), kind(kind), frame(challenge_frame())
    {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        for (const auto& address : from)
            for (int i = 0; i < per_address; ++i)
                peers.push_back(peer{-1, address});
        driver = std::thread([this] { run(); });
    }
    ~flood()
    {
        running = false;
        driver.join();
        for (auto& p : peers)
            if (p.fd >= 0)
                close(p.fd);
        close(epoll);
    }
    uint64_t connects() const { return opened.load(); }

  private:
    struct peer {
        int fd;
        std::string address;
    };

    void open(size_t i)
    {
        peer& p = peers[i];
        p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        // The port is chosen at connect, so that thousands of short
        // connections from one address do not run out of them.
        setsockopt(p.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        inet_pton(AF_INET, p.address.c_str(), &local.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        remote.sin_port = htons(port);
        bind(p.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        if (connect(p.fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
            errno != EINPROGRESS) {
            close(p.fd);
            p.fd = -1;
            return;
        }
        ++opened;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        e.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, p.fd, &e);
    }
    void reopen(size_t i)
    {
        close(peers[i].fd);
        peers[i].fd = -1;
        open(i);
    }
    void run()
    {
        std::vector<epoll_event> events(256);
        std::vector<uint8_t> sink(1 << 16);
        while (running) {
            for (size_t i = 0; i < peers.size(); ++i)
                if (peers[i].fd < 0)
                    open(i);
            const int n = epoll_wait(epoll, events.data(), int(events.size()), 50);
            for (int k = 0; k < n; ++k) {
                const size_t i = events[k].data.u64;
                peer& p = peers[i];
                if (p.fd < 0)
                    continue;
                if (events[k].events & EPOLLOUT) {
                    int error = 0;
                    socklen_t len = sizeof(error);
                    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                    if (error != 0) {
                        reopen(i);
                        continue;
                    }
                    if (kind == flood_kind::replays)
                        ::send(p.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
                    epoll_event e{};
                    e.events = EPOLLIN | EPOLLRDHUP;
                    e.data.u64 = i;
                    epoll_ctl(epoll, EPOLL_CTL_MOD, p.fd, &e);
                }
                if (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    bool gone = (events[k].events & (EPOLLHUP | EPOLLERR)) != 0;
                    for (;;) {
                        const ssize_t got = recv(p.fd, sink.data(), sink.size(), MSG_DONTWAIT);
                        if (got > 0)
                            continue;
                        gone = gone || got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                        break;
                    }
                    if (gone)
                        reopen(i);
                }
            }
        }
    }

    uint16_t port;
    flood_kind kind;
    byte_vector frame;
    int epoll = -1;
    std::vector<peer> peers;
    std::atomic<bool> running{true};
    std::atomic<uint64_t> opened{0};
    std::thread driver;
};

// Whether the client holds its full state: 4, 9, 7 and 1 after the key switch.
// Called under the client's lock.
bool has_full_state(const test_client& c)
{
    const auto four = std::find(c.types.begin(), c.types.end(), uint8_t(4));
    return four != c.types.end() && std::find(four, c.types.end(), uint8_t(1)) != c.types.end();
}

const std::vector<std::string> attackers = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                            "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"};

// The server's threads and resident memory, sampled twice a second.
struct usage_samples {
    struct sample {
        int64_t ms;
        uint64_t threads, rss_kib;
    };
    usage_samples(pid_t pid) : t0(clock_type::now())
    {
        sampler = std::thread([this, pid] {
            while (running) {
                const sample s{ms_since(t0), status_value(pid, "Threads:"), status_value(pid, "VmRSS:")};
                {
                    std::lock_guard lock(mutex);
                    taken.push_back(s);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
    }
    ~usage_samples() { stop(); }
    void stop()
    {
        running = false;
        if (sampler.joinable())
            sampler.join();
    }
    // The highest of each over [from_ms, to_ms).
    sample peak(int64_t from_ms, int64_t to_ms)
    {
        sample p{0, 0, 0};
        std::lock_guard lock(mutex);
        for (const sample& s : taken)
            if (s.ms >= from_ms && s.ms < to_ms) {
                p.threads = std::max(p.threads, s.threads);
                p.rss_kib = std::max(p.rss_kib, s.rss_kib);
            }
        return p;
    }
    // The middle value of resident memory over [from_ms, to_ms): what the
    // server holds, apart from the peaks of a wave of new sessions.
    uint64_t median_rss_kib(int64_t from_ms, int64_t to_ms)
    {
        std::vector<uint64_t> values;
        std::lock_guard lock(mutex);
        for (const sample& s : taken)
            if (s.ms >= from_ms && s.ms < to_ms)
                values.push_back(s.rss_kib);
        if (values.empty())
            return 0;
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
        return values[values.size() / 2];
    }
    void print()
    {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < taken.size(); i += 10)
            std::cerr << "  " << taken[i].ms / 1000 << " s: " << taken[i].threads << " threads, "
                      << taken[i].rss_kib / 1024 << " MiB\n";
    }

    clock_type::time_point t0;
    std::mutex mutex;
    std::vector<sample> taken;
    std::atomic<bool> running{true};
    std::thread sampler;
};

// One server with thousands of processes of user nobody whose command lines
// are 8 KiB of digits each (a full state of several megabytes that compresses
// as command lines of numbers do), started once for all the tests here.
class ServerAdmissionFloods : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        folder = std::filesystem::temp_directory_path() / ("qum_floods_" + std::to_string(getpid()));
        port = free_port();
        const auto env = server_environment(
            folder, port, "detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=500");
        std::mt19937 rng(3);
        const int processes = env_int("QUM_TEST_FLOOD_PROCESSES", 2000);
        // sleep adds up its arguments: 1000 and a fraction of 8 KiB of digits.
        std::vector<std::string> fractions(size_t(processes), "0.");
        for (std::string& fraction : fractions)
            while (fraction.size() < 8192)
                fraction += char('0' + rng() % 10);
        // Started from several threads: one after another, thousands of
        // starts (two programs each) took most of the test's time, with the
        // machine's other cores idle (these tests run alone).
        std::mutex lock;
        std::vector<std::thread> starters;
        const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
        for (size_t t = 0; t < threads; ++t)
            starters.emplace_back([&, t] {
                for (size_t i = t; i < fractions.size(); i += threads) {
                    const pid_t p = spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "/bin/sleep", "1000", fractions[i]},
                                          {"PATH=/usr/bin:/bin"});
                    if (p > 0) {
                        std::lock_guard guard(lock);
                        children.push_back(p);
                    }
                }
            });
        for (std::thread& starter : starters)
            starter.join();
        server = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"}, env, (folder / "server.out").string());
    }
    static void TearDownTestSuite()
    {
        kill_server(server);
        kill_children(children);
        children.clear();
        remove_run_folder(folder, ::testing::UnitTest::GetInstance()->failed_test_count() > 0);
    }
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "running processes as another user (setpriv) needs root";
        ASSERT_GT(server, 0);
        ASSERT_FALSE(children.empty());
        if (state_bytes != 0)
            return;
        // The list holds every process of user nobody before anything is
        // measured, and every loopback address may connect, as every address
        // of a network may.
        test_client admin;
        const auto until = clock_type::now() + std::chrono::seconds(120);
        while (clock_type::now() < until && !admin.connect(port))
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(admin.wait_for(
            [&] {
                for (pid_t p : children) {
                    const auto it = admin.table.find(uint32_t(p));
                    if (it == admin.table.end() || it->second.command_line.size() < 4096)
                        return false;
                }
                return true;
            },
            300000))
            << "the list never held every process with its command line";
        Network_Packet write;
        net_msg__build_pairs(write, net_msg__type::variable__write,
                             {{L"SERVER__whitelist_blacklist", L"allow => 127.*.*.*"}});
        admin.send(write);
        ASSERT_TRUE(admin.wait_for([&] { return !admin.variables.empty(); }, 60000));
        // A new client's state, as the clients of the floods get it.
        test_client probe;
        ASSERT_TRUE(probe.connect(port));
        ASSERT_TRUE(probe.wait_for([&] { return has_full_state(probe); }, 120000));
        std::lock_guard lock(probe.mutex);
        state_bytes = probe.wire_bytes[4] + probe.wire_bytes[9] + probe.wire_bytes[7];
        std::cerr << children.size() << " processes of user nobody; a full state is " << state_bytes
                  << " bytes on the wire\n";
    }

    // A client that keeps to the protocol's own timing, from the address: ms
    // until it held its full state, or -1 when it was closed or none came in
    // time.
    static int64_t full_state_ms(const char* from)
    {
        test_client c;
        c.proves_at_once = false;
        const auto t0 = clock_type::now();
        if (!c.connect_from(from, port))
            return -1;
        const bool done = c.wait_for([&] { return has_full_state(c) || c.closed; }, state_limit_ms());
        std::lock_guard lock(c.mutex);
        return done && has_full_state(c) ? ms_since(t0) : -1;
    }
    static int state_limit_ms() { return env_int("QUM_TEST_FLOOD_STATE_MS", 30000); }

    // Ten tries of a client from a ninth address and ten from an attacker's
    // own, one of each a second, each coming whether or not those before it
    // have their state yet (as clients do: one after another, each waiting
    // for the last, they kept the flood going for a minute and a half);
    // how many got their state.
    std::pair<int, int> try_good_clients()
    {
        const char* from[2] = {"127.0.0.9", "127.0.0.1"};
        std::vector<int64_t> took[2] = {std::vector<int64_t>(10, -1), std::vector<int64_t>(10, -1)};
        {
            std::vector<std::jthread> tries;
            for (int attempt = 0; attempt < 10; ++attempt) {
                const auto next = clock_type::now() + std::chrono::seconds(1);
                for (int k = 0; k < 2; ++k)
                    tries.emplace_back([&, k, attempt] { took[k][size_t(attempt)] = full_state_ms(from[k]); });
                std::this_thread::sleep_until(next);
            }
        }
        int in[2] = {0, 0};
        for (int k = 0; k < 2; ++k)
            in[k] = int(std::count_if(took[k].begin(), took[k].end(), [](int64_t ms) { return ms >= 0; }));
        for (int k = 0; k < 2; ++k) {
            std::cerr << "  from " << from[k] << ", ms to the full state (-1: none):";
            for (auto ms : took[k])
                std::cerr << " " << ms;
            std::cerr << "\n";
        }
        return {in[0], in[1]};
    }

    // Threads and resident memory over a flood of the kind, with good
    // clients trying to get in meanwhile; the peaks of its first and second
    // halves (after the first seconds of its onset) must hold.
    void flood_and_try(flood_kind kind)
    {
        const uint64_t threads0 = status_value(server, "Threads:"), rss0 = status_value(server, "VmRSS:");
        const int64_t seconds = env_int("QUM_TEST_FLOOD_SECONDS", 25);
        std::pair<int, int> in;
        uint64_t connects = 0;
        usage_samples usage(server);
        {
            flood attack(port, attackers, 64, kind);
            std::this_thread::sleep_for(std::chrono::seconds(3));
            in = try_good_clients();
            while (ms_since(usage.t0) < seconds * 1000)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            connects = attack.connects();
        }
        usage.stop();
        const int64_t onset = 5000, half = onset + (seconds * 1000 - onset) / 2, end = seconds * 1000;
        const auto first = usage.peak(onset, half), second = usage.peak(half, end),
                   all = usage.peak(0, end + 1);
        const uint64_t first_rss = usage.median_rss_kib(onset, half),
                       second_rss = usage.median_rss_kib(half, end);
        usage.print();
        std::cerr << connects << " connections in " << seconds << " s; before: " << threads0 << " threads, "
                  << rss0 / 1024 << " MiB; peaks of the halves: " << first.threads << " and "
                  << second.threads << " threads, " << first.rss_kib / 1024 << " and "
                  << second.rss_kib / 1024 << " MiB (middle values " << first_rss / 1024 << " and "
                  << second_rss / 1024 << " MiB); good clients served: " << in.first
                  << "/10 from a ninth address, " << in.second << "/10 from an attacker's\n";
        EXPECT_GE(in.first, 9) << "a client from an address that floods nothing";
        EXPECT_GE(in.second, 9) << "a client from an address that floods";
        // Two threads a connection, however many come.
        const NetSock__connection_cap cap;
        EXPECT_LE(all.threads, threads0 + cap.connection_threads());
        // Flat: nothing grows with the flood's length (before the bounds the
        // threads rose by hundreds a second and memory by 16 MB a second).
        // Memory comes and goes with each wave of new sessions (replays all
        // time out together and come back together, and the allocator keeps
        // some of what a wave freed): the middle values of the halves are
        // compared with room for that, the peak is bounded.
        EXPECT_LE(second.threads, first.threads + first.threads / 20 + 8);
        EXPECT_LE(second_rss, first_rss + first_rss / 2 + 32 * 1024);
        EXPECT_LE(all.rss_kib, rss0 + flood_memory_bound_kib());
    }
    // What a flood may add to the server's memory: the queues of sessions not
    // yet proven (their bound, and the states of one cycle past it), a full
    // state in the making, and for each connection what its threads and
    // buffers take, with room for the sanitizer's allocator, which keeps
    // caches for each thread (a megabyte a connection; about 160 KiB in a
    // Release build).
    uint64_t flood_memory_bound_kib() const
    {
        const NetSock__connection_cap cap;
        return (CQUM_Server__unproven_pool_limit +
                (CQUM_Server__unproven_states_per_cycle + 3) * state_bytes) /
                   1024 +
               cap.unauthenticated_total * 1024;
    }

    size_t output_count(const std::string& text) { return lines_containing(folder / "server.out", text); }

    static inline std::filesystem::path folder;
    static inline uint16_t port = 0;
    static inline pid_t server = -1;
    static inline std::vector<pid_t> children;
    static inline uint64_t state_bytes = 0;
};

} // namespace

// 64 connections from each of eight addresses replay a captured first frame
// and read everything they are sent, reconnecting as soon as they are closed:
// each gets a session it cannot use, and its state. The server's threads and
// memory stay within their bounds and flat, and a client with the protocol's
// timing is served from a ninth address and from an attacker's own.
TEST_F(ServerAdmissionFloods, ReplaysHoldThreadsAndMemoryFlatAndGoodClientsAreServed)
{
    flood_and_try(flood_kind::replays);
}

// The same from peers that connect and send nothing.
TEST_F(ServerAdmissionFloods, SilentFloodKeepsGoodClientsServed)
{
    flood_and_try(flood_kind::silent);
}

// Twelve clients from one address that keep to the protocol's timing: each
// gets its state before it has said anything, proves its session with its
// first keep-alive, and stays served (before, the caps of one address closed
// four of them once their grace was over).
TEST_F(ServerAdmissionFloods, TwelveClientsWithTheProtocolsTimingFromOneAddressStayServed)
{
    std::vector<std::unique_ptr<test_client>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<test_client>());
        clients.back()->proves_at_once = false;
        ASSERT_TRUE(clients.back()->connect(port)) << i;
    }
    for (auto& c : clients) {
        // Past the first keep-alive of each, and a few cycles more.
        ASSERT_TRUE(
            c->wait_for([&] { return (has_full_state(*c) && c->keep_alives_sent > 0) || c->closed; }, 60000));
        std::lock_guard lock(c->mutex);
        ASSERT_FALSE(c->closed);
    }
    std::vector<size_t> seen;
    for (auto& c : clients) {
        std::lock_guard lock(c->mutex);
        seen.push_back(c->differences);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        test_client& c = *clients[i];
        EXPECT_TRUE(c.wait_for([&] { return c.differences >= seen[i] + 3 || c.closed; }, 60000));
        std::lock_guard lock(c.mutex);
        EXPECT_FALSE(c.closed) << i;
        EXPECT_FALSE(c.protocol_error) << i;
    }
}

// A peer that never reads is dropped once what it was sent has stood still
// for its bound: counted from what the peer took (acknowledged), not from
// bytes moving into the kernel's buffer, so a replay that does not read goes
// at the bound of sessions not yet proven (before: about 20 s, with megabytes
// in the kernel), and a client that asks every 100 ms and never reads goes at
// the bound of proven clients however much it asks (before: never).
TEST_F(ServerAdmissionFloods, PeersThatNeverReadAreDroppedAtTheirStallBound)
{
    struct stall_case {
        const char* name;
        bool proven;
        uint32_t bound_ms;
    };
    const stall_case cases[] = {
        {"a replay", false, CQUM_Server__unproven_stall_limit_ms},
        {"a client asking every 100 ms", true, CQUM_Server__send_stall_limit_ms},
    };
    for (const stall_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        const std::string marker = "] => dropped: it took nothing of its send queue";
        const size_t lines0 = output_count(marker);
        const auto dropped = [&] { return output_count(marker) > lines0; };
        const auto t0 = clock_type::now();
        if (!sc.proven) {
            // Its state is more than the kernel holds for it; it reads none.
            raw_peer replay("127.0.3.1", port, 4096);
            ASSERT_TRUE(replay.ok());
            ASSERT_TRUE(replay.send_all(challenge_frame()));
            while (ms_since(t0) < 60000 && !dropped())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            stuck_client asker("127.0.3.2", port, reading::never);
            ASSERT_TRUE(asker.start());
            Network_Packet ask;
            net_msg__build_names(ask, net_msg__type::variable__request, {L"SERVER__rules_parallel"});
            while (ms_since(t0) < 60000 && !dropped() && asker.send(ask))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const int64_t dropped_ms = ms_since(t0);
        ASSERT_TRUE(eventually(dropped, std::chrono::seconds(10))) << "not dropped for its queue";
        // "... (N bytes) for M ms": M is how long it stood still.
        uint64_t stalled_ms = 0;
        {
            std::ifstream f(folder / "server.out");
            size_t n = 0;
            for (std::string line; std::getline(f, line);)
                if (line.find(marker) != std::string::npos && n++ == lines0)
                    stalled_ms = std::stoull(line.substr(line.find(" bytes) for ") + 12));
        }
        std::cerr << sc.name << ": dropped after " << dropped_ms << " ms, its queue stood still for "
                  << stalled_ms << " ms\n";
        EXPECT_GT(stalled_ms, sc.bound_ms);
        // Looked at every 2 s at least (when the peer sends nothing): the
        // bound and that interval, with room for a loaded machine.
        EXPECT_LT(stalled_ms, sc.bound_ms + 5000);
        // Its state first, then the bound: well before the time-out.
        EXPECT_LT(dropped_ms, int64_t(sc.bound_ms) + 20000);
    }
}
