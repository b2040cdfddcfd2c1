#include "server/threaded_tcp_server.h"

#include "../protocol/socket_test_util.h"
#include "raw_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using socket_test::wait_until;

namespace
{

struct no_state {
};
using server_type = TCP_ThreadedServer<no_state>;

uint16_t free_port()
{
    sf::TcpListener probe;
    if (probe.listen(sf::Socket::AnyPort) != sf::Socket::Done)
        return 0;
    return probe.getLocalPort();
}

// Starts on a free port, trying again if another test took it meanwhile.
uint16_t start_somewhere(server_type& server)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = free_port();
        if (port && server.start(port))
            return port;
    }
    return 0;
}

std::unique_ptr<sf::TcpSocket> connect_to(uint16_t port)
{
    auto s = std::make_unique<sf::TcpSocket>();
    if (s->connect(sf::IpAddress::LocalHost, port, sf::seconds(5)) != sf::Socket::Done)
        return nullptr;
    return s;
}

// Whether the server closed this client: a receive ends with no data.
bool closed_by_server(sf::TcpSocket& s)
{
    uint8_t b;
    size_t got = 0;
    return s.receive(&b, 1, got) == sf::Socket::Disconnected;
}

// Counts what peers send: 'F' stands for a valid first frame, anything else
// for bytes that are none.
void count_first_frames(server_type& server, std::atomic<int>& frames, std::atomic<int>* bytes = nullptr)
{
    server.OnReceive = [&server, &frames, bytes](server_type::connection& c) {
        uint8_t b;
        while (c.read_buffered(&b, 1, false)) {
            if (b == 'F') {
                server.mark_progress(c);
                ++frames;
            }
            if (bytes)
                ++*bytes;
        }
    };
}

std::atomic<int64_t> fake_now_ms{0};
int64_t fake_clock()
{
    return fake_now_ms.load();
}

// Opens n sessions from 127.0.0.1, a second apart, each sending its first frame.
void open_sessions_with_first_frames(uint16_t port, int n, std::vector<std::unique_ptr<raw_peer>>& sessions,
                                     std::atomic<int>& connects, std::atomic<int>& frames)
{
    for (int i = 0; i < n; ++i) {
        fake_now_ms += 1000;
        const int before_connects = connects.load(), before_frames = frames.load();
        sessions.push_back(std::make_unique<raw_peer>("127.0.0.1", port));
        ASSERT_TRUE(wait_until([&] { return connects.load() == before_connects + 1; }));
        sessions.back()->send_byte('F');
        ASSERT_TRUE(wait_until([&] { return frames.load() == before_frames + 1; }));
    }
}

} // namespace

TEST(ThreadedServer, PortTextMustBeANumberInRange)
{
    struct port_case {
        const wchar_t* text;
        bool ok;
        uint32_t port;
    };
    const port_case cases[] = {
        {L"1021", true, 1021},   {L" 80\t", true, 80},
        {L"65535", true, 65535}, {L"0", false, 0},
        {L"65536", false, 0},    {L"", false, 0},
        {L"abc", false, 0},      {L"10x", false, 0},
        {L"-1", false, 0},       {L"99999999999999999999", false, 0},
    };
    for (const port_case& c : cases) {
        uint32_t port = 7;
        EXPECT_EQ(NetSock__port_from_text(c.text, port), c.ok) << c.text;
        EXPECT_EQ(port, c.ok ? c.port : 7u) << c.text;
    }
}

TEST(ThreadedServer, InvalidPortBindsNothing)
{
    server_type server;
    for (uint32_t port : {0u, 65536u, 70000u}) {
        EXPECT_FALSE(server.start(port)) << port;
        EXPECT_EQ(std::wstring(server.error_text()), L"invalid port number") << port;
        EXPECT_FALSE(server.is_listening());
    }
}

