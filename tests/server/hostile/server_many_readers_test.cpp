// Many sessions reading slowly beside a process list of megabytes: what goes
// to many sessions is held once, so the server's memory stays within its
// stated bound however many read, and a client connected throughout keeps
// getting its samples.
// QUM_Server runs as a child; the processes run as user nobody (setpriv).
//
// By default (the sanitizer build, within a minute): QUM_TEST_READERS=48
// clients with the passphrase reading QUM_TEST_READERS_BPS=4096 bytes a
// second for QUM_TEST_READERS_SECONDS=20 s, beside
// QUM_TEST_READERS_PROCESSES=300 processes of another user with command lines
// of QUM_TEST_READERS_LINE_CHARS=20000 random characters; and
// QUM_TEST_REPLAYS=32 replays of a captured first frame that read at once
// for QUM_TEST_REPLAYS_FAST_S=2 s and then QUM_TEST_REPLAYS_BPS=65536 bytes a
// second, beside QUM_TEST_READERS_CHURNING=40 of those processes ending and
// starting again every 5 s. The figures of the report, by hand on a Release
// build: QUM_TEST_READERS=255 QUM_TEST_READERS_PROCESSES=3000
// QUM_TEST_READERS_SECONDS=60, and QUM_TEST_REPLAYS=48 with
// QUM_TEST_READERS_CHURNING=500.
#include "../server_process.h"
#include "hostile_peers.h"
#include "other_user_processes.h"
#include "protocol/broadcast_stream.h"
#include "server/full_state_cache.h"
#include "server/network_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace
{

class ServerManyReaders : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "running processes as another user (setpriv) needs root";
        folder = std::filesystem::temp_directory_path() /
                 ("qum_readers_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        port = free_port();
        // Freed memory goes back at once, so that resident memory shows what is held.
        env = server_environment(
            folder, port, "detect_leaks=0:quarantine_size_mb=0:allocator_release_to_os_interval_ms=500");
    }
    void TearDown() override
    {
        others.stop();
        kill_children(sleeping);
        kill_server(server);
        remove_run_folder(folder, HasFailure());
    }
    // The server with `count` processes of another user, and a client that
    // holds them all (its state's size in state_bytes).
    void start_with_processes(test_client& watcher, int count, size_t chars, int churning)
    {
        server = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"}, env, (folder / "server.out").string());
        ASSERT_GT(server, 0);
        sleeping = other_user_processes::run_many(count, chars, [](int) { return std::string("1000"); });
        ASSERT_EQ(std::count(sleeping.begin(), sleeping.end(), -1), 0);
        if (churning > 0)
            others.start_churn(other_user_processes::run_many(churning, chars,
                                                              [](int i) {
                                                                  return std::to_string(1 + (i * 997) % 5000) +
                                                                         "e-3";
                                                              }),
                               chars, 5);
        wait_until_listening(port);
        ASSERT_TRUE(watcher.connect(port));
        ASSERT_TRUE(holds_every(watcher, sleeping, 90000)) << "the list never held every sleeping process";
        {
            std::lock_guard lock(watcher.mutex);
            ASSERT_FALSE(watcher.closed) << (watcher.protocol_error ? "a message refused" : "closed") << " after "
                                         << watcher.types.size() << " messages, authenticated "
                                         << watcher.authenticated << ", last "
                                         << int(watcher.types.empty() ? 255 : watcher.types.back()) << " "
                                         << std::chrono::duration<double>(clock_type::now() -
                                                                          watcher.arrivals.back())
                                                .count()
                                         << " s ago";
            // What it took to hold them all: its state and the differences
            // that brought the processes its state did not hold yet.
            state_bytes =
                watcher.wire_bytes[4] + watcher.wire_bytes[5] + watcher.wire_bytes[9] + watcher.wire_bytes[7];
        }
        // The other loopback addresses the sessions come from.
        Network_Packet write;
        net_msg__build_pairs(write, net_msg__type::variable__write,
                             {{L"SERVER__whitelist_blacklist", L"allow => 127.*.*.*"}});
        watcher.send(write);
        ASSERT_TRUE(watcher.wait_for([&] { return !watcher.variables.empty(); }));
    }
    // The most the server holds for `sessions` sessions beside what it held
    // before they came: the states alive (each at most what a newcomer is
    // handed with the history and log), the stream as far back as any
    // session may fall beyond its state, and per session what its sender
    // keeps encrypted ahead, its buffers and its two threads (their stacks
    // and the allocator's caches: about 0.4 MiB a session in all, measured
    // beside 255 readers). Sessions' own frames (answers) are bounded apart
    // and none is asked for here.
    static uint64_t bound_bytes(uint64_t state, size_t sessions)
    {
        const uint64_t per_session = uint64_t(512) << 10;
        return full_state__cache::most_states * state + CQUM_Server__behind_most_bytes +
               sessions * (per_session + sanitizer_per_session);
    }
    // The address sanitizer's own bookkeeping of a session's two threads
    // (measured: about 1.6 MiB; nothing of it in a Release build).
#if defined(__SANITIZE_ADDRESS__)
    static constexpr uint64_t sanitizer_per_session = uint64_t(2) << 20;
#else
    static constexpr uint64_t sanitizer_per_session = 0;
#endif
    size_t output_count(const std::string& text) { return lines_containing(folder / "server.out", text); }

    std::filesystem::path folder;
    uint16_t port = 0;
    std::vector<std::string> env;
    pid_t server = -1;
    std::vector<pid_t> sleeping;
    other_user_processes others;
    uint64_t state_bytes = 0;
};

