// The real main window against a scripted server of a busy machine, whose
// processes start and end by the hundred: what a user selects, sorts and
// right-clicks stays the process they meant. An id that another process
// takes takes no selection with it; a header click while a large list
// arrives sorts that list too; rows that come and go outside the view leave
// the rows in view where they are, and an open menu acts on the process it
// opened for.
#include "tests/client/app/hostile/fed_server.h"
#include "tests/client/app/hostile/hostile_peer.h"
#include "tests/client/app/hostile/window_probe.h"
#include "tests/client/app/main_window_fixture.h"
#include "tests/client/process_view/drawn_rows.h"
#include "tests/client/process_view/find_action.h"
#include "tests/client/scripted_prompts.h"

#include "client/config/client_config.h"
#include "client/net/network_client.h"
#include "client/process_view/process_actions.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_delegate.h"
#include "client/process_view/process_list_model.h"
#include "client/widgets/fader_form.h"
#include "protocol/process_command.h"
#include "protocol/process_snapshot.h"

#include <QCursor>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>

namespace
{

const std::wstring passphrase = L"busy machine test";

// Processes m100 to m499, the first named after the list's generation, so
// that a list shown tells itself from the one before.
process_map numbered_list(uint32_t generation)
{
    process_map listed;
    for (uint32_t pid = 100; pid < 500; ++pid)
        listed[pid] = record(pid, L"m" + std::to_wstring(pid), 1700000000 + pid);
    listed[100].path = L"/usr/bin/list-" + std::to_wstring(generation);
    return listed;
}

// Processes that start and end as on a busy machine, 50 and 50 a second at
// a step each 100 ms, not always as many of each at once: up to ten start,
// and while more than twenty of them run, up to ten of the oldest end.
struct churn {
    std::mt19937& random;
    uint32_t& next_pid;
    std::deque<uint32_t> started;

    Network_Packet step(process_map& listed, const std::function<process_info__snapshot(uint32_t)>& make)
    {
        difference d;
        for (int i = std::uniform_int_distribution<int>(0, 10)(random); i > 0; --i) {
            const uint32_t pid = next_pid++;
            d.add(listed[pid] = make(pid));
            started.push_back(pid);
        }
        for (int i = std::uniform_int_distribution<int>(0, 10)(random); i > 0 && started.size() > 20; --i) {
            d.remove(started.front());
            listed.erase(started.front());
            started.pop_front();
        }
        return d.done();
    }
};

// When a header click lands, after a full list began to arrive, and on which
// column.
struct header_click_moment {
    int after_ms;
    int column;
};

struct BusyMachine : MainWindowFixture {
    BusyMachine()
    {
        passphrase = ::passphrase;
        // A window that ended earlier in this process ended the main loop,
        // after which a menu's own loop would return at once; a run of the
        // main loop clears that.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QApplication::exec();
    }

    // One large list for each moment, clicked on then; at least least_landed
    // of the clicks must land while their list arrives.
    void clicks_while_lists_arrive(const std::vector<header_click_moment>& moments, int least_landed);

    void open(fed_server& server, int width = 900)
    {
        QUM__client_instance__Impl& w = build({"QUM_Client"}, server.address());
        w.main_form().resize(width, 700);
        ASSERT_TRUE(pump_until([&] { return server.connected(); }, 30000));
    }
    void end()
    {
        window->request_exit();
        EXPECT_TRUE(pump_until([&] { return window->finished(); }, 5000));
    }

    client__process_list& list() { return window->processes(); }
    client__process_list__model& model() { return list().model_of_list(); }