TEST(ThreadedServer, PortInUseFailsToBindAndAFreePortListens)
{
    sf::TcpListener holder;
    ASSERT_EQ(holder.listen(sf::Socket::AnyPort), sf::Socket::Done);
    server_type server;
    EXPECT_FALSE(server.start(holder.getLocalPort()));
    EXPECT_EQ(std::wstring(server.error_text()), L"failed to bind listening socket");
    EXPECT_FALSE(server.is_listening());

    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(server.is_listening());
    EXPECT_TRUE(server.error_text().empty());
    EXPECT_TRUE(connect_to(port) != nullptr);
}

TEST(ThreadedServer, ConnectionRefusedInOnConnectIsReaped)
{
    server_type server;
    std::atomic<int> disconnects{0};
    server.OnConnect = [](server_type::connection& c) { c.stop_event.Set(); };
    server.OnDisconnect = [&](server_type::connection&) { ++disconnects; };
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    auto client = connect_to(port);
    ASSERT_TRUE(client);
    EXPECT_TRUE(closed_by_server(*client));
    ASSERT_TRUE(wait_until([&] { return disconnects.load() == 1 && server.connection_count() == 0; }));
    EXPECT_EQ(server.live_count(), 0u);
}

TEST(ThreadedServer, DestroyingTheServerClosesAndDeletesLiveConnections)
{
    std::atomic<int> constructed{0}, destroyed{0}, disconnects{0};
    NetSock__hooks::instance().set([&](const void*) { ++constructed; }, [&](const void*) { ++destroyed; });
    std::vector<std::unique_ptr<sf::TcpSocket>> clients;
    {
        server_type server;
        server.OnDisconnect = [&](server_type::connection&) { ++disconnects; };
        const uint16_t port = start_somewhere(server);
        ASSERT_NE(port, 0);
        for (int i = 0; i < 3; ++i)
            clients.push_back(connect_to(port));
        ASSERT_TRUE(wait_until([&] { return server.live_count() == 3; }));
    }
    EXPECT_EQ(disconnects.load(), 3);
    EXPECT_EQ(constructed.load(), 3);
    EXPECT_EQ(destroyed.load(), 3);
    for (auto& c : clients)
        EXPECT_TRUE(closed_by_server(*c));
    NetSock__hooks::instance().set(nullptr, nullptr);
}

// An owner that stops its listener frees what its OnDisconnect uses as soon
// as stop returns (the server's log goes through the listener): a disconnect
// path still running then would use freed memory.
TEST(ThreadedServer, StopReturnsOnlyOnceEveryDisconnectPathHasFinished)
{
    std::atomic<int> started{0}, finished{0};
    server_type server;
    server.OnDisconnect = [&](server_type::connection&) {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ++finished;
    };
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<sf::TcpSocket>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(connect_to(port));
    ASSERT_TRUE(wait_until([&] { return server.live_count() == 4; }));
    server.stop();
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(finished.load(), 4) << "stop returned while a disconnect path was still running";
}

TEST(ThreadedServer, RefusalLinesOncePerAddressAndKindPerMinute)
{
    fake_now_ms = 1000000;
    NetSock__refusal_log_limiter limiter(fake_clock);
    struct step {
        const wchar_t* address;
        const wchar_t* kind;
        int64_t advance_ms;
        const wchar_t* expected; // empty: held back
    };
    const step steps[] = {
        {L"10.0.0.1", L"blocked", 0, L"line"},
        {L"10.0.0.1", L"blocked", 1000, L""},
        {L"10.0.0.1", L"blocked", 1000, L""},
        {L"10.0.0.1", L"timeout", 0, L"line"}, // another kind has its own allowance
        {L"10.0.0.2", L"blocked", 0, L"line"}, // so has another address
        {L"10.0.0.1", L"blocked", 58000, L"line (and 2 more in the last minute)"},
        {L"10.0.0.1", L"blocked", 60000, L"line"},
    };
    for (const step& st : steps) {
        fake_now_ms += st.advance_ms;
        EXPECT_EQ(std::wstring(limiter.gate(st.address, st.kind, L"line")), st.expected)
            << st.address << " " << st.kind;
    }
    // A flood from more addresses than it remembers shares one allowance.
    size_t logged = 0;
    for (int i = 0; i < 5000; ++i)
        logged += !limiter
                       .gate(L"10.1." + std::to_wstring(i / 256) + L"." + std::to_wstring(i % 256),
                             L"blocked", L"line")
                       .empty();
    EXPECT_LE(limiter.remembered(), NetSock__refusal_log_limiter::memory + 1);
    EXPECT_LE(logged, NetSock__refusal_log_limiter::memory + 1);
}

