// The dispatcher as a function of the bytes a server sends and the client's
// state: every malformed message drops the connection with its line, good
// ones reach the records, callbacks and listeners, and the queues leave only
// on an authenticated connection.
#include "client_test_link.h"
#include "foundation/os_helpers.h"
#include "tests/server/server_files_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

struct client_under_test {
    // Two recorders: client_log gets the client's own lines; server_log gets the lines that arrive
    // in server log messages, as ServerLogAndSamples checks with "first" and "second".
    log_capture client_log, server_log;
    // Counts calls of the sink's third callback, which a server_log__complete message fires once
    // before its lines arrive.
    int server_clears = 0;
    // One entry per Pacekeeper callback, holding the toggle value the client passed on, so tests
    // can check both count and order.
    std::vector<bool> pacekeeper;
    // Counts calls of the second constructor callback; QueuesLeaveOnceAfterAuthentication expects
    // one per pass that sends, not one per message.
    int sent = 0;
    // The lambdas capture this, so the object must stay where it was built; each test and each
    // case makes a fresh one rather than copying.
    CQUM_Client__Impl impl{
        [this](bool on) { pacekeeper.push_back(on); },
        [this] { ++sent; },
        {},
        CQUM_Client__log_sink{client_log.callback(), server_log.callback(), [this] { ++server_clears; }}};
    // Process data callbacks seen so far; the malformed cases compare it before and after a
    // dispatch to prove a broken update reaches no view.
    int process_calls = 0;
    // Each cpu_stats callback as its loads and redraw flag, so a history message's sequence of
    // calls can be compared whole.
    std::vector<std::pair<std::vector<double>, bool>> stats_calls;

    client_under_test()
    {
        // Registered here, not in the initializer, because they are set through the impl's setters
        // after it exists.
        impl.set_callback__process_data([this](CQUM_Client__process_data&) { ++process_calls; });
        impl.set_callback__cpu_stats([this](CQUM_Client__cpu_stats__data& d, bool redraw) {
            stats_calls.emplace_back(d.loads, redraw);
        });
    }
    // Matches on a substring, so callers can pass just the tail of a line without its source tag
    // or level; true on the first client line that contains it.
    bool has_line(const std::wstring& text) const
    {
        for (const auto& l : client_log.lines)
            if (l.find(text) != std::wstring::npos)
                return true;
        return false;
    }
};

// Every field the tests do not vary is fixed: normal priority, no priority error, and a start time
// derived from the pid.
process_info__snapshot sample_process(uint32_t pid, const wchar_t* path, uint32_t threads)
{
    process_info__snapshot s;
    s.pid = pid;
    s.path = path;
    s.thread_count = threads;
    s.priority_class = NORMAL_PRIORITY_CLASS;
    s.priority_error = priority_error__none;
    // Pid 7 gives 1700000007 on every call, so two snapshots of one pid share a start time and
    // read as the same process; the pid reuse test shifts it by 60 to make another one.
    s.start_time = 1700000000 + pid;
    return s;
}

// A message: its type, then each value as the server writes it.
template <typename... Values> Network_Packet message(net_msg__type type, Values... values)
{
    Network_Packet p;
    // The type is always the first byte, one byte wide, before any value.
    p.append(uint8_t(type));
    (p.append(values), ...);
    return p;
}

// Lays out a full list as the count, then for each process its pid followed by its record, which
// is the layout the truncation cases cut into.
Network_Packet full_update(const std::vector<process_info__snapshot>& list)
{
    Network_Packet p = message(net_msg__type::full_update);
    p.append(uint32_t(list.size()));
    for (const auto& s : list) {
        p.append(s.pid);
        s.write_packet(p);
    }
    return p;
}

// Drops bytes from the end of the payload only; drop_bytes must not exceed the payload size, or
// the end iterator would move before the begin.
byte_vector cut(const Network_Packet& p, size_t drop_bytes)
{
    return byte_vector(p.payload.begin(), p.payload.end() - std::ptrdiff_t(drop_bytes));
}

// Filler bytes 'k' and 'i' let the key and IV lengths be set freely; the malformed cases use 15,
// 32 and 0 against the accepted 16.
Network_Packet auth_response(size_t key_bytes, size_t iv_bytes)
{
    Network_Packet p = message(net_msg__type::auth_response);
    p.append(byte_vector(key_bytes, 'k'));
    p.append(byte_vector(iv_bytes, 'i'));
    return p;
}

// Low byte first: 17 gives {17, 0, 0, 0}. Used to write a frame's length prefix straight onto the
// wire without a valid body.
byte_vector u32_le(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

} // namespace

