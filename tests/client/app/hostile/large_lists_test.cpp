// The real main window against a scripted server that sends large lists,
// each message within the client's bounds: full lists of 65,536 processes
// every 250 ms and records with command lines of a million characters. The
// GUI thread answers a queued call within 250 ms throughout, resident memory
// stays under the bound, and the view shows whole lists, in order.
#include "tests/client/app/hostile/hostile_peer.h"
#include "tests/client/app/hostile/window_probe.h"
#include "tests/client/app/main_window_fixture.h"

#include "client/net/network_client.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"
#include "client/widgets/fader_form.h"
#include "protocol/process_snapshot.h"

#include <QMetaObject>

#include <fstream>

namespace
{

const std::wstring passphrase = L"large lists test";

// The whole test process under the sanitizers (their shadow and quarantine
// included), holding the server's copy of each message too. The client's
// own bound for a full list at the text bound, stated in the README, is
// below it; a client that kept every list it was sent, or applied a list
// beside two more waiting, passes it.
constexpr uint64_t resident_bound = uint64_t(1536) << 20;

process_info__snapshot record(uint32_t pid, const std::wstring& line, double cpu = 0)
{
    process_info__snapshot s;
    s.pid = pid;
    s.path = L"/usr/lib/program-" + std::to_wstring(pid % 300) + L"/worker";
    if (line.empty())
        s.command_line = s.path + CStdStr<wchar_t>(L" --id=" + std::to_wstring(pid));
    else
        s.command_line = line;
    s.owner_user = L"user";
    s.priority_class = 0x20;
    s.priority_error = priority_error__none;
    s.cpu_now = cpu;
    s.thread_count = 1;
    return s;
}

Network_Packet full_list(uint32_t count, const std::wstring& line = L"", double cpu = 0)
{
    Network_Packet p = script_message(net_msg__type::full_update);
    p.append(count);
    for (uint32_t pid = 1; pid <= count; ++pid) {
        p.append(pid);
        record(pid, line, cpu).write_packet(p);
    }
    return p;
}

// A command line of a million characters, told apart by its first ones.
std::wstring huge_line(uint32_t n)
{
    return std::to_wstring(n) + std::wstring(1000000, L'c');
}

struct LargeLists : MainWindowFixture {
    LargeLists() { passphrase = ::passphrase; }

    client__process_list__model& model() { return window->processes().model_of_list(); }

    // Runs the window against the script for the given time, probing the GUI
    // thread; then `after` while the server goes on, and the window ends.
    void attack_for(
        const hostile_server::attack& script, int ms,
        const std::function<void(QUM__client_instance__Impl&)>& after,
        const std::function<void()>& each_pass = [] {})
    {
        hostile_server server(passphrase, script);
        QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
        w.main_form().resize(900, 700);
        ASSERT_TRUE(pump_until([&] { return server.authenticated.load() >= 1; }, 30000));
        expect_window_answering_for(ms, resident_bound, longest_wait, peak, each_pass);
        after(w);
        w.request_exit();
        EXPECT_TRUE(pump_until([&] { return w.finished(); }, 5000));
    }

    void expect_sorted_by_executable()
    {
        for (int r = 1; r < model().rowCount(); ++r)
            ASSERT_FALSE(
                client__process_list__less(*model().row_at(r), *model().row_at(r - 1), plc__executable))
                << "row " << r;
    }

