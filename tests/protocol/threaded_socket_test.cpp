#include "protocol/net_frame.h"
#include "protocol/threaded_socket.h"
#include "socket_test_util.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

using socket_test::loopback_pair;
using socket_test::wait_until;

namespace
{

// What a connection's threads report, kept outside the connection so it can
// be read after the connection is gone.
struct observed {
    std::atomic<int> disconnects{0};
    std::atomic<int> receives{0};
    std::mutex lock;
    std::vector<byte_vector> payloads;
    std::vector<NetSock__frame_result> results;
};

struct test_state {
    Network_Packet in;
};

using connection = TCP_ThreadedSocket<test_state>;

byte_vector bytes_of(const std::string& s)
{
    return byte_vector(s.begin(), s.end());
}
const byte_vector key_a = bytes_of("keyA0123456789ab");
const byte_vector key_b = bytes_of("keyB0123456789ab");
const byte_vector iv = bytes_of("iv0123456789abcd");

// Takes every complete frame off the ring on the receive thread, as the server does.
connection::callback frame_taker(observed& seen, const byte_vector& key)
{
    return [&seen, key](connection& c) {
        for (;;) {
            const NetSock__frame_result r = NetSock__receive_frame(c.state->in, c, key, iv);
            if (r == NetSock__frame_result::incomplete)
                return;
            std::lock_guard<std::mutex> guard(seen.lock);
            seen.results.push_back(r);
            if (r == NetSock__frame_result::corrupt || r == NetSock__frame_result::oversized) {
                c.stop_event.Set();
                return;
            }
            seen.payloads.push_back(c.state->in.payload);
        }
    };
}

connection::callback counting_disconnect(observed& seen)
{
    return [&seen](connection&) { ++seen.disconnects; };
}

std::unique_ptr<connection> make(std::unique_ptr<sf::TcpSocket> s, observed& seen,
                                 connection::callback on_receive, connection::live_set* live = nullptr,
                                 connection::ended_list* ended = nullptr,
                                 NetSock__ring_limits limits = NetSock__ring_limits__client,
                                 connection::callback on_connect = nullptr)
{
    return std::make_unique<connection>(s.release(), std::move(on_receive), nullptr, std::move(on_connect),
                                        counting_disconnect(seen), live, ended, limits);
}

// A handled SIGUSR1 to every thread but this one, again and again, while they wait.
void signal_the_other_threads()
{
    for (int round = 0; round < 40; ++round) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const pid_t tid = pid_t(std::stol(task.path().filename().string()));
            if (tid != pid_t(syscall(SYS_gettid)))
                syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

TEST(ThreadedSocket, PeerCloseRunsDisconnectOnceAndJoinsOwnerLists)
{
    auto [mine, peer] = loopback_pair();
    ASSERT_TRUE(mine && peer);
    observed seen;
    connection::live_set live;
    connection::ended_list ended;
    CriticalSection_EntryWrapper hold(live.lock);
    auto c = make(std::move(mine), seen, nullptr, &live, &ended);
    live.set[c.get()] = true;
    hold.Unlock();
    EXPECT_EQ(c->peer_address, L"127.0.0.1");
    EXPECT_EQ(c->peer_port, peer->getLocalPort());

    peer->disconnect();
    ASSERT_TRUE(wait_until([&] { return seen.disconnects.load() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.disconnects.load(), 1);
    EXPECT_TRUE(live.set.empty());
    ASSERT_EQ(ended.list.size(), 1u);
    EXPECT_EQ(ended.list[0], c.get());
}

TEST(ThreadedSocket, ReceiveRingOverflowClosesTheConnection)
{
    auto [mine, peer] = loopback_pair();
    ASSERT_TRUE(mine && peer);
    observed seen;
    // Nobody takes bytes off the ring, so it fills.
    auto c = make(
        std::move(mine), seen, [&](connection&) { ++seen.receives; }, nullptr, nullptr,
        NetSock__ring_limits{NetSock__ring_limit__default, 10000});
    const std::vector<uint8_t> chunk(6000, 0x5a);
    size_t sent = 0;
    peer->send(chunk.data(), chunk.size(), sent);
    ASSERT_TRUE(wait_until([&] { return c->receive_buffered_size() == 6000; }));
    peer->send(chunk.data(), chunk.size(), sent);
    ASSERT_TRUE(wait_until([&] { return seen.disconnects.load() == 1; }));
    // The chunk that did not fit was dropped whole, never kept in part.
    EXPECT_EQ(c->receive_buffered_size(), 6000u);
}

TEST(ThreadedSocket, SendRingRefusesWhatDoesNotFitAndCloses)
{
    auto [mine, peer] = loopback_pair();
    ASSERT_TRUE(mine && peer);
    observed seen;
    auto c = make(std::move(mine), seen, nullptr, nullptr, nullptr, NetSock__ring_limits{1000, 1000});
    c->stop_event.Set(); // keep the send thread from draining while the ring is checked
    EXPECT_FALSE(c->queue_bytes(byte_vector(1001, 1)));
    EXPECT_EQ(c->send_queued_size(), 0u);
    EXPECT_TRUE(c->is_stopping());
}

// Connections that share an account count what waits in their send rings
// together: bytes leave it as they go out, and what never went out leaves it
// with its connection.
TEST(ThreadedSocket, SharedAccountCountsQueuedBytesUntilSentOrGone)
{
    std::atomic<size_t> account{0};
    const auto counted = [&account](connection& c) { c.count_sends_in(&account); };
    auto [a, a_peer] = loopback_pair();
    auto [b, b_peer] = loopback_pair();
    ASSERT_TRUE(a && a_peer && b && b_peer);
    observed seen;
    auto reading = make(std::move(a), seen, nullptr, nullptr, nullptr, NetSock__ring_limits__server, counted);
    auto stuck = make(std::move(b), seen, nullptr, nullptr, nullptr, NetSock__ring_limits__server, counted);
    // Its peer never reads: most of 8 MiB stays queued.
    ASSERT_TRUE(stuck->queue_bytes(byte_vector(8u << 20, 2)));
    ASSERT_TRUE(reading->queue_bytes(byte_vector(100000, 1)));
    EXPECT_GE(account.load(), 100000u);
    std::vector<uint8_t> sink(65536);
    size_t got = 0, total = 0;
    while (total < 100000 && a_peer->receive(sink.data(), sink.size(), got) == sf::Socket::Done)
        total += got;
    ASSERT_TRUE(wait_until([&] { return reading->send_queued_size() == 0; }));
    EXPECT_EQ(account.load(), stuck->send_queued_size());
    EXPECT_GT(account.load(), 4u << 20);
    // A peer that takes nothing is slow; one that read everything is not.
    ASSERT_TRUE(wait_until([&] { return stuck->send_slow_ms() >= 200; }));
    EXPECT_EQ(reading->send_slow_ms(), 0u);
    // Closed, it leaves the account at once (not when it is deleted) and
    // takes nothing more.
    stuck->close();
    EXPECT_EQ(account.load(), 0u);
    EXPECT_FALSE(stuck->queue_bytes(byte_vector(10, 3)));
    EXPECT_EQ(account.load(), 0u);
    stuck.reset();
    EXPECT_EQ(account.load(), 0u);
}

// What a peer took is what it acknowledged: one that stops reading stalls its
// queue even while the kernel takes every byte into its own buffer (the ring
// empties), and bytes queued behind them (answers to its requests) do not
// restart the clock; one that reads never stalls.
TEST(ThreadedSocket, SendStallCountsWhatThePeerTookNotWhatTheKernelTook)
{
    auto [a, a_peer] = loopback_pair();
    auto [b, b_peer] = loopback_pair();
    ASSERT_TRUE(a && a_peer && b && b_peer);
    struct handle_of : sf::TcpSocket {
        static int of(const sf::TcpSocket& s) { return int((s.*(&handle_of::getHandle))()); }
    };
    // Room in the kernel for all that is queued; next to none at the peer.
    const int large = 4 << 20, small = 4096;
    ASSERT_EQ(setsockopt(handle_of::of(*b), SOL_SOCKET, SO_SNDBUF, &large, sizeof(large)), 0);
    ASSERT_EQ(setsockopt(handle_of::of(*b_peer), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    observed seen;
    auto reading = make(std::move(a), seen, nullptr, nullptr, nullptr, NetSock__ring_limits__server);
    auto stuck = make(std::move(b), seen, nullptr, nullptr, nullptr, NetSock__ring_limits__server);
    EXPECT_EQ(stuck->send_stalled_ms(), 0u) << "nothing waits";
    ASSERT_TRUE(stuck->queue_bytes(byte_vector(256u << 10, 2)));
    ASSERT_TRUE(wait_until([&] { return stuck->send_queued_size() == 0; })) << "the kernel took it all";
    ASSERT_TRUE(reading->queue_bytes(byte_vector(256u << 10, 1)));
    std::vector<uint8_t> sink(65536);
    size_t got = 0, total = 0;
    while (total < (256u << 10) && a_peer->receive(sink.data(), sink.size(), got) == sf::Socket::Done)
        total += got;
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(stuck->queue_bytes(byte_vector(100, 3)));
        stuck->send_stalled_ms();
    }
    EXPECT_GE(stuck->send_stalled_ms(), 300u);
    EXPECT_TRUE(wait_until([&] { return reading->send_stalled_ms() == 0; }));
}

TEST(ThreadedSocket, DestroyingARunningConnectionJoinsBothThreads)
{
    std::atomic<int> constructed{0}, destroyed{0};
    NetSock__hooks::instance().set([&](const void*) { ++constructed; }, [&](const void*) { ++destroyed; });
    auto [mine, peer] = loopback_pair();
    ASSERT_TRUE(mine && peer);
    observed seen;
    std::atomic<int> periodic{0};
    auto c = std::make_unique<connection>(
        mine.release(), nullptr, [&](connection&) { ++periodic; }, nullptr, counting_disconnect(seen),
        nullptr, nullptr);
    const uint8_t byte = 1;
    peer->send(&byte, 1);
    ASSERT_TRUE(wait_until([&] { return periodic.load() > 0; }));
    c.reset();
    // The disconnect path ran before the destructor returned; nothing runs afterwards.
    EXPECT_EQ(seen.disconnects.load(), 1);
    const int after = periodic.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(periodic.load(), after);
    EXPECT_EQ(constructed.load(), 1);
    EXPECT_EQ(destroyed.load(), 1);
    NetSock__hooks::instance().set(nullptr, nullptr);
}

TEST(ThreadedSocket, StoppedInOnConnectStillDisconnectsOnce)
{
    auto [mine, peer] = loopback_pair();
    ASSERT_TRUE(mine && peer);
    observed seen;
    auto c = make(std::move(mine), seen, nullptr, nullptr, nullptr, NetSock__ring_limits__client,
                  [](connection& self) { self.stop_event.Set(); });
    ASSERT_TRUE(wait_until([&] { return seen.disconnects.load() == 1; }));
    // The peer sees the connection closed, with nothing sent.
    uint8_t b;
    size_t got = 0;
    EXPECT_NE(peer->receive(&b, 1, got), sf::Socket::Done);
    EXPECT_EQ(got, 0u);
}

TEST(ThreadedSocket, FramesRoundTripBetweenTwoConnectionsFromTwoSenders)
{
    auto [a_sock, b_sock] = loopback_pair();
    ASSERT_TRUE(a_sock && b_sock);
    observed seen_a, seen_b;
    auto a = make(std::move(a_sock), seen_a, nullptr);
    auto b = make(std::move(b_sock), seen_b, frame_taker(seen_b, key_a));

    // Two threads queue at once: every frame must arrive whole.
    constexpr int per_thread = 40;
    auto sender = [&](uint8_t tag) {
        Network_Packet p;
        for (int i = 0; i < per_thread; ++i) {
            p.reset();
            p.write(tag, uint32_t(i), std::wstring(size_t(i) * 50, L'\u00e9'));
            EXPECT_EQ(NetSock__send(p, *a, key_a, iv), 0);
        }
    };
    std::thread t1(sender, 1), t2(sender, 2);
    t1.join();
    t2.join();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(seen_b.lock);
        return seen_b.results.size() >= 2 * per_thread;
    }));
    std::lock_guard<std::mutex> g(seen_b.lock);
    ASSERT_EQ(seen_b.payloads.size(), size_t(2 * per_thread));
    int next[3] = {0, 0, 0};
    for (const byte_vector& payload : seen_b.payloads) {
        Network_Packet p;
        p.payload = payload;
        uint8_t tag = 0;
        uint32_t index = 0;
        std::wstring text;
        ASSERT_TRUE(p.read(tag) && p.read(index) && p.read(text));
        ASSERT_TRUE(tag == 1 || tag == 2);
        EXPECT_EQ(index, uint32_t(next[tag]++));
        EXPECT_EQ(text, std::wstring(size_t(index) * 50, L'\u00e9'));
    }
    EXPECT_EQ(seen_b.disconnects.load(), 0);
}

// A signal handled on a connection's threads (a program that starts children
// hears each one end) interrupts their waits: the connection stays, and what
// is sent afterwards still arrives.
TEST(ThreadedSocket, SignalsHandledOnItsThreadsLeaveTheConnectionOpen)
{
    auto [a_sock, b_sock] = loopback_pair();
    ASSERT_TRUE(a_sock && b_sock);
    observed seen_a, seen_b;
    auto a = make(std::move(a_sock), seen_a, nullptr);
    auto b = make(std::move(b_sock), seen_b, frame_taker(seen_b, key_a));
    struct sigaction handler {}, before {};
    handler.sa_handler = [](int) {};
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &before), 0);
    signal_the_other_threads();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Network_Packet p;
    p.write(uint8_t(7), std::wstring(L"after"));
    EXPECT_EQ(NetSock__send(p, *a, key_a, iv), 0);
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(seen_b.lock);
        return !seen_b.payloads.empty();
    }));
    EXPECT_EQ(seen_a.disconnects.load(), 0);
    EXPECT_EQ(seen_b.disconnects.load(), 0);
    a.reset();
    b.reset();
    sigaction(SIGUSR1, &before, nullptr);
}