TEST(NetworkDispatcher, MalformedMessagesDropTheConnectionWithTheirLine)
{
    // Pid 42 is the process the priming full list creates and the difference cases name, while 43
    // is one the client never saw.
    const auto snapshot = sample_process(42, L"/usr/bin/x", 3);
    const Network_Packet full = full_update({snapshot});
    // One line made of a single text chunk, so that cutting one byte off the end breaks inside
    // that line.
    Network_Packet log_line = message(net_msg__type::server_log);
    log_line.append(uint32_t(1));
    logbuf().append(logbuf::text(L"hello")).write_packet(log_line);
    // Two loads followed by total 10, used 5 and available 5, in the order ServerLogAndSamples
    // reads back as total, used and available.
    Network_Packet sample = message(net_msg__type::sys_info__update);
    net_msg__append_sys_sample(sample, {{1.0, 2.0}, 10, 5, 5});
    // A count of one followed by that one sample; cutting its last byte leaves the count promising
    // a sample the bytes no longer hold.
    Network_Packet history = message(net_msg__type::sys_info__complete_history);
    history.append(uint32_t(1));
    net_msg__append_sys_sample(history, {{1.0, 2.0}, 10, 5, 5});
    // One pair, written as name then value; cutting a byte off "abcd" breaks the value, not the
    // name.
    Network_Packet response = message(net_msg__type::variable__response);
    response.append(uint32_t(1));
    response.append(std::wstring(L"SERVER__rules_parallel"));
    response.append(std::wstring(L"abcd"));
    // Well formed in every byte, yet SERVER__port is a name the dispatcher does not recognise, so
    // it drops on the name alone.
    Network_Packet unknown_name = message(net_msg__type::variable__response);
    unknown_name.append(uint32_t(1));
    unknown_name.append(std::wstring(L"SERVER__port"));
    unknown_name.append(std::wstring(L"1"));
    // Builds a difference message with a count of one and then the given bytes verbatim, so an
    // entry can be cut at any byte: {0, 42, 0} is kind 0 with only two of the four id bytes.
    auto diff = [](std::initializer_list<uint8_t> bytes) {
        Network_Packet p = message(net_msg__type::difference_update);
        p.append(uint32_t(1));
        for (uint8_t b : bytes)
            p.append(b);
        return p.payload;
    };
    // One kind 0 entry for id 42 with its whole record; cutting its last byte breaks inside the
    // record, past the id.
    Network_Packet diff_full = message(net_msg__type::difference_update);
    diff_full.append(uint32_t(1));
    diff_full.append(uint8_t(0));
    diff_full.append(uint32_t(42));
    snapshot.write_packet(diff_full);

    // The frame-level failures and the types a client never accepts all share this one line.
    const std::wstring corrupt = L"Received corrupt packet, or unknown protocol message";
    // Each case names a connection state, one message and the line its drop must log.
    struct case_t {
        const char* what;
        bool authenticated;
        byte_vector payload; // framed under the key
        byte_vector raw;     // or bytes as they stand on the wire
        std::wstring line;   // empty: dropped without a line
    };
    // Worked cuts of full (type 1 byte, count 4, pid 4, record): dropping all but 3 bytes leaves
    // half the count, dropping all but 7 leaves half the pid. The differences case with no count
    // is the one drop expected to log nothing at all.
    const std::vector<case_t> cases = {
        {"length 0", true, {}, u32_le(0), corrupt},
        {"length beyond the receive ring", true, {}, u32_le(0xFFFFFFF0u), corrupt},
        {"length no whole block", true, {}, u32_le(17), corrupt},
        {"body that does not decrypt",
         true,
         {},
         [] {
             // 16 is a length the frame checks accept where 17 is refused, so these 16 filler
             // bytes reach decryption and fail there.
             byte_vector w = u32_le(16);
             // Twenty bytes in all: the four-byte length and sixteen body bytes, so the whole
             // frame is present.
             w.resize(20, 0x55);
             return w;
         }(),
         corrupt},
        {"keep-alive first",
         false,
         message(net_msg__type::keep_alive).payload,
         {},
         L"auth-state -- Illegal message type"},
        {"sample first", false, sample.payload, {}, L"auth-state -- Illegal message type"},
        {"response cut", false, cut(auth_response(16, 16), 1), {}, L"Illegal authentication response"},
        {"key of 15 bytes", false, auth_response(15, 16).payload, {}, L"Illegal authentication response"},
        {"IV of 32 bytes", false, auth_response(16, 32).payload, {}, L"Illegal authentication response"},
        {"empty key and IV", false, auth_response(0, 0).payload, {}, L"Illegal authentication response"},
        {"second response", true, auth_response(16, 16).payload, {}, corrupt},
        {"challenge", true, message(net_msg__type::auth_challenge).payload, {}, corrupt},
        {"type 10", true, message(net_msg__type::client_immediate_action).payload, {}, corrupt},
        {"type 11", true, message(net_msg__type::variable__request).payload, {}, corrupt},
        {"type 13", true, message(net_msg__type::variable__write).payload, {}, corrupt},
        {"type 14", true, {14}, {}, corrupt},
        {"type 255", true, {255}, {}, corrupt},
        {"Pacekeeper without its byte",
         true,
         message(net_msg__type::pacekeeper_state).payload,
         {},
         L"net_msg::pacekeeper_state:: Failed to unpack Pacekeeper toggle-state"},
        {"full list without count",
         true,
         cut(full, full.payload.size() - 3),
         {},
         L"net_msg::full_update:: Failed to unpack number of processes"},
        {"full list, id cut",
         true,
         cut(full, full.payload.size() - 7),
         {},
         L"net_msg::full_update:: Premature buffer ending hit"},
        {"full list, record cut",
         true,
         cut(full, 1),
         {},
         L"net_msg::full_update:: Premature buffer ending hit"},
        {"differences without count", true, message(net_msg__type::difference_update).payload, {}, L""},
        {"difference without kind", true, diff({}), {}, corrupt},
        {"difference of kind 3", true, diff({3, 42, 0, 0, 0}), {}, corrupt},
        {"kind 0 without id",
         true,
         diff({0, 42, 0}),
         {},
         L"net__difference_update::full:: Premature buffer ending hit"},
        {"kind 0, record cut",
         true,
         cut(diff_full, 1),
         {},
         L"net__difference_update::full:: Premature buffer ending hit"},
        {"kind 1, id cut",
         true,
         diff({1, 42}),
         {},
         L"net__difference_update::partial:: Premature buffer ending hit"},
        {"kind 1, unknown id",
         true,
         diff({1, 43, 0, 0, 0, 0, 0}),
         {},
         L"net__difference_update::partial:: Premature buffer ending hit"},
        {"kind 2, id cut",
         true,
         diff({2, 42, 0, 0}),
         {},
         L"net__difference_update::remove:: Premature buffer ending hit"},
        {"kind 2, unknown id",
         true,
         diff({2, 43, 0, 0, 0}),
         {},
         L"net__difference_update::remove:: Premature buffer ending hit"},
        {"log without count",
         true,
         message(net_msg__type::server_log).payload,
         {},
         L"server_log:: Failed to unpack num_lines"},
        {"complete log without count",
         true,
         message(net_msg__type::server_log__complete).payload,
         {},
         L"server_log:: Failed to unpack num_lines"},
        {"log line cut",
         true,
         cut(log_line, 1),
         {},
         L"server_log:: Failed to unpack line, illegal argument or early termination"},
        {"sample cut", true, cut(sample, 1), {}, L"sys_info__update:: Premature buffer ending hit"},
        {"sample, CPU count beyond the bytes",
         true,
         message(net_msg__type::sys_info__update, uint32_t(0x40000000), uint64_t(1)).payload,
         {},
         L"sys_info__update:: Premature buffer ending hit"},
        {"history without count",
         true,
         message(net_msg__type::sys_info__complete_history).payload,
         {},
         L"sys_info__complete_history:: Failed to unpack data count"},
        {"history sample cut",
         true,
         cut(history, 1),
         {},
         L"sys_info__complete_history:: Premature buffer ending hit"},
        {"history count beyond the samples",
         true,
         message(net_msg__type::sys_info__complete_history, uint32_t(CQUM_Client__max_history_samples))
             .payload,
         {},
         L"sys_info__complete_history:: Premature buffer ending hit"},
        // Counts past the client's limits are refused before anything is read.
        {"history count past the limit",
         true,
         message(net_msg__type::sys_info__complete_history, uint32_t(0xFFFFFFFF)).payload,
         {},
         L"sys_info__complete_history:: Refused: 4294967295 is past the client's limit of 16384"},
        {"full list past the limit",
         true,
         message(net_msg__type::full_update, uint32_t(CQUM_Client__max_processes + 1)).payload,
         {},
         L"net_msg::full_update:: Refused: 65537 is past the client's limit of 65536"},
        {"differences past the limit",
         true,
         message(net_msg__type::difference_update, uint32_t(0x7FFFFFFF)).payload,
         {},
         L"net__difference_update:: Refused: 2147483647 is past the client's limit of 131072"},
        {"log line of too many chunks",
         true,
         message(net_msg__type::server_log, uint32_t(1), uint32_t(CQUM_Client__max_log_chunks + 1)).payload,
         {},
         L"server_log (chunks of a line):: Refused: 4097 is past the client's limit of 4096"},
        {"answer of too many pairs",
         true,
         message(net_msg__type::variable__response, uint32_t(CQUM_Client__max_variable_pairs + 1)).payload,
         {},
         L"variable__response:: Refused: 65 is past the client's limit of 64"},
        {"sample of too many processors",
         true,
         [] {
             // One processor past the limit, so the refusal reports 8193 against 8192 before any
             // load is read.
             Network_Packet p = message(net_msg__type::sys_info__update);
             net_msg__append_sys_sample(p,
                                        {std::vector<double>(CQUM_Client__max_processors + 1, 1.0), 1, 1, 1});
             return p.payload;
         }(),
         {},
         L"sys_info__update (processors):: Refused: 8193 is past the client's limit of 8192"},
        {"record of too much text",
         true,
         [] {
             // A count of one and pid 7, then a record whose path is one character past the text
             // limit, 1048577 against 1048576.
             Network_Packet p = message(net_msg__type::full_update);
             p.append(uint32_t(1));
             p.append(uint32_t(7));
             sample_process(7, std::wstring(CQUM_Client__max_record_text + 1, L'/').c_str(), 1)
                 .write_packet(p);
             return p.payload;
         }(),
         {},
         L"net_msg::full_update (record text):: Refused: 1048577 is past the client's limit of 1048576"},
        {"response without count",
         true,
         message(net_msg__type::variable__response).payload,
         {},
         L"variable__response:: Failed to unpack data count"},
        {"response value cut",
         true,
         cut(response, 1),
         {},
         L"variable__response:: Premature buffer ending hit"},
        {"response of an unknown variable",
         true,
         unknown_name.payload,
         {},
         L"variable__response:: Unrecognized variable type"},
    };
    // Each case runs on its own client and link, so logs, records and the authenticated flag
    // cannot carry over from the case before.
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        client_under_test t;
        test_link link(c.authenticated);
        // Authenticated cases first take a good full list and log its line; clearing the log
        // leaves only the line of the message under test.
        if (c.authenticated) {
            // A process 42 the differences can name.
            link.receive(full_update({snapshot}));
            ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
            t.client_log.clear();
        }
        // An empty raw picks the payload, which the link frames; every raw case has bytes, since
        // even a zero length is four bytes.
        if (c.raw.empty())
            link.receive(c.payload);
        else
            link.receive_raw(c.raw);
        // Read after the priming list, whose own callback has already raised the count.
        const int calls_before = t.process_calls;
        EXPECT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::dropped);
        EXPECT_TRUE(link.dropped);
        EXPECT_EQ(t.process_calls, calls_before) << "no callback for a broken update";
        // An empty expected line means the drop wrote nothing; otherwise exactly one line must be
        // present.
        if (c.line.empty()) {
            EXPECT_TRUE(t.client_log.lines.empty());
        } else {
            ASSERT_EQ(t.client_log.lines.size(), 1u);
            const std::wstring& line = t.client_log.lines[0];
            // The line must name the receive handler as its source and end with the peer prefix
            // and the case's text; only the tail is compared because the head carries other
            // fields.
            EXPECT_NE(line.find(L"CQUM_Client__Impl::OnReceive"), std::wstring::npos) << line;
            const std::wstring expected = L"[10.0.0.1:1021] => " + c.line;
            EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
            EXPECT_EQ(t.client_log.levels[0], std::wstring(log_tag__ERROR()));
        }
        // Even a refused authentication response must leave the connection unauthenticated.
        if (!c.authenticated) {
            EXPECT_FALSE(link.conn.authenticated.load());
        }
    }
}

