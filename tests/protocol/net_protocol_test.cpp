/*
 * Tests the network protocol helpers in three ways. Message builders and readers are checked
 * against fixed byte strings. The server and client judges are checked frame by frame: each
 * received frame gets an action of authenticate, handle, ignore or close, plus a log line. Two
 * live threaded sockets on loopback then run the whole handshake. In most tests a packet is built,
 * encoded as a frame under a key and IV, fed through a buffer source into NetSock__receive_frame,
 * and the result goes to a judge. Builders clear the packet first, so one packet can be rebuilt
 * many times.
 */
#include "protocol/net_protocol.h"
#include "socket_test_util.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>

using socket_test::loopback_pair;
using socket_test::wait_until;

namespace
{

byte_vector bytes_of(const std::string& s)
{
    // Each char becomes one byte unchanged, which is how the tests spell 16-byte keys and IVs as
    // readable text.
    return byte_vector(s.begin(), s.end());
}

byte_vector hex(const char* text)
{
    byte_vector out;
    // The loop needs two characters left, so a lone trailing digit is dropped; spaces only
    // separate groups and add no byte.
    for (const char* p = text; p[0] && p[1];) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // Each two-character group is read as one base-16 byte, so "0a" adds 10.
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Both ends that derive from the same phrase must get the same key and IV; the handshake tests
// rely on a wrong phrase failing to decode.
channel_key passphrase_key(const wchar_t* phrase)
{
    channel_key k;
    k.derive_from_passphrase(phrase);
    return k;
}

} // namespace

TEST(NetProtocol, SystemSampleGoldenBytes)
{
    Network_Packet p;
    // The sample holds two loads and three counters, so the golden bytes run type, load count, the
    // two doubles, then three 8-byte fields.
    net_msg__build_sys_info_update(p, net_msg__sys_sample{{50.0, 12.5}, 16, 8, 8});
    EXPECT_EQ(p.payload, hex("08 02000000 0000000000004940 0000000000002940"
                             " 1000000000000000 0800000000000000 0800000000000000"));
    uint8_t type = 0;
    net_msg__sys_sample back;
    // The type byte is read first because net_msg__read_sys_sample starts at the sample body.
    ASSERT_TRUE(p.read(type) && net_msg__read_sys_sample(p, back));
    EXPECT_EQ(back, (net_msg__sys_sample{{50.0, 12.5}, 16, 8, 8}));
    // A sample cut anywhere does not read.
    for (size_t cut = 1; cut < p.payload.size(); ++cut) {
        Network_Packet q;
        // Copying from offset 1 skips the type byte, and cut stops below the full size, so every q
        // is strictly shorter than a whole body, from zero bytes upward.
        q.payload.assign(p.payload.begin() + 1, p.payload.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(net_msg__read_sys_sample(q, back)) << cut;
    }
}

TEST(NetProtocol, MessageHeadersGoldenBytes)
{
    struct golden {
        const char* name;
        std::function<void(Network_Packet&)> build;
        const char* bytes;
    };
    channel_key session;
    // The response must carry a 16-byte key and IV, as SessionKeyAndIvMustBeSixteenBytes requires.
    session.key = bytes_of("0123456789abcdef");
    session.iv = bytes_of("ABCDEFGHIJKLMNOP");
    const golden cases[] = {
        {"keep-alive", [](Network_Packet& p) { net_msg__build_keep_alive(p); }, "00"},
        {"pacekeeper on", [](Network_Packet& p) { net_msg__build_pacekeeper_state(p, true); }, "01 01"},
        {"challenge", [](Network_Packet& p) { net_msg__build_auth_challenge(p, L"ab", L"1.2"); },
         "02 02000000 6162 03000000 312e32"},
        {"response", [&](Network_Packet& p) { net_msg__build_auth_response(p, session); },
         "03 10000000 30313233343536373839616263646566 10000000 4142434445464748494a4b4c4d4e4f50"},
        {"full update", [](Network_Packet& p) { net_msg__begin_counted(p, net_msg__type::full_update); },
         "04 00000000"},
        {"difference",
         [](Network_Packet& p) {
             // begin_counted writes a zero count and returns where it sits, so the count can be
             // filled in once the items are known; 0x01020304 comes out as 04030201, least
             // significant byte first.
             const size_t at = net_msg__begin_counted(p, net_msg__type::difference_update);
             net_msg__patch_count(p, at, 0x01020304);
         },
         "05 04030201"},
        {"server log", [](Network_Packet& p) { net_msg__begin_counted(p, net_msg__type::server_log); },
         "06 00000000"},
        {"log backlog",
         [](Network_Packet& p) { net_msg__begin_counted(p, net_msg__type::server_log__complete); },
         "07 00000000"},
        {"history",
         [](Network_Packet& p) {
             const size_t at = net_msg__begin_counted(p, net_msg__type::sys_info__complete_history);
             // The sample is appended before the count is patched to 1, the same order the
             // full-history test uses for thousands of samples.
             net_msg__append_sys_sample(p, {{}, 1, 2, 3});
             net_msg__patch_count(p, at, 1);
         },
         "09 01000000 00000000 0100000000000000 0200000000000000 0300000000000000"},
        {"commands",
         [](Network_Packet& p) { net_msg__begin_counted(p, net_msg__type::client_immediate_action); },
         "0a 00000000"},
        {"request",
         [](Network_Packet& p) { net_msg__build_names(p, net_msg__type::variable__request, {L"x"}); },
         "0b 01000000 01000000 78"},
        {"response pairs",
         [](Network_Packet& p) {
             // A non-ASCII value travels as UTF-8 with a byte-length prefix: the single character
             // e-acute is counted as 2 bytes.
             net_msg__build_pairs(p, net_msg__type::variable__response, {{L"a", L"\u00e9"}});
         },
         "0c 01000000 01000000 61 02000000 c3a9"},
        {"write", [](Network_Packet& p) { net_msg__build_pairs(p, net_msg__type::variable__write, {}); },
         "0d 00000000"},
    };
    for (const golden& g : cases) {
        Network_Packet p;
        // The stray 0xee must not survive into the expected bytes, so this checks that every
        // builder resets the payload rather than appending to it.
        p.write(uint8_t(0xee)); // builders start from an empty packet
        g.build(p);
        EXPECT_EQ(p.payload, hex(g.bytes)) << g.name;
    }
}

TEST(NetProtocol, ServerVariablesAndToken)
{
    // The token length and the version string are both fixed; the challenge must carry exactly
    // these or the server closes.
    EXPECT_EQ(net_msg__auth_token().size(), 42u);
    EXPECT_EQ(std::wstring(net_msg__protocol_version), L"1.2");
    const net_msg__server_variable* v =
        net_msg__find_server_variable(L"SERVER__whitelist_blacklist__DEFAULTS");
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->requestable);
    EXPECT_FALSE(v->writable);
    ASSERT_NE(net_msg__find_server_variable(L"SERVER__rules_topdown"), nullptr);
    EXPECT_TRUE(net_msg__find_server_variable(L"SERVER__rules_topdown")->writable);
    EXPECT_FALSE(net_msg__find_server_variable(L"SERVER__recent_connections")->writable);
    // Lookup is case-sensitive: the same name in lower case is not found.
    EXPECT_EQ(net_msg__find_server_variable(L"server__rules_topdown"), nullptr);
}

// The server's side of the handshake, frame by frame, as its session applies it.
TEST(NetProtocol, ServerHandshakeTable)
{
    const std::wstring token = net_msg__auth_token();
    // Every log line about this peer starts with this prefix, as the expected lines show.
    const CStdStr<wchar_t> prefix = net_msg__peer_prefix(L"10.0.0.7", 4242);
    const channel_key server_key = passphrase_key(L"right phrase");
    struct step {
        const char* name;
        bool authenticated;
        std::function<void(Network_Packet&)> build;
        // The client's phrase sets the key the frame is encoded under, while the server always
        // decodes under server_key.
        const wchar_t* passphrase; // the client's
        net_msg__action action;
        const wchar_t* line;
    };
    const step cases[] = {
        {"accepted", false, [&](Network_Packet& p) { net_msg__build_auth_challenge(p, token, L"1.2"); },
         L"right phrase", net_msg__action::authenticate, L"[10.0.0.7:4242] => got auth-challenge"},
        {"wrong token", false, [](Network_Packet& p) { net_msg__build_auth_challenge(p, L"nope", L"1.2"); },
         L"right phrase", net_msg__action::close, L"[10.0.0.7:4242] => Authentication key mismatch"},
        {"wrong version", false, [&](Network_Packet& p) { net_msg__build_auth_challenge(p, token, L"1.1"); },
         L"right phrase", net_msg__action::close,
         L"[10.0.0.7:4242] => Protocol Version mismatch (*client may need to be updated*)"},
        {"cut challenge", false,
         [&](Network_Packet& p) {
             net_msg__build_auth_challenge(p, token, L"1.2");
             // Dropping the last byte cuts the version string, so the challenge no longer parses
             // and the server reports an illegal request.
             p.payload.resize(p.payload.size() - 1);
         },
         L"right phrase", net_msg__action::close, L"[10.0.0.7:4242] => Illegal authentication request"},
        {"keep-alive first", false, [](Network_Packet& p) { net_msg__build_keep_alive(p); }, L"right phrase",
         net_msg__action::close, L"[10.0.0.7:4242] => auth:: Illegal message type"},
        {"second challenge", true,
         [&](Network_Packet& p) { net_msg__build_auth_challenge(p, token, L"1.2"); }, L"right phrase",
         net_msg__action::close, L"[10.0.0.7:4242] => connected-session:: Illegal message type"},
        {"wrong passphrase", false,
         [&](Network_Packet& p) { net_msg__build_auth_challenge(p, token, L"1.2"); }, L"wrong phrase",
         net_msg__action::close, L"Received corrupt packet, or unknown protocol message"},
        {"keep-alive after", true, [](Network_Packet& p) { net_msg__build_keep_alive(p); }, L"right phrase",
         net_msg__action::ignore, L""},
        {"request after", true,
         [](Network_Packet& p) { net_msg__build_names(p, net_msg__type::variable__request, {}); },
         L"right phrase", net_msg__action::handle, L""},
        {"server message from client", true,
         [](Network_Packet& p) { net_msg__build_pacekeeper_state(p, true); }, L"right phrase",
         net_msg__action::close, L"[10.0.0.7:4242] => connected-session:: Illegal message type"},
    };
    // Each step encodes under the client's key and decodes under the server's; only "wrong
    // passphrase" differs there, and its log line carries no prefix.
    for (const step& s : cases) {
        SCOPED_TRACE(s.name);
        Network_Packet out;
        s.build(out);
        const channel_key client_key = passphrase_key(s.passphrase);
        NetSock__buffer_source wire(NetSock__encode_frame(out.payload, client_key.key, client_key.iv));
        Network_Packet in;
        const NetSock__frame_result r = NetSock__receive_frame(in, wire, server_key.key, server_key.iv);
        // The verdict depends on the frame result, whether the session is already authenticated,
        // and the decoded packet; a second challenge, or a server-to-client message after
        // authentication, closes.
        const net_msg__verdict v = net_msg__server_judge(r, s.authenticated, in, prefix);
        EXPECT_EQ(v.action, s.action);
        EXPECT_EQ(std::wstring(v.log_line), s.line);
    }
}

// A frame that inflates past what the receiver's ring holds is refused with
// the peer named, before and after authentication.
TEST(NetProtocol, OversizedFrameNamesThePeer)
{
    const channel_key k = passphrase_key(L"p");
    Network_Packet out;
    // Forty thousand identical names compress into a small frame but inflate far past 64 KiB,
    // which is the case this test wants.
    net_msg__build_names(out, net_msg__type::variable__request,
                         std::vector<std::wstring>(40000, L"SERVER__whitelist_blacklist"));
    const byte_vector frame = NetSock__encode_frame(out.payload, k.key, k.iv);
    ASSERT_LT(frame.size(), 64u * 1024) << "a small frame on the wire";
    for (bool authenticated : {false, true}) {
        // The second argument sets the receive bound that the frame's inflated size is measured
        // against; the same frame is tried unauthenticated and authenticated.
        NetSock__buffer_source wire(frame, 64 * 1024);
        Network_Packet in;
        const NetSock__frame_result r = NetSock__receive_frame(in, wire, k.key, k.iv);
        EXPECT_EQ(r, NetSock__frame_result::oversized);
        const net_msg__verdict v =
            net_msg__server_judge(r, authenticated, in, net_msg__peer_prefix(L"10.0.0.7", 9));
        EXPECT_EQ(v.action, net_msg__action::close);
        EXPECT_EQ(std::wstring(v.log_line),
                  L"[10.0.0.7:9] => Received oversized frame (it would pass the receive buffer)");
    }
}

// The answer to a variable request: names in order, every name checked before
// any is looked up, each distinct name looked up once, and the answer's size
// bounded however often a name repeats.
TEST(NetProtocol, VariableRequestAnswerTable)
{
    struct request_case {
        const char* name;
        std::vector<std::wstring> names;
        // Only the final byte is removed, so the last name is short while all earlier names are
        // intact.
        bool cut; // the last name's bytes end early
        size_t limit;
        net_msg__request_result result;
        // A repeated name counts once, so "repeated" expects one lookup for a thousand names.
        size_t lookups; // distinct names looked up
    };
    const std::wstring fw = L"SERVER__whitelist_blacklist", rp = L"SERVER__rules_parallel";
    // "cut" expects no lookups, so a malformed request is refused before any name is looked up.
    // "unknown after known" expects two lookups, the second returning false.
    const request_case cases[] = {
        {"none", {}, false, 1024, net_msg__request_result::answered, 0},
        {"two", {fw, rp}, false, 1024, net_msg__request_result::answered, 2},
        {"repeated", std::vector<std::wstring>(1000, fw), false, 1 << 20, net_msg__request_result::answered,
         1},
        {"repeated past the bound", std::vector<std::wstring>(40000, fw), false, 1 << 20,
         net_msg__request_result::too_large, 1},
        {"unknown after known", {fw, L"nope"}, false, 1024, net_msg__request_result::unknown_name, 2},
        {"cut", {fw, rp}, true, 1024, net_msg__request_result::premature, 0},
    };
    // Thirty characters per value make forty thousand copies of the answer exceed 1 << 20 while a
    // thousand copies fit.
    const std::wstring value(30, L'v');
    for (const request_case& rc : cases) {
        SCOPED_TRACE(rc.name);
        Network_Packet in, reply;
        net_msg__build_names(in, net_msg__type::variable__request, rc.names);
        if (rc.cut)
            in.payload.pop_back();
        uint8_t type = 0;
        // The answer reads from just past the type byte, so the type is consumed here.
        ASSERT_TRUE(in.read(type));
        size_t lookups = 0, seen = 0;
        const auto result = net_msg__answer_variable_request(
            in, reply, rc.limit,
            [&](const std::wstring& name, CStdStr<wchar_t>& v) {
                ++lookups;
                v = value;
                return net_msg__find_server_variable(name) != nullptr;
            },
            [&](uint32_t index, const std::wstring& name) {
                EXPECT_EQ(index, seen);
                EXPECT_EQ(name, rc.names[seen]);
                ++seen;
            });
        EXPECT_EQ(result, rc.result);
        EXPECT_EQ(lookups, rc.lookups);
        // The limit holds for every result, including refusals.
        EXPECT_LE(reply.payload.size(), rc.limit);
        if (result != net_msg__request_result::answered) {
            EXPECT_TRUE(reply.payload.empty()) << "nothing of a refused answer is kept";
            continue;
        }
        std::vector<std::pair<std::wstring, std::wstring>> pairs;
        bool count_read = false;
        // A reply that was answered must read back as a variable response whose pairs follow the
        // request's order, repeats included.
        ASSERT_TRUE(reply.read(type) && net_msg__read_pairs(reply, pairs, count_read));
        EXPECT_EQ(type, uint8_t(net_msg__type::variable__response));
        ASSERT_EQ(pairs.size(), rc.names.size());
        for (size_t i = 0; i < pairs.size(); ++i)
            EXPECT_TRUE(pairs[i].first == rc.names[i] && pairs[i].second == value) << i;
    }
}

TEST(NetProtocol, ClientRefusesAnythingButTheResponseFirst)
{
    const CStdStr<wchar_t> prefix = net_msg__peer_prefix(L"10.0.0.1", 1021);
    channel_key session;
    Network_Packet in;
    // Before authentication, anything but an auth response closes with the auth-state line.
    net_msg__build_sys_info_update(in, {});
    net_msg__verdict v = net_msg__client_judge(NetSock__frame_result::ready, false, in, prefix, session);
    EXPECT_EQ(v.action, net_msg__action::close);
    EXPECT_EQ(std::wstring(v.log_line), L"[10.0.0.1:1021] => auth-state -- Illegal message type");
    // An auth response with no key or IV does not parse, which gives a different log line from a
    // wrong type.
    net_msg__build_names(in, net_msg__type::auth_response, {});
    v = net_msg__client_judge(NetSock__frame_result::ready, false, in, prefix, session);
    EXPECT_EQ(std::wstring(v.log_line), L"[10.0.0.1:1021] => Illegal authentication response");
    net_msg__build_keep_alive(in);
    EXPECT_EQ(net_msg__client_judge(NetSock__frame_result::ready, false, in, prefix, session).action,
              net_msg__action::close);
    net_msg__build_names(in, net_msg__type::variable__request, {});
    // Once authenticated, a client-to-server type such as a variable request is treated as an
    // unknown message.
    v = net_msg__client_judge(NetSock__frame_result::ready, true, in, prefix, session);
    EXPECT_EQ(std::wstring(v.log_line),
              L"[10.0.0.1:1021] => Received corrupt packet, or unknown protocol message");
}

TEST(NetProtocol, SessionKeyAndIvMustBeSixteenBytes)
{
    struct case_t {
        size_t key, iv;
        bool accepted;
    };
    // Only exactly 16 bytes for both key and IV are accepted; shorter, longer, empty and one-byte
    // values all fail.
    const case_t cases[] = {{16, 16, true},  {15, 16, false}, {16, 15, false}, {32, 16, false},
                            {16, 32, false}, {0, 0, false},   {1, 1, false}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + "/" + std::to_string(c.iv));
        channel_key before;
        before.key = byte_vector(16, 'a');
        before.iv = byte_vector(16, 'b');
        channel_key session = before;
        Network_Packet in;
        in.append(byte_vector(c.key, 'K'));
        in.append(byte_vector(c.iv, 'V'));
        // The session starts as a known key, so a refusal can be shown to leave both fields
        // unchanged.
        EXPECT_EQ(net_msg__read_auth_response(in, session), c.accepted);
        EXPECT_EQ(session.key, c.accepted ? byte_vector(16, 'K') : before.key);
        EXPECT_EQ(session.iv, c.accepted ? byte_vector(16, 'V') : before.iv);
        if (!c.accepted) {
            // A refused response must also leave the read position where it started.
            EXPECT_EQ(in.cursor, 0u) << "a refused response leaves the cursor";
        }
    }
}

