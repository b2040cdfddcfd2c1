// The real main window against a scripted hostile server: the real
// handshake, then one attack per test, sized down to where its effect shows.
// Throughout, the GUI thread answers a queued call within 250 ms and the
// process stays under a stated memory bound; the real program ends in order
// on SIGTERM while attacked, and a peer that trickles bytes is dropped at the
// 30 s time-out with the status saying so.
#include "tests/client/app/hostile/hostile_peer.h"
#include "tests/client/app/hostile/window_probe.h"
#include "tests/client/app/main_window_fixture.h"
#include "tests/server/server_process.h"
#include "tests/support/eventually.h"

#include "client/app/statusbar.h"
#include "client/config/client_config.h"
#include "client/net/network_client.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/log_display__impl.h"
#include "client/widgets/simple_blitter.h"
#include "foundation/logbuf.h"
#include "protocol/process_snapshot.h"

#include <QMetaObject>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

namespace
{

const std::wstring passphrase = L"hostile peer test";

// The bound for the whole test process under the sanitizers: the client
// keeps at most 96 MiB of decoded messages waiting, and each attack below
// stays within the client's own bounds (a list of records, 2,000 log rows of
// at most 16,384 characters). A fault that stores per wire count passes it
// by far.
constexpr uint64_t resident_bound = uint64_t(1536) << 20;

process_info__snapshot record(uint32_t pid, std::wstring path = L"/usr/bin/x", std::wstring line = L"x")
{
    process_info__snapshot s;
    s.pid = pid;
    s.path = std::move(path);
    s.command_line = std::move(line);
    s.owner_user = L"user";
    s.thread_count = 0xFFFFFFFFu;
    s.handle_count = 0xFFFFFFFFu;
    s.priority_class = 0x20;
    s.priority_error = priority_error__none;
    return s;
}

Network_Packet full_list(uint32_t first, uint32_t count, const std::wstring& path = L"/usr/bin/x",
                         const std::wstring& line = L"x")
{
    Network_Packet p = script_message(net_msg__type::full_update);
    p.append(count);
    for (uint32_t i = 0; i < count; ++i) {
        p.append(first + i);
        record(first + i, path, line).write_packet(p);
    }
    return p;
}

struct HostileServer : MainWindowFixture {
    HostileServer() { passphrase = ::passphrase; }

    // Runs the window against the script for the given time, probing the GUI
    // thread; the client must have authenticated at least once.
    void attack_for(const hostile_server::attack& script, int ms,
                    const std::function<void(QUM__client_instance__Impl&)>& setup = {})
    {
        hostile_server server(passphrase, script);
        QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
        w.main_form().resize(900, 700);
        if (setup)
            setup(w);
        ASSERT_TRUE(pump_until([&] { return server.authenticated.load() >= 1; }, 30000));
        // The window's own first layout and paints (and a dialog's) under way.
        pump_until([] { return false; }, setup ? 2000 : 1000);
        expect_window_answering_for(ms, resident_bound, longest_wait, peak);
        // The window still ends in order while the server goes on.
        w.request_exit();
        EXPECT_TRUE(pump_until([&] { return w.finished(); }, 5000));
        connections = server.accepted;
    }