TEST(NetworkDispatcher, SessionKeyThenLiveMessages)
{
    client_under_test t;
    test_link link(false);
    // Sixteen 'K' bytes and sixteen 'V' bytes, the sizes the malformed cases show are the only
    // accepted ones, so the test can see which became key and which IV.
    Network_Packet response = message(net_msg__type::auth_response);
    response.append(byte_vector(16, 'K'));
    response.append(byte_vector(16, 'V'));
    link.receive(response);
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_TRUE(link.conn.authenticated.load());
    EXPECT_EQ(link.conn.key.key, byte_vector(16, 'K'));
    EXPECT_EQ(link.conn.key.iv, byte_vector(16, 'V'));
    // Status and log line carry the same text once the session key is in place.
    EXPECT_EQ(std::wstring(t.impl.status.get()), L"[10.0.0.1:1021] => authenticated");
    EXPECT_TRUE(t.has_line(L"[10.0.0.1:1021] => authenticated"));

    // Later frames are under the session key.
    Network_Packet pacekeeper;
    // Built by the same helper the server side uses, not by message(), so the test also checks
    // that the two layouts agree.
    net_msg__build_pacekeeper_state(pacekeeper, true);
    link.receive(pacekeeper);
    link.receive(message(net_msg__type::keep_alive));
    // Each dispatch takes exactly one message off the link: two calls for the two queued.
    EXPECT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    // Only the Pacekeeper message reaches a callback; the keep-alive adds nothing here but moves
    // the status to live.
    EXPECT_EQ(t.pacekeeper, std::vector<bool>{true});
    EXPECT_EQ(std::wstring(t.impl.status.get()), L"data-exchange (live) [10.0.0.1:1021]");
    // With nothing buffered the result is incomplete rather than dropped, and the link stays up.
    EXPECT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::incomplete);
    EXPECT_FALSE(link.dropped);
}