TEST(NetProtocol, KeepAliveAndTimeoutRule)
{
    struct idle_case {
        bool authenticated;
        float since_receive, since_send;
        bool keep_alive, timed_out;
    };
    // By the table, a keep-alive is sent only when authenticated and more than 5 seconds have
    // passed since sending (5.0 no, 5.01 yes). A timeout comes once more than 30 seconds have
    // passed since receiving (30 no, 30.5 yes), or since sending, as both 31-second cases show.
    const idle_case cases[] = {
        {true, 0.f, 5.0f, false, false},  {true, 0.f, 5.01f, true, false},
        {false, 0.f, 29.f, false, false}, // never before authentication
        {true, 30.f, 1.f, false, false},  {true, 30.5f, 1.f, false, true},
        {false, 1.f, 31.f, false, true},  {true, 2.f, 31.f, true, true},
    };
    for (const idle_case& c : cases) {
        const net_msg__idle_decision d = net_msg__idle_check(c.authenticated, c.since_receive, c.since_send);
        EXPECT_EQ(d.send_keep_alive, c.keep_alive)
            << c.authenticated << ' ' << c.since_receive << ' ' << c.since_send;
        EXPECT_EQ(d.timed_out, c.timed_out)
            << c.authenticated << ' ' << c.since_receive << ' ' << c.since_send;
    }
}