    // Whether the rows are these processes, by id and name.
    bool shows(const process_map& processes)
    {
        if (model().building() || model().rowCount() != int(processes.size()))
            return false;
        for (const auto& [pid, s] : processes) {
            const client__process_list__row* row = model().row_of(pid);
            if (!row || row->full_path != s.path)
                return false;
        }
        return true;
    }
    // The process shown at this height of the rows; 0 for none.
    uint32_t pid_at(int y)
    {
        const client__process_list__row* row = model().row_at(list().rowAt(y));
        return row ? row->pid : 0;
    }
    QPoint point_of(uint32_t pid)
    {
        return list().visualRect(model().index(model().row_of(pid)->position, plc__executable)).center();
    }
    std::vector<uint32_t> selected()
    {
        std::vector<uint32_t> pids;
        for (const auto& s : list().selected_processes())
            pids.push_back(s.pid);
        return pids;
    }
    void click(QWidget* widget, const QPoint& at, Qt::MouseButton button)
    {
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, QPointF(at), QPointF(widget->mapToGlobal(at)), button,
                              type == QEvent::MouseButtonPress ? button : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(widget, &event);
        }
    }
    void click_row(const QPoint& at, Qt::MouseButton button) { click(list().viewport(), at, button); }
    void click_header(int column)
    {
        QHeaderView& header = *list().horizontalHeader();
        const int width = header.viewport()->width();
        if (header.sectionViewportPosition(column) < 0 ||
            header.sectionViewportPosition(column) + header.sectionSize(column) > width) {
            // Scrolled by columns, the scroll bar counts the shown columns.
            int to = header.sectionPosition(column);
            if (list().horizontalScrollMode() == QAbstractItemView::ScrollPerItem) {
                to = 0;
                for (int v = 0; v < header.visualIndex(column); ++v)
                    to += header.isSectionHidden(header.logicalIndex(v)) ? 0 : 1;
            }
            list().horizontalScrollBar()->setValue(to);
        }
        const int x = header.sectionViewportPosition(column) + header.sectionSize(column) / 2;
        ASSERT_TRUE(x > 0 && x < width) << "column " << column << " at " << x;
        click(header.viewport(), QPoint(x, header.height() / 2), Qt::LeftButton);
    }
    void settle()
    {
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
};

// A process that ends and whose id a new process takes (another program,
// user and start time) within one pass: the removal and the addition come
// next to each other, or, from a server that sends no removal, the addition
// alone. The selected row goes with the process that ended: nothing is
// selected and a right click opens no menu for the newcomer. With the same
// start time it is the same process running another program: its row and
// selection stay.
TEST_F(BusyMachine, AnIdTakenByAnotherProcessTakesNoSelectionWithIt)
{
    struct reuse_case {
        const char* what;
        bool removal_first;
        bool same_start;
    };
    const reuse_case cases[] = {
        {"removal and addition, another start time", true, false},
        {"addition alone, another start time", false, false},
        {"removal and addition, the same start time", true, true},
    };
    fed_server server{passphrase};
    open(server);
    uint32_t generation = 0;
    for (const reuse_case& c : cases) {
        SCOPED_TRACE(c.what);
        process_map listed;
        for (uint32_t pid = 10; pid < 60; ++pid)
            listed[pid] = record(pid, L"daemon-" + std::to_wstring(pid), 1700000000 + pid);
        const uint32_t marker = 1000 + ++generation; // tells this list from the last
        listed[marker] = record(marker, L"marker", 1700000000);
        server.send(full_list(listed));
        ASSERT_TRUE(pump_until([&] { return shows(listed); }));

        const uint32_t pid = 20;
        click_row(point_of(pid), Qt::LeftButton);
        ASSERT_EQ(selected(), std::vector<uint32_t>{pid});

        process_info__snapshot newcomer =
            record(pid, L"newcomer", listed[pid].start_time + (c.same_start ? 0 : 7), 50);
        newcomer.owner_user = L"other";
        difference d;
        if (c.removal_first)
            d.remove(pid);
        d.add(newcomer);
        server.send(d.done());
        listed[pid] = newcomer;
        ASSERT_TRUE(pump_until([&] { return shows(listed); }));

        const auto chosen = list().selected_processes();
        if (c.same_start) {
            ASSERT_EQ(chosen.size(), 1u);
            EXPECT_EQ(chosen[0].pid, pid);
            EXPECT_EQ(chosen[0].full_path, L"/usr/bin/newcomer");
            continue;
        }
        EXPECT_TRUE(chosen.empty()) << "the selection went with the process that ended";
        EXPECT_TRUE(list().selectionModel()->selectedRows().isEmpty());
        bool menu_opened = false;
        QTimer closer;
        closer.setSingleShot(true);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (QWidget* menu = QApplication::activePopupWidget()) {
                menu_opened = true;
                menu->close();
            }
        });
        closer.start(0);
        click_row(point_of(pid), Qt::RightButton);
        settle();
        EXPECT_FALSE(menu_opened) << "a menu for the newcomer";
    }
    end();
}