TEST(NetworkDispatcher, ProcessListFullThenDifferencesWithPidReuse)
{
    client_under_test t;
    test_link link(true);
    auto& pd = t.impl.process_data;
    // An empty full list still calls back and sets full_update, but process_data_received stays
    // false until a list holds a process.
    link.receive(full_update({}));
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_EQ(t.process_calls, 1) << "an empty full list still reaches the view";
    EXPECT_TRUE(pd.full_update);
    EXPECT_TRUE(t.has_line(L"[10.0.0.1:1021] => Received full process list update"));
    EXPECT_FALSE(t.impl.process_data_received.load());

    // Pids 7 and 9 arrive in this order and are listed as added in the same order.
    link.receive(full_update({sample_process(7, L"/bin/old", 1), sample_process(9, L"/bin/nine", 2)}));
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_EQ(pd.added, (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(pd.map.size(), 2u);
    EXPECT_TRUE(t.impl.process_data_received.load());
    // Both sample records have priority_error__none and a normal priority class, so the priority
    // reads as readable.
    EXPECT_TRUE(t.impl.priority_readable.load());

    // Process 7 runs another program (its removal and addition in one
    // message, the same start time); process 9 changes its thread count and
    // loses its readable priority.
    Network_Packet d = message(net_msg__type::difference_update, uint32_t(3), uint8_t(2), uint32_t(7),
                               uint8_t(0), uint32_t(7));
    // Same pid and, through sample_process, the same start time as the old 7, with a new path and
    // thread count.
    sample_process(7, L"/bin/new", 5).write_packet(d);
    d.append(uint8_t(1));
    d.append(uint32_t(9));
    auto nine = sample_process(9, L"/bin/nine", 4);
    nine.priority_class = priority_class__unreadable;
    // Written relative to the old record of 9 (two threads), so only the thread count and priority
    // class travel.
    nine.write_difference(d, sample_process(9, L"/bin/nine", 2));
    link.receive(d);
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_FALSE(pd.full_update);
    EXPECT_TRUE(pd.removed.empty()) << "a removal with the addition of its id right after is a rewrite";
    EXPECT_EQ(pd.added, std::vector<uint32_t>{7});
    EXPECT_EQ(pd.changed, std::vector<uint32_t>{9});
    EXPECT_EQ(std::wstring(pd.map.at(7).path), L"/bin/new");
    EXPECT_EQ(pd.map.at(7).thread_count, 5u);
    EXPECT_EQ(pd.map.at(9).thread_count, 4u);
    EXPECT_FALSE(t.impl.priority_readable.load()) << "the last record decoded decides";

    // Entries that change nothing (most of every message) are read past but
    // not listed as changed: the list never looks at them.
    Network_Packet quiet = message(net_msg__type::difference_update);
    quiet.append(uint32_t(2));
    for (uint32_t id : {7u, 9u}) {
        quiet.append(uint8_t(1));
        quiet.append(id);
        quiet.append(uint16_t(0));
    }
    link.receive(quiet);
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_TRUE(pd.changed.empty());
    EXPECT_EQ(pd.map.at(9).thread_count, 4u);
    EXPECT_EQ(pd.map.at(9).changed_groups, 0);

    // A difference message with no entries still clears the lists and calls back.
    Network_Packet empty = message(net_msg__type::difference_update, uint32_t(0));
    link.receive(empty);
    const int calls = t.process_calls;
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_EQ(t.process_calls, calls + 1);
    EXPECT_FALSE(pd.full_update);
    EXPECT_TRUE(pd.added.empty() && pd.changed.empty() && pd.removed.empty());
    EXPECT_EQ(pd.map.size(), 2u);

    // A removal followed by another id's addition is a removal.
    Network_Packet apart = message(net_msg__type::difference_update, uint32_t(2), uint8_t(2), uint32_t(9),
                                   uint8_t(0), uint32_t(12));
    sample_process(12, L"/bin/twelve", 1).write_packet(apart);
    link.receive(apart);
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_EQ(pd.removed, std::vector<uint32_t>{9});
    EXPECT_EQ(pd.added, std::vector<uint32_t>{12});
    EXPECT_EQ(pd.map.size(), 2u);

    // Its id taken by another process (another start time): a removal and an addition.
    auto newcomer = sample_process(12, L"/bin/newcomer", 3);
    newcomer.start_time += 60;
    Network_Packet taken = message(net_msg__type::difference_update, uint32_t(2), uint8_t(2), uint32_t(12),
                                   uint8_t(0), uint32_t(12));
    newcomer.write_packet(taken);
    link.receive(taken);
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_EQ(pd.removed, std::vector<uint32_t>{12});
    EXPECT_EQ(pd.added, std::vector<uint32_t>{12});
    EXPECT_EQ(std::wstring(pd.map.at(12).path), L"/bin/newcomer");
    EXPECT_EQ(pd.map.size(), 2u);

    // A later full list replaces the map rather than adding to it.
    link.receive(full_update({sample_process(11, L"/bin/eleven", 1)}));
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_EQ(pd.map.size(), 1u);
    EXPECT_EQ(pd.map.count(11), 1u);
}

// The list stops at the client's process limit, whether a full list or
// differences bring it there: the message is refused, the list
// emptied and the connection dropped with one line. Only the newest lines of a
// log message that the pane keeps are handed on, each cut to its bound.
TEST(NetworkDispatcher, RecordsAndLogLinesStayWithinTheClientsBounds)
{
    // A difference message of count kind 0 entries with consecutive ids from first, each a full
    // record; line sets every record's command line.
    auto adding = [](uint32_t first, uint32_t count, const std::wstring& line = L"") {
        Network_Packet p = message(net_msg__type::difference_update);
        p.append(count);
        for (uint32_t i = 0; i < count; ++i) {
            p.append(uint8_t(0));
            p.append(first + i);
            process_info__snapshot s = sample_process(first + i, L"/bin/x", 1);
            s.command_line = line;
            s.write_packet(p);
        }
        return p;
    };
    {
        client_under_test t;
        test_link link(true);
        // Exactly at the limit is accepted; one process more is what the next message brings.
        link.receive(adding(1, CQUM_Client__max_processes));
        ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
        EXPECT_EQ(t.impl.process_data.map.size(), CQUM_Client__max_processes);
        // One addition past 65536 refuses the whole message, empties the list and drops the
        // connection.
        link.receive(adding(CQUM_Client__max_processes + 1, 1));
        EXPECT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::dropped);
        EXPECT_TRUE(t.impl.process_data.map.empty());
        EXPECT_TRUE(
            t.has_line(L"net__difference_update (processes):: Refused: 65537 is past the client's limit "
                       L"of 65536"));
        // Two calls: one for the accepted batch and one that shows the emptied list.
        EXPECT_EQ(t.process_calls, 2) << "the view hears of the emptied list";
    }
    {
        client_under_test t;
        test_link link(true);
        // Six lines arrive ("0" to "3", the rows line and the long line); keeping three leaves
        // "3", the rows line and the long line.
        t.impl.server_log_keep = 3;
        Network_Packet p = message(net_msg__type::server_log);
        p.append(uint32_t(6));
        for (int i = 0; i < 4; ++i)
            logbuf().append(logbuf::text(std::to_wstring(i))).write_packet(p);
        std::wstring rows;
        // One hundred rows alternating LF and CR LF, so the line holds one hundred breaks and CR
        // LF is counted once per row.
        for (int i = 0; i < 100; ++i)
            rows += i % 2 ? L"r\r\n" : L"r\n";
        logbuf().append(logbuf::text(L"a")).append(logbuf::text(rows)).write_packet(p);
        // Ten characters past the text bound, so the kept line is the bound plus the
        // seven-character marker " …[cut]".
        logbuf()
            .append(logbuf::text(std::wstring(CQUM_Client__max_log_line_text + 10, L'w')))
            .write_packet(p);
        link.receive(p);
        ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
        ASSERT_EQ(t.server_log.lines.size(), 3u);
        EXPECT_EQ(t.server_log.lines[0], L"3");
        // Cut at its 64th break (CR LF counting once), the rows before it kept.
        const std::wstring& cut_rows = t.server_log.lines[1];
        EXPECT_EQ(std::count(cut_rows.begin(), cut_rows.end(), L'\n'), 63);
        EXPECT_EQ(cut_rows.substr(cut_rows.size() - 8), L"r \u2026[cut]");
        // CQUM_Client__max_log_line_text + 7: the text cut at its bound and the space, ellipsis
        // and "[cut]" appended.
        EXPECT_EQ(t.server_log.lines[2].size(), CQUM_Client__max_log_line_text + 7);
        EXPECT_EQ(t.server_log.lines[2].substr(CQUM_Client__max_log_line_text), L" \u2026[cut]");
    }
}

TEST(NetworkDispatcher, AFrameIsKeptWholeUntilComplete)
{
    client_under_test t;
    test_link link(true);
    Network_Packet p;
    net_msg__build_pacekeeper_state(p, true);
    // The whole frame as it would sit on the wire under the link's key, so the test can split it
    // at any byte.
    const byte_vector wire = NetSock__encode_frame(p.payload, link.conn.key.key, link.conn.key.iv);
    // Splits inside the length prefix, right after its four bytes, and one byte short of the end.
    for (size_t part : {size_t(2), size_t(4), wire.size() - 1}) {
        // A new link for each split but the same client, so the pacekeeper vector collects one
        // entry per split.
        test_link partial(true);
        partial.receive_raw(byte_vector(wire.begin(), wire.begin() + std::ptrdiff_t(part)));
        EXPECT_EQ(t.impl.dispatch(partial), CQUM_Client__dispatch_result::incomplete);
        // An incomplete frame takes no bytes off the ring; the next call must find the prefix
        // where it was.
        EXPECT_EQ(partial.bytes.receive_buffered_size(), part) << "nothing taken off";
        partial.receive_raw(byte_vector(wire.begin() + std::ptrdiff_t(part), wire.end()));
        EXPECT_EQ(t.impl.dispatch(partial), CQUM_Client__dispatch_result::handled);
        EXPECT_EQ(partial.bytes.receive_buffered_size(), 0u);
    }
    // Three splits, three whole frames, three callbacks.
    EXPECT_EQ(t.pacekeeper.size(), 3u);
}

TEST(NetworkDispatcher, ServerLogAndSamples)
{
    client_under_test t;
    test_link link(true);
    // Two lines after the count; the complete variant clears the server pane once before handing
    // them on.
    Network_Packet complete = message(net_msg__type::server_log__complete);
    complete.append(uint32_t(2));
    logbuf().append(logbuf::text(L"first")).write_packet(complete);
    logbuf().append(logbuf::text(L"second")).write_packet(complete);
    link.receive(complete);
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_EQ(t.server_clears, 1);
    EXPECT_EQ(t.server_log.lines, (std::vector<std::wstring>{L"first", L"second"}));

    // The loads arrive as IEEE 754 bits and stay exact.
    const double odd = std::nextafter(12.5, 13.0);
    Network_Packet sample;
    net_msg__build_sys_info_update(sample, {{odd, 99.75}, 8000, 3000, 5000});
    link.receive(sample);
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    ASSERT_EQ(t.stats_calls.size(), 1u);
    EXPECT_EQ(t.stats_calls[0], std::make_pair(std::vector<double>{odd, 99.75}, true));
    // The processor count is the number of loads in the last sample.
    EXPECT_EQ(t.impl.cpu_count(), 2u);
    EXPECT_EQ(t.impl.cpu_stats.total, 8000u);
    EXPECT_EQ(t.impl.cpu_stats.used, 3000u);
    EXPECT_EQ(t.impl.cpu_stats.available, 5000u);

    // History: an empty record first, then each sample; redraw on the last only.
    t.stats_calls.clear();
    // Two samples, the first with one load and the second with two, so the calls can be told apart
    // by their loads.
    Network_Packet history = message(net_msg__type::sys_info__complete_history);
    history.append(uint32_t(2));
    net_msg__append_sys_sample(history, {{1.0}, 1, 1, 0});
    net_msg__append_sys_sample(history, {{2.0, 3.0}, 2, 1, 1});
    link.receive(history);
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    const std::vector<std::pair<std::vector<double>, bool>> expected = {
        {{}, true}, {{1.0}, false}, {{2.0, 3.0}, true}};
    EXPECT_EQ(t.stats_calls, expected);
    EXPECT_TRUE(t.has_line(L"[10.0.0.1:1021] => Received full sys_info history"));

    t.stats_calls.clear();
    // A count of zero still sends the empty record with redraw, and leaves no processors counted.
    Network_Packet none = message(net_msg__type::sys_info__complete_history);
    none.append(uint32_t(0));
    link.receive(none);
    ASSERT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::handled);
    EXPECT_EQ(t.stats_calls, (std::vector<std::pair<std::vector<double>, bool>>{{{}, true}}));
    EXPECT_EQ(t.impl.cpu_count(), 0u);
}

