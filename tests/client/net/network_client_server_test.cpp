// The network client against the real server on loopback, driven as the
// main window drives it: ProcessIncoming on the test's thread.
#include "client/net/network_client.h"
#include "client_server_host.h"
#include "foundation/os_helpers.h"
#include "pump_client.h"
#include "server/server_config.h"
#include "silent_listener.h"
#include "tcp_cut_proxy.h"
#include "tests/support/eventually.h"
#include "tests/support/test_children.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace
{

using steady = std::chrono::steady_clock;

// Every line and callback the client produces, safe to fill from its threads.
struct recorder {
    // at is stamped when the sink runs, so a test can measure the time between two lines.
    struct line {
        std::wstring text;
        std::wstring level;
        steady::time_point at;
    };
    // Guards every field below, because the callbacks run on the client's threads while the test
    // reads on its own thread.
    std::mutex mutex;
    std::vector<line> client;
    std::vector<std::wstring> server;
    // One entry for each pacekeeper call, holding the flag it was given.
    std::vector<bool> pacekeeper;
    int sent = 0;
    int received = 0;
    // Counts full updates with an empty map, which tell the view to drop all its rows.
    int empty_full_updates = 0;
    // Of them, those that said the connection was lost (the view may keep its rows).
    int lost_full_updates = 0;
    // Holds connection_lost from the latest empty full update, so a deliberate disconnect can be
    // told apart from a lost connection.
    bool last_empty_lost = false;
    int empty_samples = 0;
    // Holds pids added by difference messages only, so a process that starts after the full list
    // can be told from the processes in it.
    std::set<uint32_t> added_by_difference;
    // Collects pids removed by any update, full or difference.
    std::set<uint32_t> removed;

    // Builds the sink given to CQUM_Client. Client lines keep their text, their arrival time and a
    // level. Server lines keep their text only.
    CQUM_Client__log_sink sink()
    {
        CQUM_Client__log_sink s;
        s.client = [this](const logbuf& l, bool) {
            std::wstring level;
            // The last named colour chunk becomes the level, so a line with several colours is
            // tagged by its final one.
            for (const auto& chunk : l.chunks())
                if (chunk->type_id() == logbuf::kind__color_named)
                    level = static_cast<const logbuf::color_named&>(*chunk).name;
            std::lock_guard lock(mutex);
            client.push_back({l.to_text(), level, steady::now()});
        };
        s.server = [this](const logbuf& l, bool) {
            std::lock_guard lock(mutex);
            server.push_back(l.to_text());
        };
        return s;
    }
    // These callbacks only count and collect. client_with_recorder sets them in its constructor,
    // before any Connect, so the first messages are seen.
    void watch(CQUM_Client& c)
    {
        c.set_callback__process_data([this](CQUM_Client__process_data& d) {
            std::lock_guard lock(mutex);
            if (d.full_update && d.map.empty()) {
                ++empty_full_updates;
                lost_full_updates += d.connection_lost ? 1 : 0;
                last_empty_lost = d.connection_lost;
            }
            // added_by_difference only grows from differences, while removals are collected from
            // both kinds of update.
            if (!d.full_update)
                added_by_difference.insert(d.added.begin(), d.added.end());
            removed.insert(d.removed.begin(), d.removed.end());
        });
        c.set_callback__cpu_stats([this](CQUM_Client__cpu_stats__data& d, bool) {
            std::lock_guard lock(mutex);
            if (d.loads.empty())
                ++empty_samples;
        });
    }
    // Matches any substring of the text, so "] => authenticated" counts lines for every address.
    int count(const std::wstring& text)
    {
        std::lock_guard lock(mutex);
        return int(std::count_if(client.begin(), client.end(),
                                 [&](const line& l) { return l.text.find(text) != std::wstring::npos; }));
    }
    bool server_has(const std::wstring& text)
    {
        std::lock_guard lock(mutex);
        return std::any_of(server.begin(), server.end(),
                           [&](const std::wstring& l) { return l.find(text) != std::wstring::npos; });
    }
};

// rec is declared before client, so it is built first and destroyed last. The client's callbacks
// therefore never write to a dead recorder.
struct client_with_recorder {
    recorder rec;
    // The three lambdas record into pacekeeper, sent and received in that order, and rec.sink()
    // supplies the log sink.
    CQUM_Client client{[this](bool on) {
                           std::lock_guard lock(rec.mutex);
                           rec.pacekeeper.push_back(on);
                       },
                       [this] {
                           std::lock_guard lock(rec.mutex);
                           ++rec.sent;
                       },
                       [this] {
                           std::lock_guard lock(rec.mutex);
                           ++rec.received;
                       },
                       rec.sink()};
    client_with_recorder() { rec.watch(client); }
};

// Looks the pid up under the map's own lock, because the client's threads may write to the map.
bool has_process(CQUM_Client& c, uint32_t pid)
{
    auto& d = c.process_data();
    CriticalSection_EntryWrapper guard(d.lock);
    return d.map.count(pid) != 0;
}

// The server's built-in default passphrase, which client_server_host leaves in place.
const wchar_t* passphrase()
{
    return server_config__default_passphrase;
}

std::wstring live_status(const client_server_host& host)
{
    return L"data-exchange (live) [127.0.0.1:" + std::to_wstring(host.port) + L"]";
}

} // namespace