namespace
{

struct line_log {
    std::mutex lock;
    std::vector<std::wstring> lines;
    std::function<void(const CStdStr<wchar_t>&)> sink()
    {
        return [this](const CStdStr<wchar_t>& l) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(l);
        };
    }
    size_t count(const std::wstring& text)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const auto& l : lines)
            n += l.find(text) != std::wstring::npos;
        return n;
    }
};

} // namespace

TEST(ThreadedServer, FirewallDecidesFirstAndARefusedPeerHoldsNothing)
{
    std::atomic<int> constructed{0};
    NetSock__hooks::instance().set([&](const void*) { ++constructed; }, nullptr);
    server_type server;
    server.cap.unauthenticated_per_address = 1;
    std::atomic<int> connects{0};
    server.OnConnect = [&](server_type::connection&) { ++connects; };
    server.OnAdmit = [](const std::wstring& address, uint16_t) { return address != L"127.0.0.2"; };
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    raw_peer good("127.0.0.1", port);
    ASSERT_TRUE(wait_until([&] { return server.live_count() == 1; }));
    std::vector<std::unique_ptr<raw_peer>> blocked;
    for (int i = 0; i < 20; ++i) {
        blocked.push_back(std::make_unique<raw_peer>("127.0.0.2", port));
        EXPECT_TRUE(blocked.back()->closed_within(3000));
    }
    EXPECT_FALSE(good.closed_within(200)) << "blocked peers displace nobody";
    EXPECT_EQ(constructed.load(), 1);
    EXPECT_EQ(connects.load(), 1);
    EXPECT_EQ(server.connection_count(), 1u);
    NetSock__hooks::instance().set(nullptr, nullptr);
}