namespace
{

// Both ends of a session between two threaded sockets, driven by the judges.
struct side_state {
    // in and out are reused for each frame; key starts as the phrase key and is replaced by the
    // session key after the handshake.
    Network_Packet in, out;
    channel_key key;
    bool authenticated = false;
};
using side = TCP_ThreadedSocket<side_state>;

struct session_log {
    // Receive callbacks run on the socket threads while the test thread reads the log, so every
    // access holds this mutex.
    std::mutex lock;
    std::vector<std::wstring> lines;
    std::vector<net_msg__type> handled;
    void add(const CStdStr<wchar_t>& l)
    {
        std::lock_guard<std::mutex> g(lock);
        // Ignore and handle verdicts carry empty log lines, which are dropped so has() only sees
        // real events.
        if (!l.empty())
            lines.push_back(l);
    }
    bool has(const std::wstring& l)
    {
        std::lock_guard<std::mutex> g(lock);
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    }
};

} // namespace

TEST(NetProtocol, HandshakeSwitchesBothSidesToAFreshSessionKey)
{
    auto [server_sock, client_sock] = loopback_pair();
    ASSERT_TRUE(server_sock && client_sock);
    const channel_key phrase = passphrase_key(L"shared phrase");
    session_log server_log, client_log;
    std::atomic<bool> client_ok{false};

    auto server_receive = [&](side& c) {
        // The loop drains every complete frame already buffered and returns on incomplete to wait
        // for more bytes.
        for (;;) {
            // The key is read from state on each pass, so a frame after the handshake decodes
            // under the session key.
            const auto r = NetSock__receive_frame(c.state->in, c, c.state->key.key, c.state->key.iv);
            const auto prefix = net_msg__peer_prefix(c.peer_address, c.peer_port);
            const net_msg__verdict v = net_msg__server_judge(r, c.state->authenticated, c.state->in, prefix);
            server_log.add(v.log_line);
            // This check comes before the close check, so a partial frame never stops the socket.
            if (r == NetSock__frame_result::incomplete)
                return;
            if (v.action == net_msg__action::close)
                return void(c.stop_event.Set());
            if (v.action == net_msg__action::authenticate) {
                c.state->authenticated = true;
                // The test expects 0 here, and afterwards c.state->key must hold the session key,
                // because later both ends' keys are compared.
                EXPECT_EQ(net_msg__server_send_session_key(c, c.state->key, c.state->out), 0);
                server_log.add(prefix + L"sent auth-response");
            } else if (v.action == net_msg__action::handle) {
                std::lock_guard<std::mutex> g(server_log.lock);
                server_log.handled.push_back(v.type);
            }
        }
    };
    auto client_receive = [&](side& c) {
        for (;;) {
            const auto r = NetSock__receive_frame(c.state->in, c, c.state->key.key, c.state->key.iv);
            // client_judge fills session only when it accepts the auth response; that key replaces
            // the phrase key below.
            channel_key session;
            const net_msg__verdict v =
                net_msg__client_judge(r, c.state->authenticated, c.state->in,
                                      net_msg__peer_prefix(c.peer_address, c.peer_port), session);
            client_log.add(v.log_line);
            if (r == NetSock__frame_result::incomplete)
                return;
            if (v.action == net_msg__action::close)
                return void(c.stop_event.Set());
            if (v.action == net_msg__action::authenticate) {
                c.state->key = session;
                c.state->authenticated = true;
                client_ok = true;
            }
        }
    };
    // The server starts under the phrase key with the server ring limits, and waits for the
    // client's challenge.
    side server(
        server_sock.release(), server_receive, nullptr, [&](side& c) { c.state->key = phrase; }, nullptr,
        nullptr, nullptr, NetSock__ring_limits__server);
    side client(
        client_sock.release(), client_receive, nullptr,
        [&](side& c) {
            // The client starts under the phrase key and sends the challenge right away, which
            // starts the handshake.
            c.state->key = phrase;
            net_msg__build_auth_challenge(c.state->out, net_msg__auth_token(), net_msg__protocol_version);
            NetSock__send(c.state->out, c, c.state->key.key, c.state->key.iv);
        },
        nullptr, nullptr, nullptr);
    // client_ok is set only on an authenticate verdict, so once this passes both ends have
    // switched keys.
    ASSERT_TRUE(wait_until([&] { return client_ok.load(); }));
    const std::wstring sp = net_msg__peer_prefix(server.peer_address, server.peer_port);
    EXPECT_TRUE(server_log.has(sp + L"got auth-challenge"));
    EXPECT_TRUE(server_log.has(sp + L"sent auth-response"));
    EXPECT_TRUE(
        client_log.has(net_msg__peer_prefix(client.peer_address, client.peer_port) + L"authenticated"));
    EXPECT_EQ(client.state->key.key, server.state->key.key);
    EXPECT_EQ(client.state->key.iv, server.state->key.iv);
    EXPECT_EQ(client.state->key.key.size(), 16u);
    // The session key matches on both ends, is 16 bytes long and differs from the phrase key.
    EXPECT_NE(client.state->key.key, phrase.key);

    // Later frames travel under the session key.
    net_msg__build_names(client.state->out, net_msg__type::variable__request, {L"SERVER__rules_parallel"});
    // The frame is encoded under the new key; the server handling it proves both ends switched.
    NetSock__send(client.state->out, client, client.state->key.key, client.state->key.iv);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(server_log.lock);
        return !server_log.handled.empty();
    }));
    EXPECT_EQ(server_log.handled[0], net_msg__type::variable__request);
    // No close verdict has stopped the server's socket.
    EXPECT_FALSE(server.is_stopping());
}