// Runs against a real server and checks, in order: the full list holding the server's own pid, CPU
// data, and the server's log backlog. It then checks a child process arriving by difference, a
// priority command taking effect, and a terminate command removing the child.
TEST(NetworkClientServer, FullStateDifferencesLogSamplesAndACommand)
{
    client_server_host host;
    client_with_recorder t;
    CQUM_Client& client = t.client;
    ASSERT_EQ(client.Connect(host.address(), passphrase()), 0);
    EXPECT_TRUE(client.is_running());
    // The server is always running, so finding its own pid shows the full list has been applied.
    ASSERT_TRUE(pump(client, [&] { return has_process(client, uint32_t(host.server)); }))
        << "the full list holds the server itself";
    EXPECT_TRUE(client.process_data_received());
    // Exactly once each, because one connection brings one authentication and one full list.
    EXPECT_EQ(t.rec.count(L"[127.0.0.1:" + std::to_wstring(host.port) + L"] => authenticated"), 1);
    EXPECT_EQ(t.rec.count(L"Received full process list update"), 1);
    ASSERT_TRUE(pump(client, [&] { return client.cpu_count() > 0 && !t.rec.pacekeeper.empty(); }));
    // The server runs on this machine, so its CPU count equals the number of hardware threads
    // here.
    EXPECT_EQ(client.cpu_count(), std::thread::hardware_concurrency());
    EXPECT_EQ(t.rec.count(L"Received full sys_info history"), 1);
    EXPECT_TRUE(t.rec.server_has(L"listening")) << "the server's backlog arrives";
    EXPECT_EQ(std::wstring(client.status().get()), live_status(host));
    EXPECT_GT(t.rec.received, 0);

    // The child starts after the full list has been applied, so it can only arrive as a
    // difference.
    test_child target(QUM_BIN_DIR "/qum_test_target", {"--idle", "1"});
    ASSERT_TRUE(pump(client, [&] { return t.rec.added_by_difference.count(uint32_t(target.pid)) != 0; }))
        << "a new process arrives as a difference";
    // The identifier is built from the client's own row (pid, path and start time), read under the
    // map lock.
    process_identifier id;
    {
        auto& d = client.process_data();
        CriticalSection_EntryWrapper guard(d.lock);
        const auto& s = d.map.at(uint32_t(target.pid));
        EXPECT_EQ(ss_wide_to_utf8(s.path), QUM_BIN_DIR "/qum_test_target");
        id = process_identifier(uint32_t(target.pid), s.path, s.start_time);
    }
    client.send_command(
        process__network_command(process_command__set_priority, BELOW_NORMAL_PRIORITY_CLASS, id));
    // One ProcessIncoming call sends the queued command, so sent is already above zero before any
    // reply comes back.
    client.ProcessIncoming();
    EXPECT_GT(t.rec.sent, 0);
    ASSERT_TRUE(pump(client, [&] {
        auto& d = client.process_data();
        CriticalSection_EntryWrapper guard(d.lock);
        auto it = d.map.find(uint32_t(target.pid));
        return it != d.map.end() && it->second.priority_class == BELOW_NORMAL_PRIORITY_CLASS;
    })) << "the command reaches the child and comes back as a difference";
    // BELOW_NORMAL_PRIORITY_CLASS appears on the child as a nice value of 10.
    EXPECT_EQ(nice_of(target.pid), 10);
    EXPECT_TRUE(pump(client, [&] { return t.rec.server_has(L"priority changed to"); }));

    // The same identifier is used again. The pid turning up in removed, and no longer being in the
    // map, confirms the terminate.
    client.send_command(process__network_command(process_command__terminate, id));
    ASSERT_TRUE(pump(client, [&] { return t.rec.removed.count(uint32_t(target.pid)) != 0; }));
    EXPECT_FALSE(has_process(client, uint32_t(target.pid)));
}