// A send that waits for a slow reader and is cut short by a handled signal has
// not failed: the rest goes out once the reader reads.
TEST(ThreadedSocket, SignalsHandledWhileASendWaitsLeaveTheConnectionOpen)
{
    auto [a_sock, peer] = loopback_pair();
    ASSERT_TRUE(a_sock && peer);
    struct handle_of : sf::TcpSocket {
        static int of(const sf::TcpSocket& s) { return int((s.*(&handle_of::getHandle))()); }
    };
    // Little room in the kernel either side, so the sender soon waits in send().
    const int small = 4096;
    ASSERT_EQ(setsockopt(handle_of::of(*a_sock), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(setsockopt(handle_of::of(*peer), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    observed seen;
    auto a = make(std::move(a_sock), seen, nullptr, nullptr, nullptr, NetSock__ring_limits__server);
    const size_t total = 256u << 10;
    ASSERT_TRUE(a->queue_bytes(byte_vector(total, 5)));
    struct sigaction handler {}, before {};
    handler.sa_handler = [](int) {};
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &before), 0);
    signal_the_other_threads();
    // A window this small crawls on loopback: room again to read the rest.
    const int large = 1 << 20;
    ASSERT_EQ(setsockopt(handle_of::of(*peer), SOL_SOCKET, SO_RCVBUF, &large, sizeof(large)), 0);
    std::vector<uint8_t> sink(65536);
    size_t got = 0, received = 0;
    while (received < total && peer->receive(sink.data(), sink.size(), got) == sf::Socket::Done)
        received += got;
    EXPECT_EQ(received, total) << "every queued byte arrives";
    EXPECT_EQ(seen.disconnects.load(), 0);
    a.reset();
    sigaction(SIGUSR1, &before, nullptr);
}

// A peer speaking with another key, sending an empty frame, or one that is or
// inflates to more than the ring can hold, is cut off.
TEST(ThreadedSocket, WrongKeyZeroLengthAndOversizedFramesAreRefused)
{
    struct raw_case {
        const char* name;
        byte_vector bytes;
        NetSock__frame_result result;
    };
    Network_Packet p;
    p.write(uint8_t(2), std::wstring(L"hello"));
    // A few kilobytes on the wire that inflate to one byte more than the ring.
    const byte_vector bomb(NetSock__ring_limits__server.receive + 1, 0);
    const raw_case cases[] = {
        {"wrong key", NetSock__encode_frame(p.payload, key_b, iv), NetSock__frame_result::corrupt},
        {"zero length", byte_vector(4, 0), NetSock__frame_result::corrupt},
        {"longer than the ring", byte_vector{0x00, 0x00, 0x40, 0x00}, NetSock__frame_result::oversized},
        {"inflates past the ring", NetSock__encode_frame(bomb, key_a, iv), NetSock__frame_result::oversized},
    };
    for (const raw_case& rc : cases) {
        SCOPED_TRACE(rc.name);
        auto [mine, peer] = loopback_pair();
        ASSERT_TRUE(mine && peer);
        observed seen;
        auto c = make(std::move(mine), seen, frame_taker(seen, key_a), nullptr, nullptr,
                      NetSock__ring_limits__server);
        ASSERT_FALSE(rc.bytes.empty());
        peer->send(rc.bytes.data(), rc.bytes.size());
        ASSERT_TRUE(wait_until([&] { return seen.disconnects.load() == 1; }));
        std::lock_guard<std::mutex> g(seen.lock);
        ASSERT_EQ(seen.results.size(), 1u);
        EXPECT_EQ(seen.results[0], rc.result);
        EXPECT_TRUE(seen.payloads.empty());
        // What the decoder allocated for the bomb stays bounded by the ring.
        EXPECT_LE(c->state->in.payload.capacity(), 2 * NetSock__ring_limits__server.receive);
    }
}

TEST(ThreadedSocket, EncoderFailureReleasesTheSendLock)
{
    auto [mine, peer] = loopback_pair();
    ASSERT_TRUE(mine && peer);
    observed seen;
    auto c = make(std::move(mine), seen, nullptr);
    Network_Packet p;
    p.write(uint8_t(0));
    EXPECT_EQ(NetSock__send(p, *c, byte_vector(), iv), -2); // an empty key cannot encrypt
    bool taken = false;
    std::thread other([&] {
        taken = c->send_lock.TryLock();
        if (taken)
            c->send_lock.Unlock();
    });
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(c->is_stopping());
    // Nothing at all for an empty payload or a stopping connection.
    p.reset();
    EXPECT_EQ(NetSock__send(p, *c, key_a, iv), 0);
    c->stop_event.Set();
    p.write(uint8_t(0));
    EXPECT_EQ(NetSock__send(p, *c, key_a, iv), 0);
    EXPECT_EQ(c->send_queued_size(), 0u);
}

namespace
{
NetSock__shared shared_of(const byte_vector& payload)
{
    Network_Packet p;
    p.payload = payload;
    EXPECT_TRUE(NetSock__compress(p));
    return NetSock__share(p);
}
byte_vector message(uint8_t tag, size_t size)
{
    byte_vector m(size, uint8_t(tag * 7));
    m[0] = tag;
    for (size_t i = 1; i < size; i += 97)
        m[i] = uint8_t(i * tag);
    return m;
}
} // namespace

// The handshake answer goes under the first key, everything after it under
// the session key; the connection's own frames, shared messages queued for it
// alone and the stream's messages arrive in the order they were queued, each
// frame as NetSock__send would have made it.
TEST(ThreadedSocket, OwnFramesSharedMessagesAndTheStreamGoOutInOrder)
{
    auto [a_sock, b_sock] = loopback_pair();
    ASSERT_TRUE(a_sock && b_sock);
    observed seen_a, seen_b;
    auto a = make(std::move(a_sock), seen_a, nullptr, nullptr, nullptr, NetSock__ring_limits__server);
    // The reader switches keys after the first frame, as a client does.
    std::atomic<int> frames{0};
    auto b = make(std::move(b_sock), seen_b, [&seen_b, &frames](connection& c) {
        for (;;) {
            const byte_vector& k = frames.load() == 0 ? key_a : key_b;
            const NetSock__frame_result r = NetSock__receive_frame(c.state->in, c, k, iv);
            if (r == NetSock__frame_result::incomplete)
                return;
            std::lock_guard<std::mutex> guard(seen_b.lock);
            seen_b.results.push_back(r);
            if (r != NetSock__frame_result::ready) {
                c.stop_event.Set();
                return;
            }
            seen_b.payloads.push_back(c.state->in.payload);
            ++frames;
        }
    });
    NetSock__stream stream;
    stream.append(shared_of(message(5, 40000))); // before its place: never sent to it
    const NetSock__stream_place place = stream.end();
    stream.append(shared_of(message(6, 70000)));
    stream.append(shared_of(message(7, 10)));

    Network_Packet p;
    p.payload = message(1, 100); // the handshake answer, under the first key
    EXPECT_EQ(NetSock__send(p, *a, key_a, iv), 0);
    EXPECT_FALSE(a->queue_shared(shared_of(message(9, 10)))) << "no shared message before the key is set";
    a->set_shared_key(key_b, iv);
    a->set_shared_key(key_a, iv); // once set it stays
    EXPECT_TRUE(a->queue_shared(shared_of(message(2, 33000))));
    EXPECT_TRUE(a->queue_shared(shared_of(message(3, 17))));
    a->join_stream(stream, place, stream.end_offset());
    p.payload = message(4, 5000);
    EXPECT_EQ(NetSock__send(p, *a, key_b, iv), 0); // after what the stream held
    stream.append(shared_of(message(8, 100000)));
    a->stream_grew();
    p.payload = message(10, 16);
    EXPECT_EQ(NetSock__send(p, *a, key_b, iv), 0);

    const std::vector<byte_vector> expected = {message(1, 100),    message(2, 33000), message(3, 17),
                                               message(6, 70000),  message(7, 10),    message(4, 5000),
                                               message(8, 100000), message(10, 16)};
    ASSERT_TRUE(wait_until([&] { return frames.load() >= int(expected.size()); }));
    std::lock_guard<std::mutex> g(seen_b.lock);
    ASSERT_EQ(seen_b.payloads.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(seen_b.payloads[i], expected[i]) << "frame " << i;
    EXPECT_EQ(a->send_queued_size(), 0u);
    EXPECT_EQ(a->stream_waiting_beyond_state(), 0u);
}

// Sessions that do not read hold a place in the stream and what they have
// encrypted ahead, not a copy each: the message is held once.
TEST(ThreadedSocket, PeersThatDoNotReadHoldTheSharedMessageOnce)
{
    constexpr int sessions = 12;
    constexpr size_t size = size_t(6) << 20;
    std::atomic<size_t> account{0};
    const auto counted = [&account](connection& c) { c.count_sends_in(&account); };
    std::vector<std::unique_ptr<sf::TcpSocket>> peers;
    std::vector<std::unique_ptr<connection>> conns;
    observed seen;
    NetSock__stream stream;
    const size_t alive_before = NetSock__shared_message::bytes_alive();
    for (int i = 0; i < sessions; ++i) {
        auto [mine, theirs] = loopback_pair();
        ASSERT_TRUE(mine && theirs);
        peers.push_back(std::move(theirs));
        conns.push_back(make(std::move(mine), seen, nullptr, nullptr, nullptr, NetSock__ring_limits__server, counted));
        conns.back()->set_shared_key(key_a, iv);
        conns.back()->join_stream(stream, stream.end(), 0);
    }
    byte_vector payload(size);
    std::mt19937 rng(5);
    for (auto& b : payload)
        b = uint8_t(rng());
    const NetSock__shared big = shared_of(payload);
    const size_t wire = big->wire_size();
    stream.append(big);
    for (auto& c : conns)
        c->stream_grew();
    // The kernel takes what it takes; then each sender stops a piece ahead.
    ASSERT_TRUE(wait_until([&] {
        for (auto& c : conns)
            if (c->send_slow_ms() < 300)
                return false;
        return true;
    }));
    EXPECT_LE(NetSock__shared_message::bytes_alive() - alive_before, big->compressed().size());
    for (auto& c : conns) {
        EXPECT_GT(c->send_queued_size(), 0u);
        EXPECT_LE(c->send_queued_size(), wire);
        EXPECT_LE(c->send_queued_size() - c->stream_waiting_beyond_state(), 2 * NetSock__send_ahead_bytes + 64)
            << "nothing waits but the stream and what is encrypted ahead";
    }
    EXPECT_LE(account.load(), size_t(sessions) * 2 * NetSock__send_ahead_bytes + 64 * sessions)
        << "what the sessions hold of their own is a piece or two each";
    conns.clear();
    EXPECT_EQ(account.load(), 0u);
}
