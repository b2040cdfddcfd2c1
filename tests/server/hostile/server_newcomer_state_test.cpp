// A newcomer that keeps to the protocol's own timing (nothing after its
// challenge until 5 s of its own silence, then keep-alives) on a machine whose
// full state is megabytes: it is queued the kept list and the differences
// since, and must get them and stay connected however long it takes to read
// them. What the server chose to send it must never count against the bounds
// that guard against it.
// QUM_Server runs as a child; the processes run as user nobody (setpriv).
//
// By default (the sanitizer build): QUM_TEST_NEWCOMER_SLEEPING=300 processes
// whose command lines are QUM_TEST_NEWCOMER_LINE_CHARS=32000 random printable
// characters (a list of about 10 MB, 8 MB compressed, on a machine with few
// processes of its own), and QUM_TEST_NEWCOMER_CHURNING=40 more that each end
// and start again every QUM_TEST_NEWCOMER_LIFETIME_S=5 s, staggered; the
// newcomers come once the watcher has been sent
// QUM_TEST_NEWCOMER_DIFFERENCES_MB=2 of differences, and there are
// QUM_TEST_NEWCOMER_TRIES=10 of them. The machine of the report, by hand on a
// Release build: QUM_TEST_NEWCOMER_SLEEPING=1500 QUM_TEST_NEWCOMER_CHURNING=500
// QUM_TEST_NEWCOMER_LINE_CHARS=8192 QUM_TEST_NEWCOMER_LIFETIME_S=15
// QUM_TEST_NEWCOMER_DIFFERENCES_MB=10.
#include "../server_process.h"
#include "hostile_peers.h"
#include "other_user_processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sys/wait.h>

namespace
{

// Whether the client holds its full state: 4, 9, 7 and 1 after the key switch.
// Called under the client's lock.
bool has_full_state(const test_client& c)
{
    const auto four = std::find(c.types.begin(), c.types.end(), uint8_t(4));
    return four != c.types.end() && std::find(four, c.types.end(), uint8_t(1)) != c.types.end();
}

// Whether a newcomer got its state, proved its session with its first
// keep-alive and went on getting differences after, still connected: what
// serving it means. Waits for each step in turn.
struct newcomer_outcome {
    bool state = false, ok = false;
    clock_type::time_point state_at; // when the state was there
};
newcomer_outcome serve_newcomer(test_client& c, int stay_ms)
{
    newcomer_outcome out;
    size_t differences_at_proof = 0;
    out.state = c.wait_for([&] { return has_full_state(c) || c.closed; }, 60000) && !c.closed;
    out.state_at = clock_type::now();
    const bool proved = out.state && c.wait_for(
                                         [&] {
                                             differences_at_proof = c.differences;
                                             return c.keep_alives_sent > 0 || c.closed;
                                         },
                                         20000);
    const bool stayed =
        proved && c.wait_for([&] { return c.differences >= differences_at_proof + 3 || c.closed; }, stay_ms);
    std::lock_guard lock(c.mutex);
    out.ok = stayed && !c.closed && !c.protocol_error;
    return out;
}

class ServerNewcomerState : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "running processes as another user (setpriv) needs root";
        folder = std::filesystem::temp_directory_path() / ("qum_newcomer_" + std::to_string(getpid()));
        port = free_port();
        env = server_environment(folder, port, "detect_leaks=0:quarantine_size_mb=0");
    }
    void TearDown() override
    {
        others.stop();
        kill_children(sleeping);
        kill_children(burst);
        kill_server(server);
        remove_run_folder(folder, HasFailure());
    }

    size_t output_count(const std::string& text) { return lines_containing(folder / "server.out", text); }

    std::filesystem::path folder;
    uint16_t port = 0;
    std::vector<std::string> env;
    pid_t server = -1;
    std::vector<pid_t> sleeping, burst;
    other_user_processes others;
};

} // namespace