TEST(NetworkClientServer, LosingTheServerReconnectsAtOnce)
{
    client_server_host host;
    // The server stays up behind a relay that the test cuts and restores: a
    // restarted server could not listen on its port again at once.
    tcp_cut_proxy relay(host.port);
    client_with_recorder t;
    CQUM_Client& client = t.client;
    ASSERT_EQ(client.Connect(L"127.0.0.1:" + std::to_wstring(relay.port), passphrase()), 0);
    ASSERT_TRUE(
        pump(client, [&] { return has_process(client, uint32_t(host.server)) && client.cpu_count() > 0; }));
    // Taken before the cut, so only the empty full updates caused by the loss are compared.
    const int empty_before = t.rec.empty_full_updates;

    // The relay breaks the connection while the server itself keeps running on its port.
    relay.cut();
    ASSERT_TRUE(pump(client, [&] { return t.rec.count(L"timeout, will try again...") > 0; }));
    // The connection thread only flags the resets; the next tick carries them out.
    client.ProcessIncoming();
    // After that tick the client holds no data: no process list and a CPU count of 0. The
    // callbacks have heard an empty full update marked as lost, and an empty sample.
    EXPECT_FALSE(client.process_data_received());
    EXPECT_FALSE(has_process(client, uint32_t(host.server)));
    EXPECT_GT(t.rec.empty_full_updates, empty_before) << "the old rows are gone from the record";
    EXPECT_GT(t.rec.lost_full_updates, 0) << "told as a lost connection, which the view rides out";
    EXPECT_GT(t.rec.empty_samples, 0) << "the graph is told to clear";
    EXPECT_EQ(client.cpu_count(), 0u);
    {
        // The first attempt after losing a live connection does not wait out the pause.
        std::lock_guard lock(t.rec.mutex);
        auto& lines = t.rec.client;
        auto lost = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.text.find(L"socket-disconnect") != std::wstring::npos;
        });
        ASSERT_NE(lost, lines.end());
        // Searches from the disconnect line onward, so only the first connecting line after the
        // loss is measured.
        auto next = std::find_if(lost, lines.end(), [](const auto& l) {
            return l.text.find(L"connecting...") != std::wstring::npos;
        });
        ASSERT_NE(next, lines.end());
        // A gap as long as CQUM_Client__retry_pause_ms would mean the first reconnect had waited
        // out the usual pause.
        EXPECT_LT(next->at - lost->at, std::chrono::milliseconds(CQUM_Client__retry_pause_ms));
    }
    // Queued for the same server while it is away: goes out after the reconnect.
    client.request_variable(L"SERVER__rules_parallel");
    std::vector<std::wstring> heard;
    // The listener is added after the request is queued but before the test thread runs
    // ProcessIncoming again, so the reply cannot be missed.
    client.add_variable_listener(
        [&](const std::wstring& name, const std::wstring&) { heard.push_back(name); });

    relay.resume();
    ASSERT_TRUE(pump(client, [&] { return has_process(client, uint32_t(host.server)); }))
        << "back on the server";
    // Two in total: the first connect and the reconnect through the restored relay.
    EXPECT_EQ(t.rec.count(L"] => authenticated"), 2);
    ASSERT_TRUE(pump(client, [&] { return !heard.empty(); })) << "the request queued meanwhile went out";
    EXPECT_EQ(heard, std::vector<std::wstring>{L"SERVER__rules_parallel"});

    // Disconnected by the owner: no lost connection, the view empties.
    const int empty_now = t.rec.empty_full_updates;
    // The reset reaches the callbacks on the next tick. last_empty_lost being false tells this
    // from the earlier loss.
    client.Disconnect();
    client.ProcessIncoming();
    EXPECT_GT(t.rec.empty_full_updates, empty_now);
    EXPECT_FALSE(t.rec.last_empty_lost);
}