// The full list of the most processes the client keeps, sent again and
// again; a header click lands at another moment of each list's arrival.
// Each list, once shown, is in the order the header marks, and stays so
// while differences change loads, end processes and start others.
void BusyMachine::clicks_while_lists_arrive(const std::vector<header_click_moment>& moments, int least_landed)
{
    const uint32_t count = CQUM_Client__max_processes;
    // Names and loads in orders of their own, neither the ids' order.
    auto large_list = [count](uint32_t generation) {
        process_map m;
        for (uint32_t pid = 1; pid <= count; ++pid)
            m[pid] = record(pid, L"p" + std::to_wstring((pid * 7919u + generation * 104729u) % count),
                            1700000000 + pid, double((pid * 31u + generation * 7u) % 1000) / 10);
        m[1].path = L"/usr/bin/list-" + std::to_wstring(generation);
        return m;
    };
    auto expect_in_header_order = [&](const char* when) {
        const QHeaderView& header = *list().horizontalHeader();
        const int column = header.sortIndicatorSection();
        const bool reverse = header.sortIndicatorOrder() == Qt::DescendingOrder;
        EXPECT_EQ(column, model().sort_column()) << when;
        EXPECT_EQ(reverse, model().sort_reverse()) << when;
        int out_of_order = 0, first = -1;
        for (int r = 1; r < model().rowCount(); ++r) {
            const client__process_list__row& a = *model().row_at(r - 1);
            const client__process_list__row& b = *model().row_at(r);
            if (reverse ? client__process_list__less(a, b, column)
                        : client__process_list__less(b, a, column)) {
                if (first < 0)
                    first = r;
                ++out_of_order;
            }
        }
        EXPECT_EQ(out_of_order, 0) << when << ": " << out_of_order << " rows out of order, the first at row "
                                   << first << "; by column " << column << (reverse ? " descending" : "");
    };

    fed_server server{passphrase};
    open(server, 1400);
    int landed = 0;
    uint32_t generation = 0;
    std::vector<int64_t> waits;
    for (const header_click_moment& m : moments) {
        SCOPED_TRACE("a click " + std::to_string(m.after_ms) + " ms into the list");
        const process_map listed = large_list(++generation);
        // Then loads change, processes end and others start.
        process_map next = listed;
        difference d;
        for (uint32_t pid = 2; pid < 200; ++pid) {
            d.remove(pid);
            next.erase(pid);
        }
        for (uint32_t pid = 200; pid < count; pid += 97) {
            next[pid].cpu_now = double((pid * 13u + generation) % 1000) / 10;
            d.change(next[pid], listed.at(pid));
        }
        for (uint32_t pid = count + 1; pid < count + 199; ++pid)
            d.add(next[pid] = record(pid, L"n" + std::to_wstring(pid * 7u % 1000), 1800000000,
                                     double(pid % 1000) / 10));
        server.send(full_list(listed));
        {
            gui_probe probe;
            ASSERT_TRUE(pump_until([&] { return model().building(); }, 120000));
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < m.after_ms && model().building())
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            landed += model().building() ? 1 : 0;
            click_header(m.column);
            ASSERT_TRUE(pump_until(
                [&] {
                    const client__process_list__row* first = model().row_of(1);
                    return !model().building() && model().rowCount() == int(count) && first &&
                           first->full_path == listed.at(1).path;
                },
                120000))
                << QString::fromStdWString(client_log()).right(2000).toStdString();
            waits.push_back(probe.longest);
        }
        expect_in_header_order("the list shown");
        server.send(d.done());
        ASSERT_TRUE(pump_until(
            [&] { return model().row_of(count + 198) && model().rowCount() == int(count); }, 120000));
        expect_in_header_order("after a difference");
    }
    const int64_t longest_wait = *std::max_element(waits.begin(), waits.end());
    std::cout << "[ sorting  ] " << landed << " of " << moments.size()
              << " clicks landed while a list was arriving; longest GUI wait " << longest_wait << " ms\n";
    EXPECT_GE(landed, least_landed) << "the clicks must land while lists arrive";
    // Only a freeze: the click sorts the rows shown at once, as on any list.
    EXPECT_LT(longest_wait, 10000);
    end();
}

// The first moments of a list's arrival: the clicks land anywhere.
TEST_F(BusyMachine, AHeaderClickWhileALargeListArrivesSortsThatListToo)
{
    clicks_while_lists_arrive({{0, plc__cpu_now}, {100, plc__executable}}, 2);
}

// A click on the same column again sorts descending. The later a moment,
// the more it takes a build where applying a list takes seconds (one with
// sanitizers) to land.
TEST_F(BusyMachine, AHeaderClickAgainWhileALargeListArrivesSortsItDescending)
{
    clicks_while_lists_arrive({{300, plc__cpu_now}, {1000, plc__cpu_now}}, 1);
}

TEST_F(BusyMachine, AHeaderClickLateInALargeListsArrivalSortsThatListToo)
{
    clicks_while_lists_arrive({{3000, plc__pid}}, 0);
}