// A new client gets the whole system history in one frame; the history holds
// up to 3,999 samples with one f64 per processor each. Full-precision random
// loads are the worst case for the compressor.
TEST(NetProtocol, FullHistoryFitsTheRingsAtManyProcessors)
{
    // A fixed seed keeps the random loads, and so the frame sizes, the same on every run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> load(0.0, 100.0);
    const channel_key k = passphrase_key(L"p");
    for (size_t cpus : {64u, 128u, 256u}) {
        Network_Packet p;
        const size_t at = net_msg__begin_counted(p, net_msg__type::sys_info__complete_history);
        net_msg__sys_sample s;
        s.loads.resize(cpus);
        // The samples are counted as they are appended and patched in afterwards, the same order
        // as in the golden history case.
        constexpr uint32_t samples = 3999;
        for (uint32_t i = 0; i < samples; ++i) {
            for (double& v : s.loads)
                v = load(rng);
            s.total = i;
            net_msg__append_sys_sample(p, s);
        }
        net_msg__patch_count(p, at, samples);
        const byte_vector frame = NetSock__encode_frame(p.payload, k.key, k.iv);
        ASSERT_FALSE(frame.empty());
        std::printf("history at %zu processors: payload %zu bytes, frame %zu bytes\n", cpus, p.payload.size(),
                    frame.size());
        // The whole history must fit both the client's receive ring and the server's send ring.
        EXPECT_LE(frame.size(), NetSock__ring_limits__client.receive);
        EXPECT_LE(frame.size(), NetSock__ring_limits__server.send);
        if (cpus == 256) {
            // At 256 processors the frame exceeds the default ring limit, so the larger ring
            // limits are needed.
            EXPECT_GT(frame.size(), NetSock__ring_limit__default); // why the rings grew
            NetSock__buffer_source wire(frame, NetSock__ring_limits__client.receive);
            Network_Packet in;
            ASSERT_EQ(NetSock__receive_frame(in, wire, k.key, k.iv), NetSock__frame_result::ready);
            uint8_t type = 0;
            std::vector<net_msg__sys_sample> back;
            bool count_read = false;
            ASSERT_TRUE(in.read(type) && net_msg__read_complete_history(in, back, count_read));
            ASSERT_EQ(back.size(), samples);
            // Only the last sample is compared, because s holds its loads after the loop.
            EXPECT_EQ(back.back(), s);
        }
    }
}