TEST(NetworkDispatcher, ListenersHearResponsesAndMayChangeTheList)
{
    client_under_test t;
    test_link link(true);
    std::vector<std::wstring> heard;
    // added is zero until the first listener call, which is how the lambda knows to add only once.
    uint32_t a = 0, b = 0, added = 0;
    // Whichever of a and b runs first (handles are drawn at random) removes
    // the other and adds a third: the removed one is not called, the added
    // one only from the next pair on.
    auto listener = [&](const wchar_t* self, uint32_t* other) {
        return [&, self, other](const std::wstring& name, const std::wstring& value) {
            heard.push_back(std::wstring(self) + L" " + name + L"=" + value);
            // Removes the other listener while the response is being delivered, so it must not be
            // called for later pairs.
            t.impl.remove_variable_listener(*other);
            if (!added)
                added = t.impl.add_variable_listener(
                    [&](const std::wstring& n, const std::wstring&) { heard.push_back(L"added " + n); });
        };
    };
    // Handles are known only after registration, hence the comparison next to decide which
    // listener runs first.
    a = t.impl.add_variable_listener(listener(L"a", &b));
    b = t.impl.add_variable_listener(listener(L"b", &a));
    // The test relies on listeners being called in ascending handle order within one pair.
    const std::wstring first = a < b ? L"a" : L"b";

    // Three pairs: two known names and SERVER__bogus last, so the drop happens after two pairs are
    // delivered.
    Network_Packet r = message(net_msg__type::variable__response);
    r.append(uint32_t(3));
    r.append(std::wstring(L"SERVER__rules_topdown"));
    r.append(std::wstring(L"00"));
    r.append(std::wstring(L"SERVER__recent_connections"));
    r.append(std::wstring(L""));
    r.append(std::wstring(L"SERVER__bogus"));
    r.append(std::wstring(L"x"));
    link.receive(r);
    // Dropped because of the third pair, yet the two earlier pairs have already reached the
    // listeners.
    EXPECT_EQ(t.impl.dispatch(link), CQUM_Client__dispatch_result::dropped);
    // The added listener's place in the second round depends on its handle.
    ASSERT_EQ(heard.size(), 3u) << "pairs before the unknown one reach the listeners";
    EXPECT_EQ(heard[0], first + L" SERVER__rules_topdown=00");
    const std::vector<std::wstring> second_round = {first + L" SERVER__recent_connections=",
                                                    L"added SERVER__recent_connections"};
    // Sorted, so the check holds whichever of the two listeners the second pair reaches first.
    std::vector<std::wstring> got(heard.begin() + 1, heard.end());
    std::sort(got.begin(), got.end());
    std::vector<std::wstring> want = second_round;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(t.has_line(L"variable__response:: Processing response for \"SERVER__rules_topdown\""));
    EXPECT_TRUE(t.has_line(L"variable__response:: Unrecognized variable type"));
    // remove_variable_listener returns a bool: the one removed during delivery gives false, the
    // survivor true, so the sum is one.
    EXPECT_EQ(t.impl.remove_variable_listener(a) + t.impl.remove_variable_listener(b), 1);
    EXPECT_TRUE(t.impl.remove_variable_listener(added));
}