// A user reads a row in the middle of the list while processes start and
// end above it, below it, and run programs that move them from above the
// view to below it: the row stays where it was read, so the click there
// selects it. While the actions menu is open for it, the process ends, its
// id goes to another process and more start above: the menu still acts on
// the process it opened for, by its identity.
TEST_F(BusyMachine, RowsComingAndGoingOutsideTheViewLeaveTheRowUnderThePointer)
{
    fed_server server{passphrase};
    open(server);
    scripted_prompts prompts;
    window->actions().set_prompts(prompts.calls());
    process_map listed;
    for (uint32_t pid = 100; pid < 500; ++pid)
        listed[pid] = record(pid, L"m" + std::to_wstring(pid), 1700000000 + pid);
    server.send(full_list(listed));
    ASSERT_TRUE(pump_until([&] { return shows(listed); }));
    settle(); // the scroll range follows the rows once they are laid out
    list().scrollTo(model().index(model().row_of(300)->position, 0), QAbstractItemView::PositionAtTop);
    settle();
    const uint32_t read = 304;
    const QPoint at = point_of(read);
    ASSERT_EQ(pid_at(at.y()), read);
    ASSERT_TRUE(list().viewport()->rect().contains(at)) << "the row read is in the middle of the view";
    ASSERT_EQ(pid_at(0), 300u);

    uint32_t next_pid = 1000;
    auto start = [&](difference& d, const std::wstring& prefix) {
        const uint32_t pid = next_pid++;
        d.add(listed[pid] = record(pid, prefix + std::to_wstring(pid), 1800000000));
    };
    auto end_process = [&](difference& d, uint32_t pid) {
        d.remove(pid);
        listed.erase(pid);
    };
    struct step {
        const char* what;
        std::function<void(difference&)> make;
    };
    const step steps[] = {
        {"processes start above the view",
         [&](difference& d) {
             for (int i = 0; i < 20; ++i)
                 start(d, L"a");
         }},
        {"processes end above the view",
         [&](difference& d) {
             for (uint32_t pid = 150; pid < 165; ++pid)
                 end_process(d, pid);
         }},
        {"processes start and end above and below the view",
         [&](difference& d) {
             for (uint32_t pid = 165; pid < 175; ++pid)
                 end_process(d, pid);
             for (uint32_t pid = 450; pid < 460; ++pid)
                 end_process(d, pid);
             for (int i = 0; i < 10; ++i) {
                 start(d, L"a");
                 start(d, L"z");
             }
         }},
        {"a process above the view runs a program that sorts below it",
         [&](difference& d) {
             d.remove(200);
             d.add(listed[200] = record(200, L"zz-200", listed[200].start_time));
         }},
        {"an id above the view goes to a process that sorts below it",
         [&](difference& d) {
             d.remove(201);
             d.add(listed[201] = record(201, L"zz-201", 1800000001));
         }},
    };
    for (const step& s : steps) {
        difference d;
        s.make(d);
        server.send(d.done());
        ASSERT_TRUE(pump_until([&] { return shows(listed); })) << s.what;
        settle();
        EXPECT_EQ(pid_at(at.y()), read) << s.what;
        EXPECT_EQ(point_of(read).y(), at.y()) << s.what;
    }

    click_row(at, Qt::LeftButton);
    ASSERT_EQ(selected(), std::vector<uint32_t>{read});

    bool opened = false, open_throughout = false;
    QTimer chooser;
    when_menu_opens(chooser, [&](QMenu& menu) {
        opened = true;
        difference d;
        d.remove(read);
        d.add(listed[read] = record(read, L"newcomer", 1800000000));
        for (int i = 0; i < 5; ++i)
            start(d, L"a");
        server.send(d.done());
        open_throughout = pump_until([&] { return shows(listed); }) && menu.isVisible();
        prompts.answers = {true};
        if (QAction* kill = find_action(menu, {"Immediate Actions", "Kill Process", "Forceful"}))
            kill->trigger();
        menu.close();
    });
    click_row(at, Qt::RightButton);
    ASSERT_TRUE(opened) << "the actions menu opened";
    EXPECT_TRUE(open_throughout) << "the newcomer was listed while the menu was open";
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_NE(prompts.messages[0].find(L"m304:304"), std::wstring::npos);
    EXPECT_EQ(prompts.messages[0].find(L"newcomer"), std::wstring::npos);
    ASSERT_TRUE(pump_until([&] { return !server.batches().empty(); }));
    const auto batch = server.batches().front();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].opcode(), process_command__terminate);
    EXPECT_EQ(batch[0].target(), process_identifier(read, L"/usr/bin/m304", 1700000304))
        << "the identity of the process the menu opened for";
    EXPECT_TRUE(selected().empty());
    end();
}

// Processes start and end above the view, 50 and 50 a second, with the list
// sorted by name, by id (descending), by load (descending) and by user:
// every frame the window draws shows the rows in view where the list has
// them, and a click at one place of the view, at random moments, selects
// the process drawn there.
TEST_F(BusyMachine, EveryFrameShowsTheRowsInViewWhereAClickReachesThem)
{
    struct sort_case {
        const char* what;
        int column;
        bool descending;
        // A process that sorts above the rows the list began with.
        std::function<void(process_info__snapshot&)> above;
    };
    const sort_case cases[] = {
        {"by name", plc__executable, false,
         [](process_info__snapshot& s) { s.path = L"/usr/bin/a" + std::to_wstring(s.pid); }},
        {"by id, descending", plc__pid, true, [](process_info__snapshot&) {}},
        {"by load, descending", plc__cpu_now, true,
         [](process_info__snapshot& s) { s.cpu_now = 10 + s.pid % 80; }},
        {"by user", plc__user, false, [](process_info__snapshot& s) { s.owner_user = L"admin"; }},
    };
    fed_server server{passphrase};
    open(server);
    // Columns keep their widths: the frames are compared for their rows.
    window->config().list__auto_fit_columns.value = false;
    drawn_rows_watch watch(list());
    std::mt19937 random(7);
    uint32_t next_pid = 1000, generation = 0;
    int clicks = 0, missed = 0, displaced = 0, frames = 0;
    for (const sort_case& c : cases) {
        SCOPED_TRACE(c.what);
        process_map listed = numbered_list(++generation);
        server.send(full_list(listed));
        ASSERT_TRUE(pump_until([&] { return shows(listed); }));
        for (int i = 0;
             i < 2 && (model().sort_column() != c.column || model().sort_reverse() != c.descending); ++i)
            click_header(c.column);
        ASSERT_TRUE(model().sort_column() == c.column && model().sort_reverse() == c.descending);
        settle();
        list().scrollTo(model().index(150, 0), QAbstractItemView::PositionAtTop);
        settle();
        const QPoint at(point_of(model().row_at(150)->pid).x(), list().viewport()->height() / 2);
        const uint32_t read = pid_at(at.y());
        ASSERT_NE(read, 0u);

        churn processes{random, next_pid};
        const int frames_before = watch.frames, displaced_before = watch.displaced;
        QElapsedTimer clock, fed, clicked;
        clock.start();
        fed.start();
        clicked.start();
        int click_after = 50;
        while (clock.elapsed() < 3000) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (fed.elapsed() >= 100) {
                fed.restart();
                server.send(processes.step(listed, [&](uint32_t pid) {
                    process_info__snapshot s = record(pid, L"n" + std::to_wstring(pid), 1800000000 + pid);
                    c.above(s);
                    return s;
                }));
            }
            if (clicked.elapsed() >= click_after && watch.frames > frames_before) {
                const uint32_t drawn = watch.drawn_at(at.y());
                click_row(at, Qt::LeftButton);
                const std::vector<uint32_t> chosen = selected();
                ++clicks;
                if (chosen != std::vector<uint32_t>{drawn})
                    ++missed;
                clicked.restart();
                click_after = std::uniform_int_distribution<int>(20, 150)(random);
            }
        }
        frames += watch.frames - frames_before;
        displaced += watch.displaced - displaced_before;
        EXPECT_GT(watch.frames - frames_before, 10) << "frames drawn while processes came and went";
        EXPECT_EQ(watch.displaced - displaced_before, 0)
            << "frames that showed rows where they no longer were";
        EXPECT_EQ(pid_at(at.y()), read) << "the row in view kept its place";
    }
    std::cout << "[ frames   ] " << displaced << " of " << frames << " frames showed rows displaced; "
              << missed << " of " << clicks << " clicks selected another process than the one drawn there\n";
    EXPECT_EQ(missed, 0);
    EXPECT_GE(clicks, 40);
    end();
}