// A server that hangs up on the challenge is named as refusing the passphrase:
// in the status through every pause, in the log once for the whole run of
// refusals; attempts stay half a second apart.
TEST(NetworkClientServer, WrongPassphraseIsNamedAndRetriedEveryHalfSecond)
{
    client_server_host host;
    client_with_recorder t;
    CQUM_Client& client = t.client;
    // Connect still returns 0, because the wrong passphrase only shows up later, when the server
    // hangs up.
    ASSERT_EQ(client.Connect(host.address(), L"not the passphrase"), 0);
    const std::wstring prefix = L"[127.0.0.1:" + std::to_wstring(host.port) + L"] => ";
    const std::wstring connecting = prefix + L"connecting...";
    const std::wstring refused =
        prefix + L"the server closed the connection before authentication: check the passphrase";
    // Every status seen while retrying must be one of these three texts or idle.
    const std::set<std::wstring> cycle = {
        connecting, L"connected [127.0.0.1:" + std::to_wstring(host.port) + L"]", refused};
    std::set<std::wstring> shown;
    // Samples the status on each check until four attempts have been logged, so that several
    // pauses are covered.
    ASSERT_TRUE(pump(client, [&] {
        shown.insert(std::wstring(client.status().get()));
        return t.rec.count(connecting) >= 4;
    }));
    for (const std::wstring& text : shown)
        EXPECT_TRUE(cycle.count(text) != 0 || text == L"idle") << ss_wide_to_utf8(text);
    EXPECT_TRUE(shown.count(refused)) << "the text shown through each pause";
    client.Disconnect();
    EXPECT_FALSE(client.is_running());

    // Disconnect has stopped the client, so holding the lock until the end only blocks lines that
    // will not come.
    std::lock_guard lock(t.rec.mutex);
    std::vector<steady::time_point> attempts;
    int named = 0;
    for (const auto& l : t.rec.client) {
        EXPECT_EQ(l.text.find(L"authenticated"), std::wstring::npos) << "never authenticated";
        EXPECT_EQ(l.text.find(L"socket cleanup"), std::wstring::npos);
        if (l.text.find(connecting) != std::wstring::npos) {
            attempts.push_back(l.at);
            // Connection attempts are logged at the NORMAL level, and the single refusal at the
            // ERROR level.
            EXPECT_EQ(l.level, std::wstring(log_tag__NORMAL()));
        }
        if (l.text.find(refused) != std::wstring::npos) {
            ++named;
            EXPECT_EQ(l.level, std::wstring(log_tag__ERROR()));
        }
    }
    EXPECT_EQ(named, 1) << "once for the run of refusals";
    // Each gap between attempts must be at least the retry pause, less 10 ms of slack for timer
    // jitter.
    for (size_t i = 1; i < attempts.size(); ++i)
        EXPECT_GE(attempts[i] - attempts[i - 1], std::chrono::milliseconds(CQUM_Client__retry_pause_ms - 10))
            << "attempt " << i;
}