    int64_t longest_wait = 0;
    uint64_t peak = 0;
};

// Full lists of the most processes the client keeps, four a second, and full
// lists of command lines of a million characters back to back. Meanwhile the
// view shows whole lists only: none, or every row of one; the lists of long
// command lines, quick to apply, are seen shown whole and in order.
struct list_case {
    const char* name;
    const char* what;
    uint32_t count;
    std::wstring line;
    int pause_ms;
    bool wait_for_fill;
};

void PrintTo(const list_case& c, std::ostream* out)
{
    *out << c.what;
}

class LargeFullLists : public LargeLists, public ::testing::WithParamInterface<list_case>
{
};

TEST_P(LargeFullLists, LeaveTheWindowAnsweringAndShowWholeLists)
{
    const list_case& c = GetParam();
    // Two lists that differ in every row's load, sent in turn.
    const Network_Packet lists[2] = {full_list(c.count, c.line, 1), full_list(c.count, c.line, 2)};
    bool partial_shown = false;
    auto look = [&] {
        partial_shown = partial_shown || (model().rowCount() != 0 && model().rowCount() != int(c.count));
    };
    attack_for(
        [&](hostile_connection& h) {
            const byte_vector frames[2] = {h.frame(lists[0]), h.frame(lists[1])};
            for (int i = 0; h.send_raw(frames[i % 2]); ++i)
                if (c.pause_ms > 0 && !h.wait(c.pause_ms))
                    break;
        },
        3000,
        [&](QUM__client_instance__Impl&) {
            if (!c.wait_for_fill)
                return;
            EXPECT_TRUE(pump_until(
                [&] {
                    look();
                    return model().rowCount() == int(c.count);
                },
                30000))
                << model().rowCount();
            expect_sorted_by_executable();
        },
        look);
    EXPECT_FALSE(partial_shown) << "a list was shown before it was complete";
    std::cout << "[ lists    ] " << c.what << ": longest GUI wait " << longest_wait << " ms, peak resident "
              << (peak >> 20) << " MiB, " << model().rowCount() << " rows shown\n";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, LargeFullLists,
    ::testing::Values(list_case{"MostProcessesEveryQuarterSecond", "65,536 processes every 250 ms",
                                CQUM_Client__max_processes, L"", 250, false},
                      list_case{"MillionCharacterCommandLines",
                                "12 command lines of a million characters, back to back", 12, huge_line(0), 0,
                                true}),
    [](const ::testing::TestParamInfo<list_case>& info) { return std::string(info.param.name); });

// Differences that add and remove records of a million characters.
TEST_F(LargeLists, DifferencesOfHugeRecordsLeaveTheWindowAnswering)
{
    const uint32_t kept = 12, batch = 2;
    attack_for(
        [&](hostile_connection& h) {
            if (!h.send(full_list(kept, huge_line(0))))
                return;
            for (uint32_t first = kept + 1;; first += batch) {
                Network_Packet p = script_message(net_msg__type::difference_update);
                p.append(2 * batch);
                for (uint32_t i = 0; i < batch; ++i) {
                    p.append(uint8_t(2));
                    p.append(first - kept + i);
                }
                for (uint32_t i = 0; i < batch; ++i) {
                    p.append(uint8_t(0));
                    p.append(first + i);
                    record(first + i, huge_line(first + i)).write_packet(p);
                }
                if (!h.send(p) || !h.wait(100))
                    return;
            }
        },
        3000,
        [&](QUM__client_instance__Impl&) {
            EXPECT_EQ(client_log().find(L"Refused"), std::wstring::npos)
                << "each difference is within bounds";
            EXPECT_TRUE(pump_until([&] { return model().rowCount() == int(kept); }, 30000))
                << model().rowCount();
        });
}

// A difference that would take the list past its whole-text bound is
// refused before any of it is kept: the list is filled to just under the
// bound, then one difference adds three parts' worth of small records ahead
// of one more record of the most text a record may hold. Kept a part at a
// time and checked after, the small records would show before the refusal.
TEST_F(LargeLists, ADifferencePastTheListTextBoundIsRefusedBeforeAnyOfItIsKept)
{
    // Records of the most text one may hold, 64 of them just within the bound.
    auto full_record = [](uint32_t pid) {
        process_info__snapshot s = record(pid, L"");
        s.command_line = std::to_wstring(pid) + std::wstring(CQUM_Client__max_record_text - 64, L'c');
        return s;
    };
    const uint32_t held = uint32_t(CQUM_Client__max_list_text / CQUM_Client__max_record_text);
    const uint32_t small = 3 * 128, past = 100000, first_small = 50000;
    std::atomic<bool> filled{false};
    std::atomic<int> connections{0};
    int most_rows = 0;
    bool small_shown = false;
    auto look = [&] {
        most_rows = std::max(most_rows, model().rowCount());
        for (int r = model().rowCount() - 1; r >= 0 && !small_shown; --r)
            small_shown = model().row_at(r)->pid >= first_small;
        if (model().rowCount() == int(held))
            filled = true;
    };
    attack_for(
        [&](hostile_connection& h) {
            if (++connections > 1) {
                while (h.wait(100)) {
                }
                return;
            }
            // Half the records in the full list, half in a difference: each
            // message stays within what one message may inflate to.
            Network_Packet list = script_message(net_msg__type::full_update);
            list.append(held / 2);
            for (uint32_t pid = 1; pid <= held / 2; ++pid) {
                list.append(pid);
                full_record(pid).write_packet(list);
            }
            Network_Packet more = script_message(net_msg__type::difference_update);
            more.append(held - held / 2);
            for (uint32_t pid = held / 2 + 1; pid <= held; ++pid) {
                more.append(uint8_t(0));
                more.append(pid);
                full_record(pid).write_packet(more);
            }
            if (!h.send(list) || !h.send(more))
                return;
            while (!filled)
                if (!h.wait(20))
                    return;
            Network_Packet over = script_message(net_msg__type::difference_update);
            over.append(small + 1);
            for (uint32_t i = 0; i < small; ++i) {
                over.append(uint8_t(0));
                over.append(first_small + i);
                record(first_small + i, L"").write_packet(over);
            }
            over.append(uint8_t(0));
            over.append(past);
            full_record(past).write_packet(over);
            if (!h.send(over))
                return;
            while (h.wait(100)) {
            }
        },
        3000,
        [&](QUM__client_instance__Impl&) {
            EXPECT_TRUE(pump_until(
                [&] {
                    look();
                    return client_log().find(L"net__difference_update (list text):: Refused") !=
                           std::wstring::npos;
                },
                30000))
                << "rows " << model().rowCount() << "; log:\n"
                << QString::fromStdWString(client_log()).right(2000).toStdString();
            EXPECT_TRUE(filled.load()) << "the list just within the bound was shown whole";
            for (int i = 0; i < 20; ++i) {
                QApplication::processEvents(QEventLoop::AllEvents, 5);
                look();
            }
        },
        look);
    EXPECT_FALSE(small_shown) << "a part of the refused difference reached the view";
    EXPECT_LE(most_rows, int(held));
}

} // namespace