// At the top of the list the view stays at the top: processes that start
// above the rows in view and among them are shown where they sort, and the
// first row of the list is the first row drawn, frame after frame. Sorted by
// load with loads changing, the busiest process is the first row drawn.
TEST_F(BusyMachine, AtTheTopOfTheListTheViewStaysThereAndShowsNewRows)
{
    struct top_case {
        const char* what;
        int column;
        bool descending;
    };
    const top_case cases[] = {{"by name", plc__executable, false},
                              {"by load, descending", plc__cpu_now, true}};
    fed_server server{passphrase};
    open(server);
    // Columns keep their widths: the frames are compared for their rows.
    window->config().list__auto_fit_columns.value = false;
    drawn_rows_watch watch(list());
    std::mt19937 random(11);
    uint32_t next_pid = 1000, generation = 0;
    for (const top_case& c : cases) {
        SCOPED_TRACE(c.what);
        process_map listed;
        for (uint32_t pid = 100; pid < 400; ++pid)
            listed[pid] = record(pid, L"m" + std::to_wstring(pid), 1700000000 + pid, double(pid % 7));
        listed[100].path = L"/usr/bin/list-" + std::to_wstring(++generation);
        server.send(full_list(listed));
        ASSERT_TRUE(pump_until([&] { return shows(listed); }));
        for (int i = 0;
             i < 2 && (model().sort_column() != c.column || model().sort_reverse() != c.descending); ++i)
            click_header(c.column);
        ASSERT_TRUE(model().sort_column() == c.column && model().sort_reverse() == c.descending);
        list().setFocus();
        QKeyEvent home(QEvent::KeyPress, Qt::Key_Home, Qt::NoModifier);
        QApplication::sendEvent(&list(), &home);
        settle();
        ASSERT_EQ(list().verticalScrollBar()->value(), 0);

        int frames = 0, first_hidden = 0, first_not_drawn = 0;
        QElapsedTimer clock, fed;
        watch.each_frame = [&] {
            ++frames;
            first_hidden += list().rowAt(0) != 0 ? 1 : 0;
            first_not_drawn += watch.drawn_at(0) != model().row_at(0)->pid ? 1 : 0;
        };
        const int displaced_before = watch.displaced;
        std::deque<uint32_t> started;
        uint32_t top_name = 99999; // each newcomer by name sorts first
        clock.start();
        fed.start();
        while (clock.elapsed() < 3000) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (fed.elapsed() < 100)
                continue;
            fed.restart();
            difference d;
            for (int i = 0; i < 3; ++i) {
                // One among the first rows in view, one before them all, one anywhere.
                const std::wstring name = i == 0   ? L"a" + std::to_wstring(top_name--)
                                          : i == 1 ? L"m10" + std::to_wstring(next_pid)
                                                   : L"m" + std::to_wstring(next_pid);
                const double load = std::uniform_int_distribution<int>(0, 99)(random);
                d.add(listed[next_pid] = record(next_pid, name, 1800000000 + next_pid, load));
                started.push_back(next_pid++);
            }
            for (int i = 0; i < 3 && started.size() > 12; ++i) {
                d.remove(started.front());
                listed.erase(started.front());
                started.pop_front();
            }
            if (c.column == plc__cpu_now)
                for (auto& [pid, s] : listed)
                    if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
                        const process_info__snapshot before = s;
                        s.cpu_now = std::uniform_int_distribution<int>(0, 99)(random);
                        d.change(s, before);
                    }
            server.send(d.done());
        }
        watch.each_frame = nullptr;
        EXPECT_GT(frames, 10);
        EXPECT_EQ(first_hidden, 0) << "frames without the first row of the list, of " << frames;
        EXPECT_EQ(first_not_drawn, 0)
            << "frames whose first row drawn was not the first of the list, of " << frames;
        EXPECT_EQ(watch.displaced - displaced_before, 0)
            << "frames that showed rows where they no longer were";
        std::cout << "[ top      ] " << c.what << ": of " << frames << " frames, " << first_hidden
                  << " without the first row, " << first_not_drawn << " drew another first\n";
    }
    end();
}