    int64_t longest_wait = 0;
    uint64_t peak = 0;
    int connections = 0;
};

// Each attack runs for a few seconds against the window.
TEST_F(HostileServer, FloodsAndHugeCountsLeaveTheWindowAnsweringInBoundedMemory)
{
    struct attack_case {
        const char* what;
        hostile_server::attack script;
        std::function<void(QUM__client_instance__Impl&)> setup = {};
    };
    // 4,000,000 empty log lines: 16 MB inflated from a few kilobytes.
    const Network_Packet empty_lines = [] {
        Network_Packet p = script_message(net_msg__type::server_log);
        p.append(uint32_t(4000000));
        for (uint32_t i = 0; i < 4000000; ++i)
            p.append(uint32_t(0));
        return p;
    }();
    // One line of 4,000,000 line breaks.
    const Network_Packet breaks = [] {
        Network_Packet p = script_message(net_msg__type::server_log);
        p.append(uint32_t(1));
        logbuf().append(logbuf::text(std::wstring(4000000, L'\n'))).write_packet(p);
        return p;
    }();
    // A row of 4,000,000 characters.
    const Network_Packet long_row = [] {
        Network_Packet p = script_message(net_msg__type::server_log);
        p.append(uint32_t(1));
        logbuf()
            .append(logbuf::color_named(L"NORMAL"))
            .append(logbuf::text(std::wstring(4000000, L'W')))
            .write_packet(p);
        return p;
    }();
    // Paths and command lines near the record bound, in a list the window shows.
    const Network_Packet long_strings =
        full_list(1, 40, L"/" + std::wstring(4000, L'p'), std::wstring(900000, L'c'));
    // More processes than the client keeps, in one list and in differences.
    const Network_Packet too_many = full_list(1, CQUM_Client__max_processes + 1);
    auto added = [](uint32_t first, uint32_t count) {
        Network_Packet p = script_message(net_msg__type::difference_update);
        p.append(count);
        for (uint32_t i = 0; i < count; ++i) {
            p.append(uint8_t(0));
            p.append(first + i);
            record(first + i).write_packet(p);
        }
        return p;
    };
    // 100,000 two-byte rules in a rule-list answer.
    const Network_Packet rules = [] {
        Network_Packet list;
        list.append(uint64_t(100000));
        for (int i = 0; i < 100000; ++i)
            list.append(uint16_t(0));
        std::wstring hex;
        static const wchar_t digits[] = L"0123456789abcdef";
        for (uint8_t b : list.payload) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        Network_Packet p = script_message(net_msg__type::variable__response);
        p.append(uint32_t(2));
        p.append(std::wstring(L"SERVER__rules_parallel"));
        p.append(hex);
        p.append(std::wstring(L"SERVER__rules_topdown"));
        p.append(hex);
        return p;
    }();
    const Network_Packet keep_alive = script_message(net_msg__type::keep_alive);
    Network_Packet toggle = script_message(net_msg__type::pacekeeper_state);
    toggle.append(uint8_t(1));

    const std::vector<attack_case> cases = {
        {"empty log lines",
         [&](hostile_connection& c) {
             const byte_vector frame = c.frame(empty_lines);
             while (c.send_raw(frame) && c.wait(500)) {
             }
         }},
        {"line breaks in one line",
         [&](hostile_connection& c) {
             const byte_vector frame = c.frame(breaks);
             while (c.send_raw(frame) && c.wait(500)) {
             }
         }},
        {"a row of millions of characters",
         [&](hostile_connection& c) {
             const byte_vector frame = c.frame(long_row);
             while (c.send_raw(frame) && c.wait(500)) {
             }
         }},
        {"long paths and command lines",
         [&](hostile_connection& c) {
             const byte_vector frame = c.frame(long_strings);
             while (c.send_raw(frame) && c.wait(1000)) {
             }
         }},
        {"more processes than kept",
         [&](hostile_connection& c) {
             c.send(too_many);
             c.wait(5000);
         }},
        // New processes without end (the refusal at the limit is the
        // dispatcher's test).
        {"differences that keep adding processes",
         [&](hostile_connection& c) {
             c.send(full_list(1, 10));
             for (uint32_t first = 100; c.send(added(first, 200)); first += 200)
                 if (!c.wait(200))
                     break;
         },
         // The columns' fit to their widest cell is measured on its own: here
         // the records' way through the client.
         [](QUM__client_instance__Impl& w) { w.config().list__auto_fit_columns.value = false; }},
        {"rule lists of 100,000 rules",
         [&](hostile_connection& c) {
             const byte_vector frame = c.frame(rules);
             while (c.send_raw(frame) && c.wait(300)) {
             }
         },
         // With both rule pages open.
         [](QUM__client_instance__Impl& w) { w.OnMenu__Settings(client__settings_tab__parallel); }},
        {"keep-alives and toggles without pause",
         [&](hostile_connection& c) {
             const byte_vector a = NetSock__encode_frame(keep_alive.payload, c.key.key, c.key.iv);
             const byte_vector b = NetSock__encode_frame(toggle.payload, c.key.key, c.key.iv);
             byte_vector burst;
             for (int i = 0; i < 1000; ++i)
                 burst.insert(burst.end(), (i % 2 ? a : b).begin(), (i % 2 ? a : b).end());
             while (c.send_raw(burst)) {
             }
         }},
    };
    for (const attack_case& a : cases) {
        SCOPED_TRACE(a.what);
        attack_for(a.script, 4000, a.setup);
        window.reset();
        std::cout << "[ attack   ] " << a.what << ": longest GUI wait " << longest_wait
                  << " ms, peak resident " << (peak >> 20) << " MiB, " << connections << " connection(s)\n";
        peak = 0;
    }
}

// Log lines of control characters at the message bound, a message of 62.5 Mi
// characters a second, with the Server tab in view: every row the view keeps
// is as long as a row may be, and the view redraws while they arrive. The
// window answers throughout while the rows keep coming.
TEST_F(HostileServer, ALogFloodAtTheMessageBoundLeavesTheWindowAnswering)
{
    // C0 controls and DEL, one UTF-8 byte each.
    std::wstring controls = L"\x7F";
    for (wchar_t c = 1; c < 0x20; ++c)
        if (c != L'\r' && c != L'\n')
            controls += c;
    std::wstring long_text;
    while (long_text.size() < CQUM_Client__max_log_line_text)
        long_text += controls;
    long_text.resize(CQUM_Client__max_log_line_text);
    // 500 lines of 128 Ki characters: 62.5 Mi characters, within the 64 MiB a
    // message may inflate to.
    const Network_Packet message = [&] {
        Network_Packet p = script_message(net_msg__type::server_log);
        p.append(uint32_t(500));
        for (int i = 0; i < 500; ++i)
            logbuf().append(logbuf::color_named(L"NORMAL")).append(logbuf::text(long_text)).write_packet(p);
        return p;
    }();
    hostile_server server(passphrase, [&](hostile_connection& c) {
        const byte_vector frame = c.frame(message);
        while (c.send_raw(frame) && c.wait(1000)) {
        }
    });
    QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
    w.main_form().resize(900, 700);
    w.log_panel().tab_bar().setCurrentIndex(0);
    // Measured once the flood's rows are coming in (its first message takes
    // a while to decode under the sanitizers).
    ASSERT_TRUE(pump_until([&] { return w.log_panel().server_pane().count() > 0; }, 60000))
        << ss_wide_to_utf8(client_log());
    expect_window_answering_for(8000, resident_bound, longest_wait, peak);
    // Rows of the flood kept coming (each cut to what a row keeps).
    EXPECT_GT(w.log_panel().server_pane().count(), 100u);
    std::cout << "[ attack   ] log flood: longest GUI wait " << longest_wait << " ms, peak resident "
              << (peak >> 20) << " MiB\n";
    // The window still ends in order while the server goes on (room for a
    // loaded machine: a message of 64 MiB may be in the decoder).
    w.request_exit();
    EXPECT_TRUE(pump_until([&] { return w.finished(); }, 15000));
}

// Refused messages drop the connection with one line; the next attempt waits
// the pause, so a server that breaks the protocol at once gets at most about
// two connections a second; the status totals do not wrap.
TEST_F(HostileServer, RefusalsCostOneLineAndThePauseAndTotalsDoNotWrap)
{
    std::atomic<bool> sent_records{false};
    hostile_server server(passphrase, [&](hostile_connection& c) {
        if (!sent_records.exchange(true)) {
            // Two records claiming 2^32 - 1 threads and handles each.
            c.send(full_list(1, 2));
            c.wait(1500);
        }
        Network_Packet broken = script_message(net_msg__type::difference_update);
        broken.append(uint32_t(0x7FFFFFFF));
        c.send(broken);
        c.wait(3000);
    });
    QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
    ASSERT_TRUE(
        pump_until([&] { return w.statusbar().threads_total().get_text() == "Threads: 8589934590"; }, 30000))
        << w.statusbar().threads_total().get_text();
    EXPECT_EQ(w.statusbar().handles_total().get_text(), "Handles: 8589934590");
    ASSERT_TRUE(pump_until([&] { return server.accepted.load() >= 2; }, 30000));
    const int before = server.accepted;
    QElapsedTimer clock;
    clock.start();
    pump_until([] { return false; }, 3000);
    const int during = server.accepted - before;
    EXPECT_LE(during, 7) << "connections in 3 s";
    EXPECT_GE(during, 3);
    const auto times = server.accept_times();
    for (size_t i = 2; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(450)) << "attempt " << i;
    const std::wstring log = client_log();
    const auto lines = [&](const std::wstring& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_GE(lines(L"net__difference_update:: Refused: 2147483647 is past the client's limit"), 3u);
    EXPECT_LE(lines(L"net__difference_update:: Refused"), size_t(server.accepted.load()));
}

// Before authentication the client refuses a large frame as soon as its
// length is in, without waiting for (or inflating) its body.
TEST_F(HostileServer, ALargeFrameBeforeAuthenticationIsRefusedAtItsLength)
{
    std::atomic<bool> closed_at_once{false};
    hostile_server server(
        passphrase,
        [&](hostile_connection& c) {
            Network_Packet challenge;
            if (!c.receive(challenge))
                return;
            byte_vector head(4);
            const uint32_t length = 1u << 20;
            std::memcpy(head.data(), &length, 4);
            c.send_raw(head);
            for (int i = 0; i < 200 && !closed_at_once; ++i)
                closed_at_once = c.client_closed(10);
        },
        false);
    QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
    EXPECT_TRUE(pump_until([&] { return closed_at_once.load(); }, 30000));
    EXPECT_NE(client_log().find(L"Received corrupt packet, or unknown protocol message"), std::wstring::npos);
    (void)w;
}

// A peer that completes the handshake and then trickles one byte a second of
// a frame that never ends is dropped at the 30 s time-out, counted from the
// last whole frame, and the status says so.
TEST_F(HostileServer, ATricklingServerIsDroppedAtTheTimeOut)
{
    hostile_server server(passphrase, [&](hostile_connection& c) {
        byte_vector head(4);
        const uint32_t length = 1u << 16;
        std::memcpy(head.data(), &length, 4);
        if (!c.send_raw(head))
            return;
        while (c.send_raw(byte_vector(1, 0x55)) && c.wait(1000)) {
        }
    });
    QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
    ASSERT_TRUE(pump_until([&] { return server.authenticated.load() >= 1; }, 30000));
    QElapsedTimer clock;
    clock.start();
    const std::string expected =
        "Status: [127.0.0.1:" + std::to_string(server.port) + "] => connection timeout";
    ASSERT_TRUE(pump_until([&] { return w.statusbar().status_line().get_text() == expected; }, 45000))
        << w.statusbar().status_line().get_text() << "\n"
        << ss_wide_to_utf8(client_log());
    EXPECT_GE(clock.elapsed(), 28000);
    EXPECT_NE(client_log().find(L"connection timeout"), std::wstring::npos);
}

// The real program, attacked, ends within 2 s of SIGTERM and saves its
// configuration on the way out, also while its GUI thread is flooded or stuck
// in a long call: the stop is served off the GUI thread, which ends in order
// when it can, and the program saves and ends from there when it cannot.
struct program_attack {
    const char* what;
    Network_Packet (*message)();
    int pause_ms;
    // The program's GUI thread stuck in one long call from 8 s after its start.
    bool stalled;
};

void PrintTo(const program_attack& attack, std::ostream* out)
{
    *out << attack.what;
}

Network_Packet empty_log_lines()
{
    Network_Packet p = script_message(net_msg__type::server_log);
    p.append(uint32_t(4000000));
    for (uint32_t i = 0; i < 4000000; ++i)
        p.append(uint32_t(0));
    return p;
}

Network_Packet whole_lists()
{
    return full_list(1, CQUM_Client__max_processes);
}

struct HostileServerProgram : ::testing::TestWithParam<program_attack> {
};

TEST_P(HostileServerProgram, SigtermEndsTheAttackedClientInOrder)
{
    namespace fs = std::filesystem;
    const program_attack& attack = GetParam();
    const Network_Packet attack_message = attack.message();
    const fs::path folder = fs::temp_directory_path() / ("qum_hostile_program_" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "runtime");
    fs::permissions(folder / "runtime", fs::perms::owner_all);
    hostile_server server(passphrase, [&](hostile_connection& c) {
        const byte_vector frame = c.frame(attack_message);
        while (c.send_raw(frame) && c.wait(attack.pause_ms)) {
        }
    });

    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen",
                                 "XDG_DOCUMENTS_DIR=" + folder.string(),
                                 "HOME=" + folder.string(),
                                 "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
                                 "QUM_CLIENT_SERVER=127.0.0.1:" + std::to_string(server.port),
                                 "QUM_CLIENT_PASSPHRASE=hostile peer test",
                                 "PATH=/usr/bin:/bin",
                                 "ASAN_OPTIONS=detect_leaks=0"};
    constexpr int stall_after_ms = 8000;
    if (attack.stalled)
        env.push_back("QUM_CLIENT_TEST_STALL=" + std::to_string(stall_after_ms) + ":30000");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = spawn({std::string(QUM_BIN_DIR) + "/QUM_Client"}, env);
    ASSERT_GT(pid, 0);

    // Attacked for a few seconds once it has authenticated (and stuck by then).
    EXPECT_TRUE(
        eventually([&] { return server.authenticated.load() >= 1; }, std::chrono::milliseconds(30000)));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (attack.stalled)
        std::this_thread::sleep_until(started + std::chrono::milliseconds(stall_after_ms + 2000));
    const fs::path arc = folder / "Bellcastworks" / "QUM" / "client" / "client.arc";
    EXPECT_FALSE(fs::exists(arc)) << "nothing saved before the stop";
    kill(pid, SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    int status = 0;
    const bool ended =
        eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(2000));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "still running 2 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::is_regular_file(arc)) << "the configuration was saved on the way out";
    std::cout << "[ sigterm  ] " << attack.what << ": ended after " << took.count() << " ms\n";
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileServerProgram,
    ::testing::Values(program_attack{"empty log lines", empty_log_lines, 200, false},
                      program_attack{"full lists of 65,536 processes every 250 ms", whole_lists, 250, false},
                      program_attack{"empty log lines, the GUI thread stuck", empty_log_lines, 200, true}));

} // namespace