// Only a peer that hangs up on the challenge is named as refusing the
// passphrase; an end the client itself caused (a frame it cannot read) is not.
TEST(NetworkClientServer, OnlyAHangUpBeforeAuthenticationIsNamed)
{
    const struct {
        const char* what;
        std::vector<uint8_t> reply; // sent before the peer closes
        bool named;
    } cases[] = {
        {"hang-up", {}, true},
        {"an unreadable frame", {16, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, false},
    };
    for (const auto& c : cases) {
        // Binding with port 0 lets the kernel choose a free loopback port, which getsockname then
        // reads back.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t len = sizeof(a);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        const uint16_t port = ntohs(a.sin_port);
        // Answers the first connection, then sleeps on the rest until closed.
        std::thread peer([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            if (!c.reply.empty())
                (void)::send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
            // Wait for the client's own end when it has something to refuse.
            uint8_t sink[256];
            // When there is a reply, the peer waits for the client to close first, so the end is
            // the client's doing. With no reply, it closes at once, which is the hang-up.
            if (!c.reply.empty())
                while (::recv(fd, sink, sizeof(sink), 0) > 0) {
                }
            ::close(fd);
        });
        client_with_recorder t;
        const std::wstring address = L"127.0.0.1:" + std::to_wstring(port);
        const std::wstring prefix = L"[" + address + L"] => ";
        ASSERT_EQ(t.client.Connect(address, passphrase()), 0);
        // Two connecting lines show that the first attempt has ended and a retry has begun.
        EXPECT_TRUE(pump(t.client, [&] { return t.rec.count(prefix + L"connecting...") >= 2; })) << c.what;
        t.client.Disconnect();
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        peer.join();
        // The hint appears once for the hang-up and never for the frame the client refused itself.
        EXPECT_EQ(t.rec.count(L"check the passphrase"), c.named ? 1 : 0) << c.what;
    }
}

// A variable listener calls back into the client the way a modal prompt's event loop would. The
// outer ProcessIncoming must keep decoding. The nested stop and Connect take effect only once the
// outer call has returned.
TEST(NetworkClientServer, ListenerPromptRunsNestedProcessIncomingStopAndConnect)
{
    client_server_host host;
    client_with_recorder t;
    CQUM_Client& client = t.client;
    ASSERT_EQ(client.Connect(host.address(), passphrase()), 0);
    ASSERT_TRUE(pump(client, [&] { return has_process(client, uint32_t(host.server)); }));

    std::vector<std::wstring> heard;
    bool nested_done = false;
    client.add_variable_listener([&](const std::wstring& name, const std::wstring&) {
        heard.push_back(name);
        // Only the first call nests. Without this guard, each listener call would stop and
        // reconnect the client again.
        if (nested_done)
            return;
        nested_done = true;
        // What a modal prompt's event loop does while this listener waits:
        // the GUI timer fires, the user reconnects.
        const int sent_before = t.rec.sent;
        client.request_variable(L"SERVER__rules_topdown");
        EXPECT_FALSE(client.ProcessIncoming()) << "a nested call decodes nothing";
        EXPECT_EQ(t.rec.sent, sent_before + 1) << "but sends what is queued";
        client.stop();
        EXPECT_EQ(client.Connect(host.address(), passphrase()), 0);
        EXPECT_TRUE(client.is_running()) << "both wait until the outer call returns";
    });
    // Two requests are made, so the outer call still has the second reply to decode after the
    // listener returns from the first.
    client.request_variable(L"SERVER__whitelist_blacklist");
    client.request_variable(L"SERVER__rules_parallel");
    ASSERT_TRUE(pump(client, [&] { return nested_done; }));
    EXPECT_NE(std::find(heard.begin(), heard.end(), L"SERVER__rules_parallel"), heard.end())
        << "the outer call went on decoding its message";
    // Two authentications: the first connect and the one made inside the listener.
    ASSERT_TRUE(pump(client, [&] { return t.rec.count(L"] => authenticated") == 2; })) << "reconnected";
    ASSERT_TRUE(pump(client, [&] { return has_process(client, uint32_t(host.server)); }));
}

// A Connect made while an attempt hangs on a listener that never answers must return quickly and
// move to the real server.
TEST(NetworkClientServer, ConnectDuringAStuckAttemptReturnsAtOnce)
{
    client_server_host host;
    silent_listener silent;
    ASSERT_NE(silent.port, 0);
    {
        client_with_recorder t;
        CQUM_Client& client = t.client;
        const std::wstring stuck_address = silent.address();
        ASSERT_EQ(client.Connect(stuck_address, passphrase()), 0);
        ASSERT_TRUE(eventually([&] { return t.rec.count(L"connecting...") == 1; }));
        EXPECT_EQ(std::wstring(client.status().peek()), L"[" + stuck_address + L"] => connecting...");
        const auto before = steady::now();
        ASSERT_EQ(client.Connect(host.address(), passphrase()), 0);
        // Must finish in under half the connect timeout, so Connect does not wait for the old
        // attempt to time out.
        EXPECT_LT(steady::now() - before, std::chrono::seconds(CQUM_Client__connect_timeout_s) / 2)
            << "the old attempt is left to end on its own";
        ASSERT_TRUE(pump(client, [&] { return has_process(client, uint32_t(host.server)); }));
        EXPECT_EQ(t.rec.count(L"timeout, will try again..."), 0) << "the old attempt's end stays silent";
    }
}

TEST(NetworkClientServer, DecodingOnTheSocketThread)
{
    client_server_host host;
    client_with_recorder t;
    CQUM_Client& client = t.client;
    // With false as the third argument, the map fills without this thread ever calling
    // ProcessIncoming.
    ASSERT_EQ(client.Connect(host.address(), passphrase(), false), 0);
    EXPECT_TRUE(
        eventually([&] { return has_process(client, uint32_t(host.server)) && client.cpu_count() > 0; },
                   std::chrono::seconds(30)));
    EXPECT_FALSE(client.ProcessIncoming()) << "nothing is left for the caller";
    client.Disconnect();
    // Here Disconnect empties the map at once, with no later ProcessIncoming needed.
    EXPECT_FALSE(has_process(client, uint32_t(host.server)));
}

// The owner hears once that something waits, however much arrives, until it
// calls ProcessIncoming; nothing is applied before that call.
TEST(NetworkClientServer, WaitingMessagesWakeTheOwnerOnceUntilItApplies)
{
    client_server_host host;
    client_with_recorder t;
    CQUM_Client& client = t.client;
    // Atomic, because the wake callback runs on the client's threads while the test reads it.
    std::atomic<int> wakes{0};
    client.set_incoming_waiting([&] { ++wakes; });
    ASSERT_EQ(client.Connect(host.address(), passphrase()), 0);
    ASSERT_TRUE(eventually([&] { return wakes.load() > 0; }, std::chrono::milliseconds(20000)));
    // The state comes with the server's first map, then samples four times a
    // second: by now several more messages have arrived.
    ASSERT_TRUE(
        eventually([&] { return lines_containing(host.folder / "server.out", "sending full state") > 0; },
                   std::chrono::milliseconds(20000)));
    // At four samples a second, 700 ms brings two or more further messages, and none of them may
    // wake the owner again.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_FALSE(has_process(client, uint32_t(host.server))) << "nothing is applied on the client's threads";

    // Returns true as it applies what was waiting, and that makes the next arriving message wake
    // the owner again.
    EXPECT_TRUE(client.ProcessIncoming());
    ASSERT_TRUE(eventually([&] { return wakes.load() == 2; })) << "the next message wakes it again";

    client.set_incoming_waiting({});
    client.ProcessIncoming();
    // Another 600 ms brings two or more further samples, and none of them may reach the cleared
    // callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(wakes.load(), 2) << "a cleared owner is not called";
}