// A user rests the pointer on a row while processes start and end just above
// and just below it, 50 and 50 a second: in the middle of the view, on the
// second row of a view scrolled into the list, and on the third row of the
// list with the view at its top. Every frame the window draws shows that
// row at the pointer, and a click there, at random moments, selects it.
// Once the pointer leaves a view it held off the top, the view goes back
// there and the first row of the list is the first row drawn again.
TEST_F(BusyMachine, TheRowUnderARestingPointerStaysThereWhileRowsComeAndGoAroundIt)
{
    struct rest_case {
        const char* what;
        int first_row; // of the view
        int band;      // of the pointer, from the view's top; -1: the middle
    };
    const rest_case cases[] = {{"in the middle of the view", 150, -1},
                               {"near the top of the view", 150, 1},
                               {"at the top of the list", 0, 2}};
    fed_server server{passphrase};
    open(server);
    // Columns keep their widths: the frames are compared for their rows.
    window->config().list__auto_fit_columns.value = false;
    drawn_rows_watch watch(list());
    std::mt19937 random(13);
    uint32_t next_pid = 1000, generation = 0;
    auto pointer_to = [&](const QPoint& global) {
        // As the window system moves it: the list hears it enter, move, leave.
        QCursor::setPos(global);
        settle();
    };
    auto away = [&] { pointer_to(window->main_form().geometry().bottomRight() + QPoint(300, 300)); };
    int clicks = 0, missed = 0;
    for (const rest_case& c : cases) {
        SCOPED_TRACE(c.what);
        away();
        process_map listed = numbered_list(++generation);
        server.send(full_list(listed));
        ASSERT_TRUE(pump_until([&] { return shows(listed); }));
        settle();
        list().scrollTo(model().index(c.first_row, 0), QAbstractItemView::PositionAtTop);
        settle();
        ASSERT_EQ(list().rowAt(0), c.first_row);
        const int height = list().verticalHeader()->defaultSectionSize();
        const int band = c.band >= 0 ? c.band : list().viewport()->height() / height / 2;
        const QPoint at(point_of(model().row_at(c.first_row)->pid).x(), band * height + height / 2);
        pointer_to(list().viewport()->mapToGlobal(at));
        const uint32_t read = pid_at(at.y());
        ASSERT_NE(read, 0u);
        ASSERT_EQ(list().delegate_of_list().get_hovered_row(), model().row_of(read)->position)
            << "the list knows where the pointer is";
        // Newcomers sort right before the row read and right after it.
        const std::wstring name = L"m" + std::to_wstring(read), after = L"m" + std::to_wstring(read + 1);

        int frames = 0, elsewhere = 0, listed_elsewhere = 0;
        watch.each_frame = [&] {
            ++frames;
            elsewhere += watch.drawn_at(at.y()) != read ? 1 : 0;
            listed_elsewhere += pid_at(at.y()) != read ? 1 : 0;
        };
        const int displaced_before = watch.displaced;
        churn processes{random, next_pid};
        auto feed = [&](const std::function<std::wstring(uint32_t)>& name_of) {
            server.send(processes.step(
                listed, [&](uint32_t pid) { return record(pid, name_of(pid), 1800000000 + pid); }));
        };
        QElapsedTimer clock, fed, clicked;
        clock.start();
        fed.start();
        clicked.start();
        int click_after = 50, clicks_here = 0;
        while (clock.elapsed() < 3000) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (fed.elapsed() >= 100) {
                fed.restart();
                feed([&](uint32_t pid) { return (pid % 2 ? name : after) + L"x" + std::to_wstring(pid); });
            }
            if (clicked.elapsed() >= click_after && frames > 0) {
                click_row(at, Qt::LeftButton);
                ++clicks_here;
                missed += selected() != std::vector<uint32_t>{read} ? 1 : 0;
                clicked.restart();
                click_after = std::uniform_int_distribution<int>(20, 150)(random);
            }
        }
        clicks += clicks_here;
        EXPECT_GE(frames, 5) << "frames drawn while processes came and went";
        EXPECT_GE(clicks_here, 5);
        EXPECT_EQ(elsewhere, 0) << "frames that drew another row at the pointer, of " << frames;
        EXPECT_EQ(listed_elsewhere, 0) << "frames with another row at the pointer in the list, of " << frames;
        EXPECT_EQ(watch.displaced - displaced_before, 0)
            << "frames that showed rows where they no longer were";
        std::cout << "[ pointer  ] " << c.what << ": of " << frames << " frames, " << elsewhere
                  << " drew another row at the pointer\n";
        watch.each_frame = nullptr;

        if (c.first_row != 0)
            continue;
        // The pointer leaves: the view goes back to the top and stays there,
        // showing what comes first.
        EXPECT_GT(list().verticalScrollBar()->value(), 0)
            << "the row at the pointer held the view off the top";
        away();
        EXPECT_EQ(list().verticalScrollBar()->value(), 0);
        int first_hidden = 0, first_not_drawn = 0;
        frames = 0;
        watch.each_frame = [&] {
            ++frames;
            first_hidden += list().rowAt(0) != 0 ? 1 : 0;
            first_not_drawn += watch.drawn_at(0) != model().row_at(0)->pid ? 1 : 0;
        };
        clock.restart();
        while (clock.elapsed() < 1500) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (fed.elapsed() >= 100) {
                fed.restart();
                feed([&](uint32_t pid) { return (pid % 2 ? L"a" : name + L"x") + std::to_wstring(pid); });
            }
        }
        watch.each_frame = nullptr;
        EXPECT_GE(frames, 3);
        EXPECT_EQ(first_hidden, 0) << "frames without the first row of the list, of " << frames;
        EXPECT_EQ(first_not_drawn, 0)
            << "frames whose first row drawn was not the first of the list, of " << frames;
    }
    away();
    std::cout << "[ pointer  ] " << missed << " of " << clicks
              << " clicks at the pointer selected another process than the one resting under it\n";
    EXPECT_EQ(missed, 0);
    end();
}