TEST(NetworkDispatcher, ListenerHandlesRunOut)
{
    client_under_test t;
    // One slot per handle from zero to the maximum, to catch a handle given out twice.
    std::vector<bool> taken(CQUM_Client__listener_handle_max + 1, false);
    for (uint32_t i = 0; i <= CQUM_Client__listener_handle_max; ++i) {
        const uint32_t h = t.impl.add_variable_listener([](const std::wstring&, const std::wstring&) {});
        ASSERT_LE(h, CQUM_Client__listener_handle_max);
        ASSERT_FALSE(taken[h]);
        taken[h] = true;
    }
    // Every handle is taken, so one more registration throws rather than reusing one.
    EXPECT_THROW(t.impl.add_variable_listener([](const std::wstring&, const std::wstring&) {}),
                 std::runtime_error);
    EXPECT_TRUE(t.impl.remove_variable_listener(5));
    // Handle 5 is the only free one, so the next registration must get it.
    EXPECT_EQ(t.impl.add_variable_listener([](const std::wstring&, const std::wstring&) {}), 5u);
}

TEST(NetworkDispatcher, QueuesLeaveOnceAfterAuthentication)
{
    client_under_test t;
    test_link link(false);
    // A pid, a path and a start time together name the process the command targets.
    const process_identifier target(4321, L"/usr/bin/target", 1700000000);
    t.impl.send_commands({process__network_command(process_command__terminate, target)});
    t.impl.request_variable(L"SERVER__rules_parallel");
    // The same name twice is asked for once, as the names read back below show.
    t.impl.request_variable(L"SERVER__rules_parallel");
    t.impl.request_variable(L"SERVER__whitelist_blacklist");
    t.impl.write_variable(L"SERVER__whitelist_blacklist", L"block => 1.2.3.4");
    // Two writes to one variable are both kept, in the order given.
    t.impl.write_variable(L"SERVER__whitelist_blacklist", L"allow => *.*.*.*");

    // No data yet: the call handles nothing, sends nothing and returns false.
    EXPECT_FALSE(t.impl.OnReceive(link));
    EXPECT_TRUE(link.sent.empty()) << "nothing leaves before authentication";
    link.receive(auth_response(16, 16));
    EXPECT_TRUE(t.impl.OnReceive(link));
    // The call that handles the response answers it with a keep-alive under
    // the session key at once, so that the server counts the session as
    // proven; the queues wait for the next call.
    ASSERT_EQ(link.sent.size(), 1u);
    {
        // link.sent holds payloads, so the type is simply the first byte.
        Network_Packet proof;
        proof.payload = link.sent[0];
        uint8_t type = 0;
        ASSERT_TRUE(proof.read(type));
        EXPECT_EQ(type, uint8_t(net_msg__type::keep_alive));
    }
    // Cleared so the queued messages start at index zero.
    link.sent.clear();
    // This pass handles no message and returns false, yet sends the three queues: commands,
    // requests and writes.
    EXPECT_FALSE(t.impl.OnReceive(link));
    ASSERT_EQ(link.sent.size(), 3u);
    EXPECT_EQ(t.sent, 1) << "one sent callback per pass";

    Network_Packet in;
    in.payload = link.sent[0];
    uint8_t type = 0;
    ASSERT_TRUE(in.read(type));
    EXPECT_EQ(type, uint8_t(net_msg__type::client_immediate_action));
    net_msg::client_immediate_action batch;
    ASSERT_TRUE(batch.read_packet(in));
    ASSERT_EQ(batch.commands.size(), 1u);
    EXPECT_EQ(batch.commands[0].opcode(), process_command__terminate);
    EXPECT_EQ(batch.commands[0].target(), target);

    // A cursor of one skips the type byte the readers do not expect.
    in.payload = link.sent[1];
    in.cursor = 1;
    std::vector<std::wstring> names;
    ASSERT_TRUE(net_msg__read_names(in, names));
    EXPECT_EQ(names, (std::vector<std::wstring>{L"SERVER__rules_parallel", L"SERVER__whitelist_blacklist"}));

    in.payload = link.sent[2];
    in.cursor = 1;
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    bool count_read = false;
    // count_read is an out flag that the pair reader sets beside the pairs.
    ASSERT_TRUE(net_msg__read_pairs(in, pairs, count_read));
    const std::vector<std::pair<std::wstring, std::wstring>> in_order = {
        {L"SERVER__whitelist_blacklist", L"block => 1.2.3.4"},
        {L"SERVER__whitelist_blacklist", L"allow => *.*.*.*"}};
    EXPECT_EQ(pairs, in_order);

    // The queues are empty after the pass that sent them, so a third pass adds nothing and fires
    // no sent callback.
    EXPECT_FALSE(t.impl.OnReceive(link));
    EXPECT_EQ(link.sent.size(), 3u) << "each leaves once";
    EXPECT_EQ(t.sent, 1);
}