// Past a cap one unauthenticated peer gives way to the newcomer: of the
// newcomer's address when that address is full; when the caps in all are
// full, of the address that holds the most, as long as it holds two more than
// the newcomer's (or the newcomer's holds none), else of its own. One that has
// sent no valid first frame goes before one that has (bytes alone count for
// nothing), then the oldest.
TEST(ThreadedServer, NewPeerDisplacesAnUnauthenticatedOne)
{
    struct cap_case {
        const char* name;
        uint32_t per_address, total;
        std::vector<const char*> from; // the last one is the newcomer
        int progressed;                // the peer whose first frame was valid, or -1
        int displaced;                 // the peer closed for the newcomer, or -1
    };
    const cap_case cases[] = {
        {"per address", 2, 10, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, -1, 0},
        {"per address, other address untouched", 2, 10, {"127.0.0.2", "127.0.0.1", "127.0.0.1"}, -1, -1},
        {"in all, for an address that holds none", 10, 2, {"127.0.0.2", "127.0.0.3", "127.0.0.1"}, -1, 0},
        {"in all, from the address that holds the most",
         10,
         3,
         {"127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.1"},
         -1,
         1},
        {"in all, its own when no other holds two more",
         10,
         3,
         {"127.0.0.2", "127.0.0.2", "127.0.0.1", "127.0.0.1"},
         -1,
         2},
        {"one without a valid first frame first", 2, 10, {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, 0, 1},
    };
    for (const cap_case& cc : cases) {
        SCOPED_TRACE(cc.name);
        fake_now_ms = 1000000;
        server_type server(true, fake_clock);
        server.cap.unauthenticated_per_address = cc.per_address;
        server.cap.unauthenticated_total = cc.total;
        line_log log;
        server.OnRefused = log.sink();
        std::atomic<int> frames{0}, spoke{0};
        count_first_frames(server, frames, &spoke);
        const uint16_t port = start_somewhere(server);
        ASSERT_NE(port, 0);
        const size_t n = cc.from.size();
        std::vector<std::unique_ptr<raw_peer>> peers;
        for (size_t i = 0; i < n; ++i) {
            fake_now_ms += 1000;
            peers.push_back(std::make_unique<raw_peer>(cc.from[i], port));
            ASSERT_GE(peers.back()->fd, 0);
            if (i + 1 < n) {
                peers.back()->send_byte(int(i) == cc.progressed ? 'F' : 'x');
                ASSERT_TRUE(wait_until([&] { return spoke.load() == int(i + 1); }));
            }
            const size_t live = i + 1 < n || cc.displaced < 0 ? i + 1 : n - 1;
            ASSERT_TRUE(
                wait_until([&] { return server.live_count() == live && server.connection_count() == live; }));
        }
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(peers[i]->closed_within(int(i) == cc.displaced ? 3000 : 100), int(i) == cc.displaced)
                << i;
        EXPECT_EQ(log.count(L"Unauthenticated connection displaced by a newer one"),
                  cc.displaced < 0 ? 0u : 1u);
    }
}

// A session whose first frame was valid may be a client that keeps to the
// protocol's timing (silent for seconds after the key switch), and nothing
// tells it from a replay of its frame: within the proof window it never gives
// way to a newcomer of its own address, which waits; past the window it does.
// An address that holds fewer takes a slot from it even within the window.
TEST(ThreadedServer, ASessionInItsProofWindowGivesWayOnlyToAnAddressThatHoldsFewer)
{
    fake_now_ms = 1000000;
    server_type server(true, fake_clock);
    server.cap.unauthenticated_per_address = 3;
    server.cap.unauthenticated_total = 3;
    server.cap.handshake_deadline_ms = 60000; // the clock jumps by a proof window
    server.cap.unproven_churn_per_address = 0;
    std::atomic<int> connects{0}, frames{0};
    server.OnConnect = [&](server_type::connection&) { ++connects; };
    count_first_frames(server, frames);
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<raw_peer>> sessions; // A, B, C
    ASSERT_NO_FATAL_FAILURE(open_sessions_with_first_frames(port, 3, sessions, connects, frames));
    fake_now_ms += 1000;
    raw_peer neighbour("127.0.0.1", port);
    EXPECT_FALSE(neighbour.closed_within(300));
    EXPECT_EQ(connects.load(), 3) << "it waits";
    for (auto& s : sessions)
        EXPECT_FALSE(s->closed_within(50));

    raw_peer stranger("127.0.0.2", port);
    EXPECT_TRUE(sessions[0]->closed_within(3000)) << "the oldest of the address that holds the most";
    ASSERT_TRUE(wait_until([&] { return connects.load() == 4; })) << "the stranger is in";
    EXPECT_FALSE(sessions[1]->closed_within(50));

    fake_now_ms += server.cap.proof_window_ms;
    EXPECT_TRUE(sessions[1]->closed_within(3000)) << "past its window it gives way";
    ASSERT_TRUE(wait_until([&] { return connects.load() == 5; })) << "the neighbour is in";
    EXPECT_FALSE(sessions[2]->closed_within(50));
    EXPECT_FALSE(stranger.closed_within(50));
    EXPECT_FALSE(neighbour.closed_within(50));
}

// Past the cap of an address whose sessions are all within their proof
// window, the newest few of them give way to its newcomers (so that a client
// that proves itself at once still gets in past a flood larger than the cap);
// the older ones stay.
TEST(ThreadedServer, PastTheCapTheNewestSessionsInTheirWindowGiveWayToTheirAddress)
{
    fake_now_ms = 1000000;
    server_type server(true, fake_clock);
    server.cap.unauthenticated_per_address = 3;
    server.cap.unproven_churn_per_address = 1;
    std::atomic<int> connects{0}, frames{0};
    server.OnConnect = [&](server_type::connection&) { ++connects; };
    count_first_frames(server, frames);
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<raw_peer>> sessions;
    ASSERT_NO_FATAL_FAILURE(open_sessions_with_first_frames(port, 3, sessions, connects, frames));
    fake_now_ms += 1000;
    raw_peer newcomer("127.0.0.1", port);
    EXPECT_TRUE(sessions[2]->closed_within(3000)) << "the newest";
    ASSERT_TRUE(wait_until([&] { return connects.load() == 4; }));
    EXPECT_FALSE(sessions[0]->closed_within(50));
    EXPECT_FALSE(sessions[1]->closed_within(50));
    EXPECT_FALSE(newcomer.closed_within(50));
}

// A displaced peer's slot goes to the newcomer only once the peer's threads
// have ended: while its disconnect path is held up, the newcomer waits.
TEST(ThreadedServer, ADisplacedPeersSlotGoesOnlyOnceItsThreadsHaveEnded)
{
    fake_now_ms = 1000000;
    server_type server(true, fake_clock);
    server.cap.unauthenticated_per_address = 1;
    std::atomic<int> connects{0};
    std::atomic<bool> let_go{false};
    server.OnConnect = [&](server_type::connection&) { ++connects; };
    server.OnDisconnect = [&](server_type::connection&) {
        while (!let_go)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    raw_peer first("127.0.0.1", port);
    ASSERT_TRUE(wait_until([&] { return connects.load() == 1; }));
    fake_now_ms += 1000;
    raw_peer second("127.0.0.1", port);
    EXPECT_TRUE(first.closed_within(3000));
    EXPECT_FALSE(second.closed_within(300));
    EXPECT_EQ(connects.load(), 1) << "admitted while the one it displaced still ends";
    EXPECT_EQ(server.connection_count(), 1u);
    let_go = true;
    EXPECT_TRUE(wait_until([&] { return connects.load() == 2; }));
    EXPECT_EQ(server.connection_count(), 1u);
}

// A newly admitted peer keeps its slot for the grace: a newcomer that could
// only take over such slots waits (no thread, no slot) and is admitted in its
// turn once the grace is over. Past the waiting room's bound the oldest
// waiting peer gives way; a waiting peer is held to the handshake deadline.
TEST(ThreadedServer, NewcomersWaitOutTheGraceOfTheSlotsTheyWouldTake)
{
    fake_now_ms = 1000000;
    server_type server(true, fake_clock);
    server.cap.unauthenticated_per_address = 2;
    server.cap.waiting_per_address = 2;
    server.cap.handshake_deadline_ms = 2000;
    line_log log;
    server.OnRefused = log.sink();
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<raw_peer>> peers; // A, B admitted; C, D, E wait
    for (int i = 0; i < 5; ++i) {
        peers.push_back(std::make_unique<raw_peer>("127.0.0.1", port));
        ASSERT_GE(peers.back()->fd, 0);
        if (i < 2) {
            ASSERT_TRUE(wait_until([&] { return server.live_count() == size_t(i + 1); }));
        }
    }
    EXPECT_TRUE(peers[2]->closed_within(3000)) << "the oldest waiting one gave way to E";
    EXPECT_TRUE(
        wait_until([&] { return log.count(L"Unauthenticated connection displaced by a newer one") == 1; }));
    EXPECT_FALSE(peers[0]->closed_within(100)) << "in its grace";
    EXPECT_EQ(server.live_count(), 2u);

    fake_now_ms += server.cap.grace_ms;
    EXPECT_TRUE(peers[0]->closed_within(3000));
    EXPECT_TRUE(peers[1]->closed_within(3000));
    ASSERT_TRUE(wait_until([&] { return server.live_count() == 2 && server.connection_count() == 2; }));
    EXPECT_FALSE(peers[3]->closed_within(100)) << "D and E hold the slots now";
    EXPECT_FALSE(peers[4]->closed_within(100));

    peers.push_back(std::make_unique<raw_peer>("127.0.0.1", port));
    EXPECT_FALSE(peers[5]->closed_within(200)) << "F waits";
    fake_now_ms += server.cap.handshake_deadline_ms;
    EXPECT_TRUE(peers[5]->closed_within(3000)) << "a waiting peer has the same deadline";
    ASSERT_TRUE(wait_until([&] { return server.connection_count() == 0; }));
}

// Authenticated clients move to caps of their own: they are never displaced
// and free their unauthenticated slot; past their own cap a client is refused.
TEST(ThreadedServer, AuthenticatedClientsLeaveTheUnauthenticatedCaps)
{
    fake_now_ms = 1000000;
    server_type server(true, fake_clock);
    server.cap.unauthenticated_per_address = 1;
    server.cap.authenticated_per_address = 2;
    line_log log;
    server.OnRefused = log.sink();
    // A byte stands for a completed handshake.
    server.OnReceive = [&server](server_type::connection& c) {
        uint8_t b;
        while (c.read_buffered(&b, 1, false))
            if (!server.mark_authenticated(c))
                c.close();
    };
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<raw_peer>> peers;
    for (int i = 0; i < 3; ++i) {
        fake_now_ms += 1000;
        peers.push_back(std::make_unique<raw_peer>("127.0.0.1", port));
        ASSERT_TRUE(wait_until([&] { return server.unauthenticated_count(L"127.0.0.1") == 1; }));
        peers.back()->send_byte('A');
        ASSERT_TRUE(wait_until([&] { return server.unauthenticated_count(L"127.0.0.1") == 0 || i == 2; }));
    }
    EXPECT_FALSE(peers[0]->closed_within(100));
    EXPECT_FALSE(peers[1]->closed_within(100));
    EXPECT_TRUE(peers[2]->closed_within(3000)) << "past the authenticated cap";
    EXPECT_EQ(log.count(L"Connection refused: too many connections"), 1u);
    ASSERT_TRUE(wait_until([&] { return server.connection_count() == 2; })) << "its slot went with it";
}

// Nothing but the handshake ends the deadline: a silent peer and one that
// trickles bytes are both closed at it, and their slots go as their threads end.
TEST(ThreadedServer, HandshakeDeadlineClosesSilentAndTricklingPeers)
{
    server_type server;
    server.cap.handshake_deadline_ms = 400;
    line_log log;
    server.OnRefused = log.sink();
    server.OnReceive = [&server](server_type::connection& c) {
        uint8_t b;
        while (c.read_buffered(&b, 1, false))
            if (b == 'A')
                server.mark_authenticated(c);
    };
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    raw_peer silent("127.0.0.1", port), trickler("127.0.0.1", port), client("127.0.0.1", port);
    client.send_byte('A');
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling && trickler.send_byte('.'))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    EXPECT_TRUE(silent.closed_within(5000));
    EXPECT_TRUE(trickler.closed_within(5000));
    const auto took = std::chrono::steady_clock::now() - t0;
    trickling = false;
    trickle.join();
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // Each slot goes as its connection's threads end.
    EXPECT_TRUE(wait_until([&] { return server.connection_count() == 1u; }));
    EXPECT_FALSE(client.closed_within(600)) << "an authenticated client has no deadline";
    EXPECT_EQ(log.count(L"handshake timeout"), 1u) << "the second line about this address is held back";
}

TEST(ThreadedServer, ListenerRebindsWhileConnectionsLingerButNeverShares)
{
    server_type server;
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    auto client = connect_to(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(wait_until([&] { return server.live_count() == 1; }));
    // The server closes first, so its side of the connection lingers in TIME_WAIT.
    server.stop();
    EXPECT_TRUE(closed_by_server(*client));
    EXPECT_TRUE(server.start(port)) << std::wstring(server.error_text());
    EXPECT_TRUE(connect_to(port) != nullptr);

    server_type second;
    EXPECT_FALSE(second.start(port)) << "a port another listener holds stays its own";
    EXPECT_EQ(std::wstring(second.error_text()), L"failed to bind listening socket");
}

TEST(ThreadedServer, BindIsRetriedUntilThePortFrees)
{
    auto holder = std::make_unique<sf::TcpListener>();
    ASSERT_EQ(holder->listen(sf::Socket::AnyPort), sf::Socket::Done);
    const uint16_t port = holder->getLocalPort();
    server_type server;
    server.bind_retry_ms = 10000;
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        holder->close();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.start(port));
    release.join();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_TRUE(connect_to(port) != nullptr);
}
