// The real main window against a scripted server that sends large lists,
// each message within the client's bounds: full lists of 65,536 processes
// every 250 ms and records with command lines of a million characters. The
// GUI thread answers a queued call within 250 ms throughout, resident memory
// stays under the bound, the list fills and sorts; a difference that would
// take the list past its text bound never reaches the view.
#include "tests/client/app/hostile/hostile_peer.h"
#include "tests/client/app/main_window_fixture.h"

#include "client/net/network_client.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"
#include "client/widgets/fader_form.h"
#include "protocol/process_snapshot.h"

#include <QMetaObject>

#include <fstream>
#include <set>

namespace
{

const std::wstring passphrase = L"large lists test";

uint64_t resident_bytes()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The whole test process under the sanitizers (their shadow and quarantine
// included), holding the server's copy of each message too. The client's
// own bound for a full list at the text bound, stated in the README, is
// below it; a client that kept every list it was sent, or applied a list
// beside two more waiting, passes it.
constexpr uint64_t resident_bound = uint64_t(1536) << 20;

// Posts queued calls to the GUI thread and keeps the longest wait for one.
class gui_probe
{
  public:
    gui_probe()
    {
        thread = std::thread([this] {
            while (!stop) {
                const auto sent = std::chrono::steady_clock::now();
                auto done = std::make_shared<std::atomic<bool>>(false);
                QMetaObject::invokeMethod(qApp, [done] { done->store(true); }, Qt::QueuedConnection);
                while (!done->load() && !stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (done->load()) {
                    longest = std::max<int64_t>(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::steady_clock::now() - sent)
                                                             .count());
                    ++answered;
                }
                peak = std::max<uint64_t>(peak, resident_bytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~gui_probe()
    {
        stop = true;
        thread.join();
    }
    std::atomic<int64_t> longest{0};
    std::atomic<int> answered{0};
    std::atomic<uint64_t> peak{0};

  private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

Network_Packet message(net_msg__type type)
{
    Network_Packet p;
    p.append(uint8_t(type));
    return p;
}

process_info__snapshot record(uint32_t pid, const std::wstring& line, double cpu = 0)
{
    process_info__snapshot s;
    s.pid = pid;
    s.path = L"/usr/lib/program-" + std::to_wstring(pid % 300) + L"/worker";
    s.command_line = line.empty() ? s.path + L" --id=" + std::to_wstring(pid) : line;
    s.owner_user = L"user";
    s.priority_class = 0x20;
    s.priority_error = priority_error__none;
    s.cpu_now = cpu;
    s.thread_count = 1;
    return s;
}

Network_Packet full_list(uint32_t count, const std::wstring& line = L"", double cpu = 0)
{
    Network_Packet p = message(net_msg__type::full_update);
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
    void attack_for(const hostile_server::attack& script, int ms,
                    const std::function<void(QUM__client_instance__Impl&)>& after)
    {
        hostile_server server(passphrase, script);
        QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
        w.main_form().resize(900, 700);
        ASSERT_TRUE(pump_until([&] { return server.authenticated.load() >= 1; }, 30000));
        {
            gui_probe probe;
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < ms)
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            longest_wait = probe.longest;
            peak = probe.peak;
            EXPECT_GT(probe.answered.load(), ms / 100);
        }
        EXPECT_LT(longest_wait, 250) << "the GUI thread answered a queued call only after " << longest_wait
                                     << " ms";
        EXPECT_LT(peak, resident_bound) << "resident " << (peak >> 20) << " MiB";
        after(w);
        w.request_exit();
        EXPECT_TRUE(pump_until([&] { return w.finished(); }, 5000));
    }

    void expect_sorted_by_executable()
    {
        for (int r = 1; r < model().rowCount(); ++r)
            ASSERT_FALSE(client__process_list__less(*model().row_at(r), *model().row_at(r - 1), plc__executable))
                << "row " << r;
    }

    int64_t longest_wait = 0;
    uint64_t peak = 0;
};

// Full lists of the most processes the client keeps, four a second, and full
// lists near the text bound back to back.
TEST_F(LargeLists, FullListsEveryQuarterSecondLeaveTheWindowAnsweringAndTheListFills)
{
    struct list_case {
        const char* what;
        uint32_t count;
        std::wstring line;
        int pause_ms;
    };
    const list_case cases[] = {
        {"65,536 processes every 250 ms", CQUM_Client__max_processes, L"", 250},
        {"63 command lines of a million characters, back to back", 63, huge_line(0), 0},
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two lists that differ in every row's load, sent in turn.
        const Network_Packet lists[2] = {full_list(c.count, c.line, 1), full_list(c.count, c.line, 2)};
        attack_for(
            [&](hostile_connection& h) {
                const byte_vector frames[2] = {h.frame(lists[0]), h.frame(lists[1])};
                for (int i = 0; h.send_raw(frames[i % 2]); ++i)
                    if (c.pause_ms > 0 && !h.wait(c.pause_ms))
                        break;
            },
            5000,
            [&](QUM__client_instance__Impl&) {
                // The newest lists win; one of them is shown whole, in order.
                ASSERT_TRUE(pump_until([&] { return model().rowCount() == int(c.count); }, 30000))
                    << model().rowCount();
                expect_sorted_by_executable();
            });
        std::cout << "[ lists    ] " << c.what << ": longest GUI wait " << longest_wait << " ms, peak resident "
                  << (peak >> 20) << " MiB\n";
        window.reset();
    }
}

// Differences that add and remove records of a million characters, the list
// staying near its text bound.
TEST_F(LargeLists, DifferencesOfHugeRecordsLeaveTheWindowAnswering)
{
    const uint32_t kept = 56, batch = 4;
    attack_for(
        [&](hostile_connection& h) {
            if (!h.send(full_list(kept, huge_line(0))))
                return;
            for (uint32_t first = kept + 1;; first += batch) {
                Network_Packet p = message(net_msg__type::difference_update);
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
        5000, [&](QUM__client_instance__Impl&) {
            EXPECT_EQ(client_log().find(L"Refused"), std::wstring::npos) << "each difference is within bounds";
            EXPECT_TRUE(pump_until([&] { return model().rowCount() == int(kept); }, 10000)) << model().rowCount();
        });
}

// A difference whose records would take the list past its text bound is
// refused before any of it is applied: none of its entries, not even those
// before the record that passes the bound, ever reaches the view.
TEST_F(LargeLists, ADifferencePastTheListBoundIsRefusedBeforeAnyOfItIsApplied)
{
    // 60 million characters listed; the difference changes a load, removes a
    // process and adds ten million characters more.
    const uint32_t listed = 60;
    std::atomic<bool> refused_sent{false};
    hostile_server server(passphrase, [&](hostile_connection& h) {
        if (refused_sent) {
            h.wait(60000);
            return;
        }
        if (!h.send(full_list(listed, huge_line(0))) || !h.wait(3000))
            return;
        Network_Packet p = message(net_msg__type::difference_update);
        p.append(uint32_t(12));
        p.append(uint8_t(1));
        p.append(uint32_t(1));
        process_info__snapshot changed = record(1, huge_line(0), 77);
        changed.write_difference(p, record(1, huge_line(0), 0));
        p.append(uint8_t(2));
        p.append(uint32_t(2));
        for (uint32_t pid = 1000; pid < 1010; ++pid) {
            p.append(uint8_t(0));
            p.append(pid);
            record(pid, huge_line(pid)).write_packet(p);
        }
        refused_sent = true;
        h.send(p);
        h.wait(60000);
    });
    QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
    w.main_form().resize(900, 700);
    ASSERT_TRUE(pump_until([&] { return model().rowCount() == int(listed); }, 30000)) << model().rowCount();

    // Every row the view is told of, and every load it shows for process 1.
    std::set<uint32_t> shown_pids;
    bool load_shown = false, pid_2_removed_alone = false;
    client__process_list__model& m = model();
    QObject::connect(&m, &QAbstractItemModel::rowsInserted, &m, [&](const QModelIndex&, int first, int last) {
        for (int r = first; r <= last; ++r)
            shown_pids.insert(m.row_at(r)->pid);
    });
    QObject::connect(&m, &QAbstractItemModel::modelReset, &m, [&] {
        for (int r = 0; r < m.rowCount(); ++r)
            shown_pids.insert(m.row_at(r)->pid);
    });
    QObject::connect(&m, &QAbstractItemModel::dataChanged, &m, [&](const QModelIndex& from, const QModelIndex& to) {
        for (int r = from.row(); r <= to.row(); ++r)
            load_shown = load_shown || (m.row_at(r)->pid == 1 && m.row_at(r)->text[plc__cpu_now] == "77.00");
    });
    QObject::connect(&m, &QAbstractItemModel::rowsRemoved, &m, [&] {
        pid_2_removed_alone = pid_2_removed_alone || (m.rowCount() > 0 && !m.row_of(2));
    });

    ASSERT_TRUE(pump_until(
        [&] { return client_log().find(L"net__difference_update (list text):: Refused") != std::wstring::npos; },
        30000))
        << ss_wide_to_utf8(client_log());
    pump_until([] { return false; }, 500);
    for (uint32_t pid = 1000; pid < 1010; ++pid)
        EXPECT_EQ(shown_pids.count(pid), 0u) << "process " << pid << " of the refused difference was shown";
    EXPECT_FALSE(load_shown) << "the refused difference's new load was shown";
    EXPECT_FALSE(pid_2_removed_alone) << "the refused difference's removal was shown";
    EXPECT_GE(server.accepted.load(), 1);
}

} // namespace