// Before: every session held its own encrypted copy of its state and of every
// difference, and the update cycle made those copies: 255 such clients took
// the server from 0.46 to 7.97 GB in 67 s, and a client connected throughout
// got no sample for 70.5 s.
TEST_F(ServerManyReaders, ClientsReadingSlowlyHoldOneStateAndTheSamplesKeepComing)
{
    const int readers = env_count("QUM_TEST_READERS", 48);
    const int processes = env_count("QUM_TEST_READERS_PROCESSES", 300);
    const size_t chars = size_t(env_count("QUM_TEST_READERS_LINE_CHARS", 20000));
    const int seconds = env_count("QUM_TEST_READERS_SECONDS", 20);
    const size_t bps = size_t(env_count("QUM_TEST_READERS_BPS", 4096));
    test_client watcher;
    start_with_processes(watcher, processes, chars, 0);
    if (HasFatalFailure())
        return;
    const uint64_t before_kib = settled_rss_kib(server, 1024);

    std::vector<std::unique_ptr<stuck_client>> slow;
    for (int i = 0; i < readers; ++i) {
        // Past 64 authenticated clients an address is refused.
        slow.push_back(std::make_unique<stuck_client>("127.0.5." + std::to_string(1 + i / 50), port,
                                                      reading::slowly));
        slow.back()->slow_chunk = std::max<size_t>(1, bps / 4);
        ASSERT_TRUE(slow.back()->start()) << i;
    }
    size_t samples_at = 0;
    {
        std::lock_guard lock(watcher.mutex);
        samples_at = watcher.sample_times.size();
    }
    uint64_t peak_kib = 0;
    const auto until = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < until) {
        peak_kib = std::max(peak_kib, process_rss_kib(server));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    double longest_gap_s = 0;
    {
        std::lock_guard lock(watcher.mutex);
        ASSERT_FALSE(watcher.closed || watcher.protocol_error) << "the watcher";
        auto last = watcher.sample_times[samples_at ? samples_at - 1 : 0];
        for (size_t i = samples_at; i < watcher.sample_times.size(); ++i) {
            longest_gap_s = std::max(longest_gap_s, std::chrono::duration<double>(watcher.sample_times[i] - last).count());
            last = watcher.sample_times[i];
        }
        longest_gap_s =
            std::max(longest_gap_s, std::chrono::duration<double>(clock_type::now() - last).count());
    }
    const size_t still = size_t(std::count_if(slow.begin(), slow.end(), [](const auto& s) { return !s->ended; }));
    const uint64_t grown = peak_kib > before_kib ? (peak_kib - before_kib) << 10 : 0;
    std::cerr << readers << " clients reading " << bps << " B/s for " << seconds << " s beside " << processes
              << " processes of " << chars << " characters (a state of " << state_bytes << " bytes): resident "
              << before_kib << " KiB before, " << peak_kib << " KiB at the peak (+" << (grown >> 20)
              << " MiB, bound " << (bound_bytes(state_bytes, size_t(readers)) >> 20) << " MiB); " << still
              << " still connected; the longest gap between samples " << longest_gap_s << " s\n";
    EXPECT_LT(longest_gap_s, 5.0) << "the samples stopped coming";
    EXPECT_LE(grown, bound_bytes(state_bytes, size_t(readers)));
    EXPECT_LT(grown, uint64_t(readers) * (state_bytes / 3 + sanitizer_per_session))
        << "the sessions hold copies of the state";
}