TEST(NetworkDispatcher, QueuesSurviveTheSameServerAndGoWithAnother)
{
    // Nothing listens on these ports; the connection threads fail and retry.
    struct change_t {
        const char* what;
        const wchar_t* address;
        const wchar_t* passphrase;
        bool kept;
    };
    // Blanks around the port still name the same server; port 65536 is out of range, so that
    // Connect is refused and the old server and queues remain.
    const change_t changes[] = {
        {"same server", L"127.0.0.1:1", L"secret", true},
        {"same server, blanks around the port", L"127.0.0.1: 1 ", L"secret", true},
        {"another port", L"127.0.0.1:2", L"secret", false},
        {"another host", L"127.0.0.2:1", L"secret", false},
        {"another passphrase", L"127.0.0.1:1", L"secret2", false},
        {"refused address: nothing changes", L"127.0.0.1:65536", L"other", true},
    };
    for (const change_t& c : changes) {
        SCOPED_TRACE(c.what);
        client_under_test t;
        // Zero means the first Connect was accepted; the queues fill against this server.
        ASSERT_EQ(t.impl.Connect(L"127.0.0.1:1", L"secret", true), 0);
        t.impl.send_commands({process__network_command(process_command__terminate, process_identifier())});
        t.impl.request_variable(L"SERVER__rules_parallel");
        t.impl.write_variable(L"SERVER__rules_parallel", L"");
        // The result is not checked, since the refused case is expected to fail.
        t.impl.Connect(c.address, c.passphrase, true);
        // A fresh authenticated link flushes whatever queues survived: three messages if kept,
        // none if they went with the old server.
        test_link link(true);
        t.impl.flush_queues(link);
        EXPECT_EQ(link.sent.size(), c.kept ? 3u : 0u);
        // Stops the retrying connection before the next case builds its own client.
        t.impl.Disconnect();
    }
}