// How long the tests that watch a resting pointer watch: a few seconds in
// CI; QUM_TEST_WATCH_SECONDS watches longer by hand.
int watch_ms(int default_ms)
{
    const char* seconds = std::getenv("QUM_TEST_WATCH_SECONDS");
    return seconds && std::atoi(seconds) > 0 ? std::atoi(seconds) * 1000 : default_ms;
}

// The server sends its whole list every 250 ms, as some do, with processes
// starting and ending above and below the view and every other process's
// values rewritten; halfway it restarts, and the client connects again and
// gets the list anew. A pointer rests on a selected row in the middle of
// the view: every grab of that row's band, each 50 ms, is the first one, and
// the row keeps its selection. A list that stays away empties the rows
// within a few seconds.
TEST_F(BusyMachine, TheRowUnderARestingPointerHoldsThroughWholeListsAndAReconnection)
{
    auto server = std::make_unique<fed_server>(passphrase);
    open(*server);
    // Columns keep their widths: the band is compared pixel for pixel.
    window->config().list__auto_fit_columns.value = false;
    process_map listed = numbered_list(1);
    for (auto& [pid, s] : listed)
        s.cpu_now = double(pid % 13);
    server->send(full_list(listed));
    ASSERT_TRUE(pump_until([&] { return shows(listed); }));
    settle();
    list().scrollTo(model().index(150, 0), QAbstractItemView::PositionAtTop);
    settle();
    const int height = list().verticalHeader()->defaultSectionSize();
    const int band = list().viewport()->height() / height / 2;
    const QPoint at(point_of(model().row_at(150)->pid).x(), band * height + height / 2);
    const uint32_t read = pid_at(at.y());
    ASSERT_NE(read, 0u);
    click_row(at, Qt::LeftButton);
    ASSERT_EQ(selected(), std::vector<uint32_t>{read});
    QCursor::setPos(list().viewport()->mapToGlobal(at));
    settle();
    ASSERT_EQ(list().delegate_of_list().get_hovered_row(), model().row_of(read)->position);

    QWidget* top = list().window();
    const QPoint band_at = list().viewport()->mapTo(top, QPoint(0, band * height));
    auto grab_band = [&] {
        return top->screen()
            ->grabWindow(top->winId(), band_at.x(), band_at.y(), list().viewport()->width(), height)
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    const QImage first = grab_band();
    ASSERT_FALSE(first.isNull());

    std::mt19937 random(17);
    uint32_t next_pid = 1000;
    std::deque<uint32_t> started;
    const int duration = watch_ms(6000);
    int grabs = 0, changed = 0, elsewhere = 0;
    bool hung_up = false;
    QElapsedTimer clock, sent, grabbed;
    clock.start();
    sent.start();
    grabbed.start();
    while (clock.elapsed() < duration) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (sent.elapsed() >= 250) {
            sent.restart();
            // Processes start above the view and below it, and end.
            for (int i = 0; i < 3; ++i) {
                const uint32_t pid = next_pid++;
                listed[pid] = record(pid, (i % 2 ? L"a" : L"z") + std::to_wstring(pid), 1800000000 + pid);
                started.push_back(pid);
            }
            while (started.size() > 12) {
                listed.erase(started.front());
                started.pop_front();
            }
            for (auto& [pid, s] : listed)
                if (pid != read)
                    s.cpu_now = std::uniform_int_distribution<int>(0, 99)(random);
            server->send(full_list(listed));
        }
        if (!hung_up && clock.elapsed() >= duration / 2) {
            server->hang_up();
            hung_up = true;
        }
        if (grabbed.elapsed() >= 50) {
            grabbed.restart();
            ++grabs;
            changed += grab_band() != first ? 1 : 0;
            elsewhere += pid_at(at.y()) != read ? 1 : 0;
        }
    }
    ASSERT_TRUE(pump_until([&] { return shows(listed); }));
    std::cout << "[ pointer  ] whole lists and a reconnection: of " << grabs << " grabs of the band, "
              << changed << " changed, " << elsewhere << " with another row at the pointer\n";
    EXPECT_GE(server->connections(), 2) << "the client connected again";
    EXPECT_GE(grabs, duration / 500) << "the window went on answering";
    EXPECT_EQ(changed, 0) << "grabs of the row's band unlike the first, of " << grabs;
    EXPECT_EQ(elsewhere, 0) << "grabs with another row at the pointer, of " << grabs;
    EXPECT_EQ(pid_at(at.y()), read);
    EXPECT_EQ(selected(), std::vector<uint32_t>{read}) << "the row kept its selection";

    // A server that stays away: its rows go.
    server.reset();
    QElapsedTimer gone;
    gone.start();
    ASSERT_TRUE(pump_until([&] { return model().rowCount() == 0; }, 20000));
    EXPECT_GE(gone.elapsed(), 1000) << "the rows stayed while the client connected again";
    end();
}