// With another client connected and processes coming and going, each newcomer
// is queued the kept list and the differences since (before: 24 MB, past the
// 16 MiB a session not yet proven could hold, and it was dropped before its
// first keep-alive). It reads them as a client on a slow link does, over
// seconds, and must get its state, prove itself with its first keep-alive and
// keep getting differences.
TEST_F(ServerNewcomerState, NewcomersWithTheProtocolsTimingGetTheKeptStateAndStay)
{
    const int sleeping_count = env_count("QUM_TEST_NEWCOMER_SLEEPING", 300);
    const int churning_count = env_count("QUM_TEST_NEWCOMER_CHURNING", 40);
    const size_t chars = size_t(env_count("QUM_TEST_NEWCOMER_LINE_CHARS", 32000));
    const int lifetime_s = env_count("QUM_TEST_NEWCOMER_LIFETIME_S", 5);
    const uint64_t differences_bytes = uint64_t(env_count("QUM_TEST_NEWCOMER_DIFFERENCES_MB", 2)) << 20;
    const int tries = env_count("QUM_TEST_NEWCOMER_TRIES", 10);
    const auto t0 = clock_type::now();
    server = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"}, env, (folder / "server.out").string());
    ASSERT_GT(server, 0);
    sleeping = other_user_processes::run_many(sleeping_count, chars, [](int) { return std::string("1000"); });
    auto churning = other_user_processes::run_many(churning_count, chars, [&](int i) {
        return std::to_string(1 + (i * 997) % (lifetime_s * 1000)) + "e-3";
    });
    ASSERT_EQ(std::count(sleeping.begin(), sleeping.end(), -1), 0);
    ASSERT_EQ(std::count(churning.begin(), churning.end(), -1), 0);
    const double started_s = std::chrono::duration<double>(clock_type::now() - t0).count();
    others.start_churn(churning, chars, lifetime_s);

    // Once the server listens (a client whose connect failed cannot be used
    // again: its closed connection marks it closed).
    wait_until_listening(port);
    test_client watcher;
    ASSERT_TRUE(watcher.connect(port));
    // A freeze, not a speed: the first passes read thousands of processes
    // under the sanitizers. (Their lines may be cut to fit the list's budget
    // on a machine that runs many more processes of its own.)
    ASSERT_TRUE(holds_every(watcher, sleeping, 60000)) << "the list never held every sleeping process";
    // The kept list carries megabytes of differences before the newcomers
    // come (a list kept this long was handed out with all of them).
    {
        std::lock_guard lock(watcher.mutex);
        ASSERT_FALSE(watcher.closed) << (watcher.protocol_error ? "a message refused" : "closed") << " after "
                                     << watcher.types.size() << " messages (" << watcher.full_states.size()
                                     << " full states, " << watcher.differences << " differences, "
                                     << watcher.wire_bytes[4] + watcher.wire_bytes[5]
                                     << " bytes), authenticated " << watcher.authenticated << ", "
                                     << std::chrono::duration<double>(clock_type::now() - t0).count() << " s";
    }
    const auto listed = clock_type::now();
    EXPECT_TRUE(watcher.wait_for([&] { return watcher.wire_bytes[5] >= differences_bytes || watcher.closed; },
                                 60000));

    // Newcomers one a second, each held until it has proven itself with its
    // first keep-alive and taken three differences after it.
    const std::string dropped_marker = "] => dropped: ";
    const size_t dropped0 = output_count(dropped_marker);
    struct newcomer {
        test_client client;
        clock_type::time_point started;
    };
    std::vector<std::unique_ptr<newcomer>> newcomers;
    for (int i = 0; i < tries; ++i) {
        auto n = std::make_unique<newcomer>();
        n->client.proves_at_once = false;
        // At most about 8 MB/s, as over a fast network: its state takes
        // a second or more, and what it was queued waits in the server.
        n->client.receive_pause = std::chrono::microseconds(500);
        n->started = clock_type::now();
        ASSERT_TRUE(n->client.connect(port)) << i;
        newcomers.push_back(std::move(n));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    int served = 0;
    std::vector<std::string> outcomes;
    uint64_t largest_state = 0;
    for (auto& n : newcomers) {
        test_client& c = n->client;
        const newcomer_outcome got = serve_newcomer(c, 20000);
        const bool state = got.state, ok = got.ok;
        const double state_s = std::chrono::duration<double>(got.state_at - n->started).count();
        std::lock_guard lock(c.mutex);
        served += ok;
        // The list, history and log; the differences after the list come behind.
        const uint64_t state_bytes = c.wire_bytes[4] + c.wire_bytes[9] + c.wire_bytes[7];
        largest_state = std::max(largest_state, state_bytes);
        outcomes.push_back((ok         ? "ok: "
                            : c.closed ? "closed: "
                                       : "stuck: ") +
                           std::to_string(state_bytes) + " bytes of list, history and log" +
                           (state ? " in " + std::to_string(int(state_s * 1000)) + " ms" : ""));
    }
    uint64_t watcher_differences = 0;
    {
        std::lock_guard lock(watcher.mutex);
        watcher_differences = watcher.wire_bytes[5];
        EXPECT_FALSE(watcher.closed || watcher.protocol_error) << "the watcher";
    }
    const size_t dropped = output_count(dropped_marker) - dropped0;
    std::cerr << sleeping.size() << " sleeping and " << churning_count << " churning processes of " << chars
              << " characters started in " << started_s << " s (" << others.restarts.load()
              << " restarts since); " << watcher_differences << " bytes of differences to the watcher in "
              << std::chrono::duration<double>(clock_type::now() - listed).count() << " s; " << served << "/"
              << tries << " newcomers served, the largest list, history and log " << largest_state
              << " bytes; " << dropped << " dropped lines; "
              << std::chrono::duration<double>(clock_type::now() - t0).count() << " s in all\n";
    for (size_t i = 0; i < outcomes.size(); ++i)
        std::cerr << "  try " << i + 1 << ": " << outcomes[i] << "\n";
    EXPECT_EQ(served, tries);
    EXPECT_EQ(dropped, 0u) << "a newcomer dropped for what it was sent";
    EXPECT_GT(others.restarts.load(), 0u) << "no process came and went";
}

// While another user starts thousands of processes with long command lines,
// newcomers that keep to the protocol's timing (nothing after the challenge
// until 5 s of their own silence) read their state on a slow link with the
// differences of that burst piling up behind it, and every one is served:
// what the server chose to send never drops a session that reads it (before:
// "dropped: its session is not proven and 17231556 bytes wait for it beyond
// its state", 2.26 s after connecting).
// By default (the sanitizer build): QUM_TEST_NEWCOMER_SLEEPING=300 processes
// of QUM_TEST_NEWCOMER_LINE_CHARS=32000 characters before, then
// QUM_TEST_NEWCOMER_BURST=1000 of QUM_TEST_NEWCOMER_BURST_CHARS=8000 while
// QUM_TEST_NEWCOMER_TRIES=10 newcomers read about 1 MB/s
// (QUM_TEST_NEWCOMER_PAUSE_US=4000 after each read of at most 4 KiB): the
// test stays within a minute. Thousands, as the machine of the report: by
// hand, QUM_TEST_NEWCOMER_BURST=2400.
TEST_F(ServerNewcomerState, NewcomersWithTheProtocolsTimingAreServedWhileAnotherUserStartsThousands)
{
    const int sleeping_count = env_count("QUM_TEST_NEWCOMER_SLEEPING", 300);
    const size_t chars = size_t(env_count("QUM_TEST_NEWCOMER_LINE_CHARS", 32000));
    const int burst_count = env_count("QUM_TEST_NEWCOMER_BURST", 1000);
    const size_t burst_chars = size_t(env_count("QUM_TEST_NEWCOMER_BURST_CHARS", 8000));
    const int tries = env_count("QUM_TEST_NEWCOMER_TRIES", 10);
    const int pause_us = env_count("QUM_TEST_NEWCOMER_PAUSE_US", 4000);
    const auto t0 = clock_type::now();
    server = spawn({std::string(QUM_BIN_DIR) + "/QUM_Server"}, env, (folder / "server.out").string());
    ASSERT_GT(server, 0);
    sleeping = other_user_processes::run_many(sleeping_count, chars, [](int) { return std::string("1000"); });
    ASSERT_EQ(std::count(sleeping.begin(), sleeping.end(), -1), 0);
    wait_until_listening(port);
    test_client watcher;
    ASSERT_TRUE(watcher.connect(port));
    ASSERT_TRUE(holds_every(watcher, sleeping, 60000)) << "the list never held every sleeping process";

    const std::string dropped_marker = "] => dropped: ";
    const size_t dropped0 = output_count(dropped_marker);
    std::vector<std::unique_ptr<test_client>> newcomers;
    for (int i = 0; i < tries; ++i) {
        auto c = std::make_unique<test_client>();
        c->proves_at_once = false;
        c->receive_pause = std::chrono::microseconds(pause_us);
        ASSERT_TRUE(c->connect(port)) << i;
        newcomers.push_back(std::move(c));
    }
    // Once the newcomers have their states queued: the burst's differences
    // come behind them.
    ASSERT_TRUE(newcomers.back()->wait_for([&] { return !newcomers.back()->types.empty(); }, 30000));
    const auto burst_started = clock_type::now();
    burst = other_user_processes::run_many(
        burst_count, burst_chars, [](int) { return std::string("1000"); }, 31);
    const double burst_s = std::chrono::duration<double>(clock_type::now() - burst_started).count();

    int served = 0;
    std::vector<std::string> outcomes;
    for (auto& n : newcomers) {
        test_client& c = *n;
        const newcomer_outcome got = serve_newcomer(c, 60000);
        std::lock_guard lock(c.mutex);
        served += got.ok;
        const auto four = std::find(c.types.begin(), c.types.end(), uint8_t(4));
        const double state_s =
            four == c.types.end()
                ? -1
                : std::chrono::duration<double>(c.arrivals[size_t(four - c.types.begin())] - c.challenge_sent)
                      .count();
        outcomes.push_back(std::string(got.ok     ? "ok"
                                       : c.closed ? "closed"
                                                  : "stuck") +
                           ": its list after " + std::to_string(state_s) + " s, " +
                           std::to_string(c.wire_bytes[4] + c.wire_bytes[9] + c.wire_bytes[7]) +
                           " bytes of state, " + std::to_string(c.wire_bytes[5]) + " of differences");
    }
    {
        std::lock_guard lock(watcher.mutex);
        EXPECT_FALSE(watcher.closed || watcher.protocol_error) << "the watcher";
        // What the burst cost the client connected throughout: its longest
        // wait for a sample, and the most records it held that one difference
        // sent again (a removal and an addition of one id, next to each other).
        double longest_gap = 0;
        for (size_t i = 1; i < watcher.sample_times.size(); ++i)
            if (watcher.sample_times[i] > burst_started)
                longest_gap = std::max(longest_gap, std::chrono::duration<double>(watcher.sample_times[i] -
                                                                                  watcher.sample_times[i - 1])
                                                        .count());
        // Only the sleeping processes' records count: a process of the burst
        // that execs after it was listed (setpriv, then its program) goes
        // again too, as any exec does.
        std::map<size_t, size_t> again;
        const auto& seen = watcher.removals_and_additions;
        for (size_t i = 0; i + 1 < seen.size(); ++i)
            if (seen[i].kind == 2 && seen[i + 1].kind == 0 && seen[i].id == seen[i + 1].id &&
                seen[i].message == seen[i + 1].message && seen[i + 1].place == seen[i].place + 1 &&
                std::find(sleeping.begin(), sleeping.end(), pid_t(seen[i].id)) != sleeping.end())
                ++again[seen[i].message];
        size_t most_again = 0, all_again = 0;
        for (const auto& [message, n] : again) {
            most_again = std::max(most_again, n);
            all_again += n;
        }
        std::cerr << "the watcher: longest wait for a sample " << longest_gap << " s; " << all_again
                  << " held records sent again, at most " << most_again << " in one difference\n";
    }
    const size_t dropped = output_count(dropped_marker) - dropped0;
    std::cerr << burst.size() << " processes of " << burst_chars << " characters started in " << burst_s
              << " s beside " << sleeping.size() << "; " << served << "/" << tries << " newcomers served; "
              << dropped << " dropped lines; "
              << std::chrono::duration<double>(clock_type::now() - t0).count() << " s in all\n";
    for (size_t i = 0; i < outcomes.size(); ++i)
        std::cerr << "  try " << i + 1 << ": " << outcomes[i] << "\n";
    EXPECT_EQ(served, tries);
    EXPECT_EQ(dropped, 0u) << "a newcomer dropped for what it was sent";
}