// Replays of a captured first frame cannot prove themselves but read: each
// reads its state at once and then slowly, beside a churn of long command
// lines. Before: 48 of them held about 750 MB together (each its own copy of
// the state and of the differences behind it).
TEST_F(ServerManyReaders, ReplaysThatReadTheirStateThenSlowlyStayWithinTheBound)
{
    const int replays = env_count("QUM_TEST_REPLAYS", 32);
    const int processes = env_count("QUM_TEST_READERS_PROCESSES", 300);
    const int churning = env_count("QUM_TEST_READERS_CHURNING", 40);
    const size_t chars = size_t(env_count("QUM_TEST_READERS_LINE_CHARS", 20000));
    const int seconds = env_count("QUM_TEST_READERS_SECONDS", 20);
    const int fast_s = env_count("QUM_TEST_REPLAYS_FAST_S", 2);
    const size_t bps = size_t(env_count("QUM_TEST_REPLAYS_BPS", 65536));
    test_client watcher;
    start_with_processes(watcher, processes, chars, churning);
    if (HasFatalFailure())
        return;
    const uint64_t before_kib = settled_rss_kib(server, 1024);
    const byte_vector first_frame = challenge_frame();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> read_bytes{0}, sessions{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < replays; ++i)
        threads.emplace_back([&, i] {
            // A replayer comes back when its session is dropped.
            while (!stop) {
                raw_peer p("127.0.6." + std::to_string(1 + i % 8), port);
                if (!p.ok() || !p.send_all(first_frame)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                ++sessions;
                const auto started = clock_type::now();
                char buffer[16384];
                while (!stop) {
                    const bool fast = clock_type::now() - started < std::chrono::seconds(fast_s);
                    pollfd pf{p.fd, POLLIN, 0};
                    if (poll(&pf, 1, 100) != 1)
                        continue;
                    const ssize_t n = recv(p.fd, buffer, fast ? sizeof(buffer) : bps / 4, 0);
                    if (n <= 0)
                        break;
                    read_bytes += uint64_t(n);
                    if (!fast)
                        std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
            }
        });
    uint64_t peak_kib = 0;
    const auto until = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < until) {
        peak_kib = std::max(peak_kib, process_rss_kib(server));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    const uint64_t grown = peak_kib > before_kib ? (peak_kib - before_kib) << 10 : 0;
    std::cerr << replays << " replays (" << sessions.load() << " sessions, " << (read_bytes.load() >> 20)
              << " MiB read) for " << seconds << " s beside " << processes << " processes and " << churning
              << " churning (a state of " << state_bytes << " bytes): resident " << before_kib << " KiB before, "
              << peak_kib << " KiB at the peak (+" << (grown >> 20) << " MiB, bound "
              << (bound_bytes(state_bytes, size_t(replays)) >> 20) << " MiB)\n";
    {
        std::lock_guard lock(watcher.mutex);
        EXPECT_FALSE(watcher.closed || watcher.protocol_error) << "the watcher";
    }
    EXPECT_GT(read_bytes.load(), state_bytes) << "the replays were sent their states";
    EXPECT_LE(grown, bound_bytes(state_bytes, size_t(replays)));
}

} // namespace