// Sorted by load, descending, every difference rewrites every process's
// load, the one at the pointer too, which takes it anywhere in the list: the
// view follows it, and it leaves the pointer only where the view has nothing
// left to scroll. The view's last place shows the last row whole at the
// bottom, its rows a part of a row off those of any other place: a row the
// view follows out of it (or into it) stays under the pointer all the same.
TEST_F(BusyMachine, SortedByLoadWithEveryLoadRewrittenTheRowUnderARestingPointerStays)
{
    fed_server server{passphrase};
    open(server);
    window->config().list__auto_fit_columns.value = false;
    drawn_rows_watch watch(list());
    std::mt19937 random(19);
    auto load = [&] { return std::uniform_int_distribution<int>(0, 9999)(random) / 100.0; };
    // Fewer processes than a part of a difference: each one is applied and
    // drawn whole.
    process_map listed;
    for (uint32_t pid = 100; pid < 220; ++pid)
        listed[pid] = record(pid, L"m" + std::to_wstring(pid), 1700000000 + pid, load());
    server.send(full_list(listed));
    ASSERT_TRUE(pump_until([&] { return shows(listed); }));
    for (int i = 0; i < 2 && !(model().sort_column() == plc__cpu_now && model().sort_reverse()); ++i)
        click_header(plc__cpu_now);
    ASSERT_TRUE(model().sort_column() == plc__cpu_now && model().sort_reverse());
    const int height = list().verticalHeader()->defaultSectionSize();
    // A view whose height is no whole number of rows, as most are.
    for (int grow = 0; grow < height && list().viewport()->height() % height < height / 3; ++grow) {
        window->main_form().resize(900, window->main_form().height() + 1);
        settle();
    }
    ASSERT_GE(list().viewport()->height() % height, height / 3);
    const int band = list().viewport()->height() / height / 2;
    list().scrollTo(model().index(60 - band, 0), QAbstractItemView::PositionAtTop);
    settle();
    const QPoint at(100, band * height + height / 2);
    QCursor::setPos(list().viewport()->mapToGlobal(at));
    settle();

    QScrollBar& bar = *list().verticalScrollBar();
    uint32_t held = pid_at(at.y());
    ASSERT_NE(held, 0u);
    int frames = 0, not_as_listed = 0;
    watch.each_frame = [&] {
        ++frames;
        not_as_listed += watch.drawn_at(at.y()) != pid_at(at.y()) ? 1 : 0;
    };
    const int displaced_before = watch.displaced;
    const int steps = watch_ms(6000) / 100;
    int at_an_end = 0, in_the_middle = 0, left_in_the_middle = 0;
    for (int step = 0; step < steps; ++step) {
        difference d;
        for (auto& [pid, s] : listed) {
            const process_info__snapshot before = s;
            s.cpu_now = load();
            d.change(s, before);
        }
        server.send(d.done());
        ASSERT_TRUE(pump_until([&] {
            for (const auto& [pid, s] : listed)
                if (model().row_of(pid)->cpu_now != s.cpu_now)
                    return false;
            return true;
        }));
        const bool at_end = bar.value() == bar.minimum() || bar.value() == bar.maximum();
        (at_end ? at_an_end : in_the_middle) += 1;
        const uint32_t now = pid_at(at.y());
        if (now != held && !at_end) {
            ++left_in_the_middle;
            ADD_FAILURE() << "step " << step << ": " << held << " left the pointer for " << now
                          << " with the view at " << bar.value() << " of " << bar.maximum();
        }
        held = now;
    }
    settle();
    watch.each_frame = nullptr;
    std::cout << "[ pointer  ] by load, every load rewritten: of " << steps << " differences, " << at_an_end
              << " left the view at an end, " << left_in_the_middle
              << " took the row from the pointer in the middle\n";
    EXPECT_GT(at_an_end, 0) << "the row went to the ends of the list";
    EXPECT_GT(in_the_middle, steps / 4);
    EXPECT_EQ(not_as_listed, 0) << "frames that drew another row at the pointer than listed there, of "
                                << frames;
    EXPECT_EQ(watch.displaced - displaced_before, 0) << "frames that showed rows where they no longer were";
    end();
}

} // namespace
