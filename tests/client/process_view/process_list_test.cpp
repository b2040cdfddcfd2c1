// The process list as the server's updates drive it through the network
// client's callback: which rows and cells change, when it re-sorts, that the
// selection follows its processes, and the keys a user types.
#include "client/net/client_log.h"
#include "client/process_view/process_list.h"
#include "client/process_view/process_list_delegate.h"
#include "client/process_view/process_list_icons.h"
#include "client/process_view/process_list_model.h"
#include "drawn_rows.h"
#include "fake_server.h"
#include "foundation/crypto.h"
#include "painted_by.h"
#include "painted_columns.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <thread>

namespace
{

using process_map = std::map<uint32_t, process_info__snapshot>;

struct ProcessList : ::testing::Test {
    process_view__temp_folder folder;
    QUM__client_config config{true, folder.wide()};
    process_view__fake_server server;
    QWidget window;
    client__process_list* list = nullptr;
    bool callback_installed = false;

    void SetUp() override
    {
        auto* layout = new QVBoxLayout(&window);
        list = new client__process_list(
            &window,
            [this](CQUM_Client::process_data_callback callback) {
                callback_installed = static_cast<bool>(callback);
                server.client.set_callback__process_data(std::move(callback));
            },
            config);
        layout->addWidget(list);
        window.resize(900, 400);
        window.show();
    }

    client__process_list__model& model() { return list->model_of_list(); }

    std::vector<uint32_t> order()
    {
        std::vector<uint32_t> pids;
        for (int r = 0; r < model().rowCount(); ++r)
            pids.push_back(model().row_at(r)->pid);
        return pids;
    }
    std::vector<uint32_t> selected()
    {
        std::vector<uint32_t> pids;
        for (const auto& s : list->selected_processes())
            pids.push_back(s.pid);
        return pids;
    }
    void select(std::initializer_list<uint32_t> pids)
    {
        list->clearSelection();
        for (uint32_t pid : pids)
            list->selectionModel()->select(model().index(model().row_of(pid)->position, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    void key(int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent press(QEvent::KeyPress, code, modifiers);
        QApplication::sendEvent(list, &press);
    }
    void click_header(int column) { emit list->horizontalHeader()->sectionClicked(column); }
    // A fit of every column (or of the changed ones), its measuring done.
    void fit(bool all = true)
    {
        list->fit_columns(all);
        fitted();
    }
    // Until a fit under way has measured every cell it needs.
    void fitted()
    {
        QElapsedTimer clock;
        clock.start();
        while (list->fitting_columns() && clock.elapsed() < 30000)
            QApplication::processEvents();
        ASSERT_FALSE(list->fitting_columns());
    }

    static process_map processes()
    {
        return {{10, process_view__process(10, L"/usr/bin/zsh", 5)},
                {20, process_view__process(20, L"/usr/bin/bash", 1)},
                {30, process_view__process(30, L"/usr/sbin/Nginx", 9)},
                {40, process_view__process(40, L"/usr/bin/nano", 3)},
                {50, process_view__process(50, L"/opt/app10", 7)},
                {60, process_view__process(60, L"/opt/app9", 2)}};
    }
};

TEST_F(ProcessList, FirstUpdateOfEitherKindRebuildsSortedByExecutable)
{
    // By name in natural order ignoring case: app9, app10, bash, nano, Nginx, zsh.
    const std::vector<uint32_t> by_name = {60, 50, 20, 40, 30, 10};
    server.send_full(processes());
    EXPECT_EQ(order(), by_name);
    EXPECT_EQ(model().sort_column(), plc__executable);
    EXPECT_FALSE(model().sort_reverse());

    // While the window is hidden updates are dropped; the first one after it
    // is shown again, here a difference, rebuilds from the whole map.
    window.hide();
    process_map more = processes();
    more[70] = process_view__process(70, L"/bin/awk");
    more.erase(10);
    server.send_difference(more);
    EXPECT_EQ(order(), by_name) << "a hidden window's rows stay as they were";
    EXPECT_TRUE(list->rebuild_pending());
    window.show();
    more[20].cpu_now = 50;
    server.send_difference(more);
    EXPECT_EQ(order(), (std::vector<uint32_t>{60, 50, 70, 20, 40, 30})) << "app9, app10, awk, bash, ...";
    EXPECT_EQ(model().row_of(20)->text[plc__cpu_now], "50.00");
    EXPECT_FALSE(list->rebuild_pending());
}

TEST_F(ProcessList, CpuOnlyDifferenceRewritesThatColumnAndMovesRowsOnlyWhenSortedByIt)
{
    process_map p = processes();
    server.send_full(p);
    const uint64_t sorts = model().sort_count();
    const auto by_name = order();

    p[10].cpu_now = 99;
    server.send_difference(p);
    EXPECT_EQ(model().row_of(10)->text[plc__cpu_now], "99.00");
    for (int c = 0; c < client__process_list__column_count; ++c)
        EXPECT_EQ(model().column_changed()[size_t(c)] != 0, c == plc__cpu_now) << c;
    EXPECT_EQ(model().sort_count(), sorts) << "Executable did not change: no re-sort";
    EXPECT_EQ(order(), by_name);

    click_header(plc__cpu_now);
    EXPECT_EQ(order(), (std::vector<uint32_t>{20, 60, 40, 50, 30, 10}));
    const uint64_t before = model().sort_count();
    p[20].cpu_now = 100;
    server.send_difference(p);
    EXPECT_EQ(order(), (std::vector<uint32_t>{60, 40, 50, 30, 10, 20}));
    EXPECT_EQ(model().sort_count(), before) << "one row moved to its place, no whole sort";
}

TEST_F(ProcessList, RemovalsAndAdditionsKeepTheSortOrderWithoutResorting)
{
    process_map p = processes();
    server.send_full(p);
    click_header(plc__cpu_now);
    const uint64_t before = model().sort_count();
    p.erase(40);
    p[10].thread_count = 7; // not the sort column
    server.send_difference(p);
    EXPECT_EQ(model().row_of(40), nullptr);
    EXPECT_EQ(order(), (std::vector<uint32_t>{20, 60, 10, 50, 30}));
    p[80] = process_view__process(80, L"/bin/sleep", 4);
    p[5] = process_view__process(5, L"/bin/first", 0);
    p[95] = process_view__process(95, L"/bin/last", 50);
    server.send_difference(p);
    EXPECT_EQ(order(), (std::vector<uint32_t>{5, 20, 60, 80, 10, 50, 30, 95}));
    EXPECT_EQ(model().sort_count(), before) << "placed, not sorted";
}

// Rounds of random starts, ends and load changes, in several sort orders:
// after each the rows are in order, every row's position is its place, and a
// selected process stays selected while it lives.
TEST_F(ProcessList, RowsStayInOrderThroughRandomDifferences)
{
    struct order_case {
        int column;
        bool reverse;
    };
    const order_case cases[] = {
        {plc__executable, false}, {plc__cpu_now, false}, {plc__cpu_now, true}, {plc__pid, true}};
    for (const order_case& c : cases) {
        uint32_t seed = 7u + uint32_t(c.column) * 2u + (c.reverse ? 1u : 0u);
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
        process_map p;
        for (uint32_t pid = 1; pid <= 60; ++pid)
            p[pid] = process_view__process(pid, (L"/bin/p" + std::to_wstring(next() % 20)).c_str(),
                                           double(next() % 5));
        server.send_full(p);
        list->resume_drawing();
        if (model().sort_column() != c.column)
            click_header(c.column);
        if (model().sort_reverse() != c.reverse)
            click_header(c.column);
        uint32_t next_pid = 1000;
        for (int round = 0; round < 30; ++round) {
            const uint32_t chosen = p.begin()->first;
            select({chosen});
            const int changes = round % 10 == 9 ? 80 : 3; // now and then more than are placed one by one
            for (int i = 0; i < changes; ++i) {
                auto it = std::next(p.begin(), long(next() % p.size()));
                it->second.cpu_now = double(next() % 5);
            }
            for (int i = 0; i < 2; ++i) {
                auto it = std::next(p.begin(), 1 + long(next() % (p.size() - 1)));
                p.erase(it);
                const uint32_t pid = next_pid++;
                p[pid] = process_view__process(pid, (L"/bin/p" + std::to_wstring(next() % 20)).c_str(),
                                               double(next() % 5));
            }
            server.send_difference(p);
            ASSERT_EQ(model().rowCount(), int(p.size()));
            for (int r = 0; r < model().rowCount(); ++r) {
                ASSERT_EQ(model().row_at(r)->position, r);
                if (r > 0) {
                    const auto &a = *model().row_at(r - 1), &b = *model().row_at(r);
                    ASSERT_FALSE(c.reverse ? client__process_list__less(a, b, c.column)
                                           : client__process_list__less(b, a, c.column))
                        << "column " << c.column << " round " << round << " row " << r;
                }
            }
            ASSERT_EQ(selected(), std::vector<uint32_t>{chosen}) << "round " << round;
        }
    }
}

TEST_F(ProcessList, AProcessThatRunsAnotherProgramKeepsItsRowAtItsNewPlace)
{
    process_map p = processes();
    server.send_full(p);
    select({20});
    // bash becomes zz-top: a whole record for a listed id, no removal first.
    CQUM_Client__process_data record;
    record.full_update = false;
    record.map = p;
    record.map[20] = process_view__process(20, L"/usr/bin/zz-top", 1);
    record.added = {20};
    list->OnChange__processes(record);
    EXPECT_EQ(order(), (std::vector<uint32_t>{60, 50, 40, 30, 10, 20}));
    EXPECT_EQ(model().row_of(20)->text[plc__executable], "zz-top");
    EXPECT_EQ(selected(), std::vector<uint32_t>{20});
}

TEST_F(ProcessList, SelectionFollowsItsProcessesThroughDifferencesAndFullLists)
{
    process_map p = processes();
    server.send_full(p);
    click_header(plc__cpu_now);
    select({40, 50});
    // Re-sorted, a neighbour removed, a process added: rows move, the
    // selection moves with them.
    p[40].cpu_now = 100;
    p[50].cpu_now = 0;
    p.erase(20);
    p[90] = process_view__process(90, L"/bin/true", 1);
    server.send_difference(p);
    EXPECT_EQ(order().front(), 50u);
    EXPECT_EQ(order().back(), 40u);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{40, 50})) << "in the order the rows came, not as shown";

    // A row that came later comes later, whatever its place and id.
    p[5] = process_view__process(5, L"/bin/aaa", 1);
    server.send_difference(p);
    select({5, 60, 10});
    EXPECT_EQ(selected(), (std::vector<uint32_t>{10, 60, 5}));
    click_header(plc__executable);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{10, 60, 5}));

    // The list sent whole: the processes still there keep their rows and
    // selection; one whose id another process took (another start time)
    // does not pass its selection on.
    p[60].start_time += 5;
    server.send_full(p);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{10, 5}));
    EXPECT_EQ(model().rowCount(), int(p.size()));
}

TEST_F(ProcessList, HeaderClicksToggleOnTheSameColumnAndStartAscendingOnAnother)
{
    server.send_full(processes());
    click_header(plc__pid);
    EXPECT_EQ(order(), (std::vector<uint32_t>{10, 20, 30, 40, 50, 60}));
    click_header(plc__pid);
    EXPECT_TRUE(model().sort_reverse());
    EXPECT_EQ(order(), (std::vector<uint32_t>{60, 50, 40, 30, 20, 10}));
    EXPECT_EQ(list->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    click_header(plc__cpu_now);
    EXPECT_FALSE(model().sort_reverse());
    EXPECT_EQ(model().sort_column(), plc__cpu_now);
}

TEST_F(ProcessList, TypedLettersCycleThroughMatchingRowsAndWrap)
{
    server.send_full(processes()); // app9, app10, bash, nano, Nginx, zsh
    key(Qt::Key_Up);
    EXPECT_TRUE(selected().empty()) << "Up from the top does nothing";
    key(Qt::Key_Down);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{50})) << "nothing selected: Down selects the second row";

    std::vector<uint32_t> seen;
    for (int i = 0; i < 3; ++i) {
        key(Qt::Key_N);
        seen.push_back(selected().at(0));
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{40, 30, 40})) << "nano, Nginx, then back to nano";
    key(Qt::Key_Z);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{10}));
    key(Qt::Key_Down);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{10})) << "Down from the last row does nothing";
    key(Qt::Key_Q);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{10})) << "no match: the selection stays";

    process_map p = processes();
    p[70] = process_view__process(70, L"/bin/7z");
    server.send_full(p);
    key(Qt::Key_7, Qt::KeypadModifier);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{70}));
    key(Qt::Key_F1);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{70}));
}

// Many rows, named in the reverse of their pid order: p199 has pid 1000.
process_map many_processes()
{
    process_map p;
    for (uint32_t i = 0; i < 200; ++i) {
        const std::wstring path = L"/bin/p" + std::to_wstring(1000 + 199 - i);
        p[1000 + i] = process_view__process(1000 + i, path.c_str());
    }
    return p;
}

TEST_F(ProcessList, PageKeysHomeEndAndSelectAllWorkAsInAnyList)
{
    server.send_full(many_processes());
    list->resume_drawing();
    list->setFocus();
    QApplication::processEvents();
    const int per_page = list->viewport()->height() / list->verticalHeader()->defaultSectionSize();
    ASSERT_GT(per_page, 3);
    auto row_of_selection = [&] {
        const auto chosen = selected();
        return chosen.size() == 1 ? model().row_of(chosen[0])->position : -1;
    };
    auto shown = [&](int row) {
        return list->viewport()->rect().contains(list->visualRect(model().index(row, 0)));
    };

    key(Qt::Key_Down);
    EXPECT_EQ(row_of_selection(), 1);
    key(Qt::Key_PageDown);
    const int paged = row_of_selection();
    EXPECT_GE(paged, per_page - 1) << "one page down";
    EXPECT_LE(paged, per_page + 1);
    EXPECT_TRUE(shown(paged));
    key(Qt::Key_PageDown);
    EXPECT_GE(row_of_selection(), paged + per_page - 2);
    key(Qt::Key_PageUp);
    EXPECT_EQ(row_of_selection(), paged);
    key(Qt::Key_End);
    EXPECT_EQ(row_of_selection(), 199);
    EXPECT_TRUE(shown(199));
    key(Qt::Key_Home);
    EXPECT_EQ(row_of_selection(), 0);
    EXPECT_TRUE(shown(0));
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selected().size(), 200u) << "Ctrl+A selects all, it does not type an a";
    key(Qt::Key_Down);
    EXPECT_EQ(row_of_selection(), 1) << "and the arrows step from the top selected row";
}

TEST_F(ProcessList, HeaderClickKeepsTheSelectedRowInView)
{
    server.send_full(many_processes());
    list->resume_drawing();
    key(Qt::Key_End); // p1199, pid 1000, at the bottom by name
    ASSERT_EQ(selected(), (std::vector<uint32_t>{1000}));
    click_header(plc__pid);
    const int row = model().row_of(1000)->position;
    EXPECT_EQ(row, 0);
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(model().index(row, plc__pid))));
    click_header(plc__pid); // descending: now the last row
    EXPECT_TRUE(list->viewport()->rect().contains(
        list->visualRect(model().index(model().row_of(1000)->position, plc__pid))));
}

// Scrolled right to the command line, sorting by it, Home, End, the arrows,
// the page keys and a typed letter bring their row into view up or down
// only: the columns in view stay where the user scrolled them (a sort must
// not show another column than the one sorted by).
TEST_F(ProcessList, SortingAndKeysKeepTheColumnsScrolledTo)
{
    server.send_full(many_processes());
    list->resume_drawing();
    list->setFocus();
    QApplication::processEvents();
    key(Qt::Key_Down); // the current cell is in the first column
    QScrollBar& across = *list->horizontalScrollBar();
    QScrollBar& down = *list->verticalScrollBar();
    ASSERT_GT(across.maximum(), 0) << "more columns than the view shows";
    struct case_t {
        const char* what;
        std::function<void()> act;
        int vertical; // -1: top, 1: bottom, 0: any
    };
    const case_t cases[] = {
        {"a header click", [&] { click_header(plc__cmdline); }, 0},
        {"the same header again", [&] { click_header(plc__cmdline); }, 0},
        {"End", [&] { key(Qt::Key_End); }, 1},
        {"Home", [&] { key(Qt::Key_Home); }, -1},
        {"Shift+End", [&] { key(Qt::Key_End, Qt::ShiftModifier); }, 1},
        {"Down", [&] { key(Qt::Key_Down); }, 0},
        {"PageUp", [&] { key(Qt::Key_PageUp); }, 0},
        {"a letter", [&] { key(Qt::Key_P); }, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        across.setValue(across.maximum());
        QApplication::processEvents();
        const int x = across.value();
        const int left = list->columnAt(0);
        c.act();
        QApplication::processEvents();
        EXPECT_EQ(across.value(), x);
        EXPECT_EQ(list->columnAt(0), left);
        EXPECT_EQ(list->horizontalHeader()->logicalIndexAt(0), left) << "the header shows the same columns";
        if (c.vertical != 0)
            EXPECT_EQ(down.value(), c.vertical < 0 ? down.minimum() : down.maximum());
    }
}

// The name cell is painted by the list's delegate: its text must sit on the
// same line as the other cells' and a selected row must be one colour.
TEST_F(ProcessList, ExecutableCellLinesUpWithTheOthersAndTakesTheSelectionColour)
{
    process_map p;
    p[111] = process_view__process(111, L"/bin/nnnn");
    p[222] = process_view__process(222, L"/bin/mmmm");
    server.send_full(p); // nnnn second by name
    list->resume_drawing();
    select({222});
    list->setFocus();
    QApplication::processEvents();
    const QImage shot = list->viewport()->grab().toImage();
    for (uint32_t pid : {222u, 111u}) {
        const int row = model().row_of(pid)->position;
        const QRect exe = list->visualRect(model().index(row, plc__executable));
        // Not the PID cell: the current cell carries a focus frame.
        const QRect pid_cell = list->visualRect(model().index(row, plc__bit));
        const QColor exe_bg(shot.pixel(exe.right() - 2, exe.center().y()));
        const QColor pid_bg(shot.pixel(pid_cell.right() - 2, pid_cell.center().y()));
        EXPECT_EQ(exe_bg, pid_bg) << pid << ": one band across the row";
        // The lowest row of ink: digits and these letters stand on the baseline.
        auto baseline = [&](const QRect& cell, const QColor& bg) {
            for (int y = cell.bottom(); y >= cell.top(); --y)
                for (int x = cell.left(); x <= cell.right(); ++x)
                    if (QColor(shot.pixel(x, y)) != bg)
                        return y;
            return -1;
        };
        const int exe_line = baseline(exe.adjusted(exe.height(), 0, -1, 0), exe_bg);
        EXPECT_GT(exe_line, exe.top()) << pid;
        EXPECT_EQ(exe_line, baseline(pid_cell.adjusted(0, 0, -1, 0), pid_bg)) << pid;
    }
    EXPECT_EQ(QColor(shot.pixel(list->visualRect(model().index(0, plc__executable)).right() - 2,
                                list->visualRect(model().index(0, plc__executable)).center().y())),
              list->palette().color(QPalette::Active, QPalette::Highlight))
        << "the selected row (mmmm) in the selection colour";
}

TEST_F(ProcessList, RightPressKeepsTheSelectionAndTheReleaseAsksForTheMenu)
{
    server.send_full(processes());
    select({20});
    QPoint asked(-1, -1);
    QObject::connect(list, &client__process_list::actions_menu_requested,
                     [&](const QPoint& at) { asked = at; });
    const QRect other = list->visualRect(model().index(model().row_of(30)->position, 0));
    const QPointF at = other.center();
    QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at), Qt::RightButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &release);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{20}));
    EXPECT_EQ(asked, list->viewport()->mapToGlobal(at).toPoint());

    // A server that cannot read the lowest id's priority gets no commands.
    for (const bool readable : {false, true}) {
        process_map p = processes();
        p[10].priority_class = readable ? NORMAL_PRIORITY_CLASS : priority_class__unreadable;
        server.send_full(p);
        EXPECT_EQ(list->actions_enabled(), readable);
        asked = QPoint(-1, -1);
        QApplication::sendEvent(list->viewport(), &press);
        QApplication::sendEvent(list->viewport(), &release);
        EXPECT_EQ(asked != QPoint(-1, -1), readable);
    }

    QMouseEvent left(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &left);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{30}));
}

TEST_F(ProcessList, CellTextsAndTypedKeys)
{
    struct case_t {
        const char* what;
        void (*set)(process_info__snapshot&);
        int column;
        const char* text;
    };
    const case_t cases[] = {
        {"private KiB", [](process_info__snapshot& s) { s.private_bytes = 1048575; }, plc__private,
         "1,023 KiB"},
        {"working set", [](process_info__snapshot& s) { s.working_set = 1234567890; }, plc__working_set,
         "1,205,632 KiB"},
        {"affinity runs",
         [](process_info__snapshot& s) {
             for (int i : {0, 1, 2, 3, 8, 9, 11})
                 s.affinity[size_t(i)] = 1;
         },
         plc__affinity, "0-3, 8-9, 11"},
        {"affinity singles",
         [](process_info__snapshot& s) {
             for (int i : {0, 2, 4})
                 s.affinity[size_t(i)] = 1;
         },
         plc__affinity, "0, 2, 4"},
        {"no affinity", [](process_info__snapshot&) {}, plc__affinity, ""},
        {"unreadable priority",
         [](process_info__snapshot& s) {
             s.priority_class = priority_class__unreadable;
             s.priority_error = 5;
         },
         plc__priority, "UNKNOWN"},
        {"64-bit", [](process_info__snapshot& s) { s.is_64bit = 1; }, plc__bit, "64bit"},
        {"bitness unknown", [](process_info__snapshot& s) { s.is_64bit = 7; }, plc__bit, "UNKNOWN"},
        {"bitness undetermined", [](process_info__snapshot& s) { s.is_64bit = bitness__undetermined; },
         plc__bit, "UNKNOWN"},
        {"user with domain",
         [](process_info__snapshot& s) {
             s.owner_domain = L"HOST";
             s.owner_user = L"root";
         },
         plc__user, "HOST\\root"},
        {"negative load", [](process_info__snapshot& s) { s.cpu_now = -3; }, plc__cpu_now, "0.00"},
        {"NaN load", [](process_info__snapshot& s) { s.cpu_1min = std::nan(""); }, plc__cpu_1min, "0.00"},
        {"infinite load", [](process_info__snapshot& s) { s.cpu_5min = HUGE_VAL; }, plc__cpu_5min, "0.00"},
        {"3D", [](process_info__snapshot& s) { s.uses_3d = 1; }, plc__3d, "true"},
        {"executable from a backslash path", [](process_info__snapshot& s) { s.path = L"C:\\bin\\tool.exe"; },
         plc__executable, "tool.exe"},
        {"kernel thread's whole name",
         [](process_info__snapshot& s) { s.path = L"kworker/0:0H-events_highpri"; }, plc__executable,
         "kworker/0:0H-events_highpri"},
    };
    for (const case_t& c : cases) {
        process_info__snapshot s = process_view__process(1, L"/bin/x");
        c.set(s);
        client__process_list__row row;
        for (int col = 0; col < client__process_list__column_count; ++col)
            client__process_list__set_cell(row, col, s);
        EXPECT_EQ(row.text[size_t(c.column)].toStdString(), c.text) << c.what;
    }

    // Typed keys: an unreadable priority sorts below Idle; memory by bytes,
    // not by text; NaN loads sort as 0 (a NaN key has no order).
    process_map p;
    p[1] = process_view__process(1, L"/a");
    p[1].priority_class = IDLE_PRIORITY_CLASS;
    p[1].private_bytes = 9 * 1024;
    p[1].cpu_now = std::nan("");
    p[2] = process_view__process(2, L"/b");
    p[2].priority_class = priority_class__unreadable;
    p[2].priority_error = 5;
    p[2].private_bytes = 10 * 1024;
    p[2].cpu_now = 1;
    p[3] = process_view__process(3, L"/c");
    p[3].private_bytes = 100 * 1024;
    p[3].cpu_now = std::nan("");
    server.send_full(p);
    click_header(plc__priority);
    EXPECT_EQ(order(), (std::vector<uint32_t>{2, 1, 3}));
    click_header(plc__private);
    EXPECT_EQ(order(), (std::vector<uint32_t>{1, 2, 3})) << "9 KiB, 10 KiB, 100 KiB";
    click_header(plc__cpu_now);
    click_header(plc__cpu_now);
    EXPECT_EQ(order(), (std::vector<uint32_t>{2, 1, 3}));
}

TEST_F(ProcessList, IconsDecodeOnFirstPaintAndBadSizesShowNone)
{
    // Bytes x, R, G, B per pixel, row-major.
    const byte_vector two_by_one = {0, 255, 0, 0, 0, 0, 0, 255};
    struct case_t {
        const char* what;
        byte_vector raw;
        uint32_t w, h;
        bool shown;
    };
    const case_t cases[] = {
        {"matching", two_by_one, 2, 1, true},
        {"size that does not match", two_by_one, 2, 2, false},
        {"width × height × 4 wraps to 0 in 32 bits", {}, 0x40000000, 1, false},
        {"wraps to the data's length", two_by_one, 0x40000002, 1, false},
        {"side above 256", byte_vector(257 * 4, 1), 257, 1, false},
        {"zero width", {}, 0, 1, false},
    };
    for (const case_t& c : cases) {
        const QImage icon = client__process_list__decode_icon(crypto__gzip(c.raw, 6), c.w, c.h);
        EXPECT_EQ(!icon.isNull(), c.shown) << c.what;
        if (c.shown) {
            EXPECT_EQ(icon.pixel(0, 0), qRgb(255, 0, 0));
            EXPECT_EQ(icon.pixel(1, 0), qRgb(0, 0, 255));
        }
    }
    EXPECT_TRUE(client__process_list__decode_icon({1, 2, 3}, 1, 1).isNull()) << "not gzip";

    process_map p = processes();
    p[10].icon_width = 2;
    p[10].icon_height = 1;
    p[10].icon_pixels = snapshot__icon_share(crypto__gzip(two_by_one, 6));
    // Processes of the same program hold one icon, decoded once for all.
    p[20].icon_width = 2;
    p[20].icon_height = 1;
    p[20].icon_pixels = snapshot__icon_share(crypto__gzip(two_by_one, 6));
    p[30].icon_width = 2;
    p[30].icon_height = 2;
    p[30].icon_pixels = p[20].icon_pixels;
    server.send_full(p);
    const auto* row = model().row_of(10);
    ASSERT_TRUE(row->icon);
    const client__process_list__icon_cache& painted = list->delegate_of_list().icon_cache();
    EXPECT_EQ(painted.decodes(), 0u) << "nothing is decoded before the row is painted";
    EXPECT_EQ(model().row_of(20)->icon, row->icon);
    EXPECT_NE(model().row_of(30)->icon, row->icon) << "same bytes, other sides: another image";
    EXPECT_EQ(model().row_of(40)->icon, nullptr);
    list->resume_drawing();
    list->grab();
    EXPECT_EQ(painted.decodes(), 2u) << "one decode for the two rows of one icon, one for the other";
    list->grab();
    EXPECT_EQ(painted.decodes(), 2u) << "a repaint decodes nothing";
    client__process_list__icon_cache cache;
    EXPECT_FALSE(cache.get(row->icon, 16).isNull());
    EXPECT_TRUE(cache.get(model().row_of(30)->icon, 16).isNull()) << "2 x 1 pixels do not make 2 x 2";
}

// A 256 x 256 icon, its first pixel set to `n`: every n another icon.
std::shared_ptr<client__process_list__icon> large_icon(uint32_t n)
{
    byte_vector raw(256 * 256 * 4, 0x40);
    std::memcpy(raw.data(), &n, sizeof n);
    auto icon = std::make_shared<client__process_list__icon>();
    icon->packed = snapshot__icon_share(crypto__gzip(raw, 6));
    icon->width = icon->height = 256;
    return icon;
}

TEST(ProcessListIcons, OnlyTheLatestIconsStayDecodedAtTheCellSize)
{
    const auto probe = large_icon(0);
    {
        client__process_list__icon_cache cache;
        const QImage shown = cache.get(probe, 32);
        EXPECT_EQ(shown.size(), QSize(32, 32)) << "scaled down once, to the cell";
        EXPECT_EQ(QColor(shown.pixel(16, 16)), QColor(0x40, 0x40, 0x40));
        EXPECT_EQ(cache.get(probe, 64).size(), QSize(64, 64)) << "another side is decoded again";
        EXPECT_EQ(cache.entries(), 1u);
        EXPECT_EQ(cache.get(probe, 1000).size(), QSize(256, 256)) << "never above its own size";
        EXPECT_EQ(cache.decodes(), 3u);
    }

    // Room for three 32 x 32 pictures with their packed bytes, not four.
    const size_t entry =
        32 * 32 * 4 + probe->packed->size() + client__process_list__icon_cache::entry_overhead;
    client__process_list__icon_cache cache(3 * entry + entry / 2);

    std::vector<std::shared_ptr<client__process_list__icon>> icons;
    for (uint32_t n = 1; n <= 40; ++n) {
        icons.push_back(large_icon(n));
        cache.get(icons.back(), 32);
        ASSERT_LE(cache.bytes(), cache.byte_limit()) << n;
    }
    EXPECT_EQ(cache.entries(), 3u);
    EXPECT_LE(cache.peak_bytes(), cache.byte_limit());

    // The latest stay; a recent paint keeps one in; the oldest went.
    const uint64_t decodes = cache.decodes();
    cache.get(icons[37], 32);
    cache.get(icons[39], 32);
    EXPECT_EQ(cache.decodes(), decodes);
    cache.get(icons[0], 32);
    EXPECT_EQ(cache.decodes(), decodes + 1);
    cache.get(icons[39], 32);
    cache.get(icons[37], 32);
    EXPECT_EQ(cache.decodes(), decodes + 1) << "the one not painted lately made room";

    // A small icon keeps its own pixels; the painter stretches it.
    auto small = std::make_shared<client__process_list__icon>();
    small->packed = snapshot__icon_share(crypto__gzip(byte_vector{0, 255, 0, 0, 0, 0, 0, 255}, 6));
    small->width = 2;
    small->height = 1;
    EXPECT_EQ(cache.get(small, 32).size(), QSize(2, 1));
    EXPECT_TRUE(cache.get(nullptr, 32).isNull());
}

// A process that comes or goes below the rows in view moves nothing shown:
// the list lays out its scroll range and paints none of its rows. One in
// view, or above it, lays the whole view out again.
TEST_F(ProcessList, RowsComingAndGoingBelowTheViewRepaintNoRow)
{
    struct paint_count : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    } counter;
    list->viewport()->installEventFilter(&counter);
    std::vector<std::wstring> paths;
    process_map p;
    for (uint32_t pid = 100; pid < 400; ++pid)
        paths.push_back(L"/usr/bin/m" + std::to_wstring(pid));
    for (uint32_t pid = 100; pid < 400; ++pid)
        p[pid] = process_view__process(pid, paths[pid - 100].c_str());
    server.send_full(p);
    auto settle = [&] {
        list->resume_drawing();
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    };
    settle();
    ASSERT_GT(list->verticalScrollBar()->maximum(), 0) << "more rows than the view shows";

    struct case_t {
        const char* what;
        const wchar_t* path;
        bool kept;
    };
    const case_t cases[] = {
        {"after the last row", L"/usr/bin/zz", true},
        {"the first row", L"/usr/bin/a", false},
        {"among the rows in view", L"/usr/bin/m100a", false},
    };
    for (const case_t& c : cases) {
        for (bool adding : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (adding ? ", coming" : ", going"));
            const int range = list->verticalScrollBar()->maximum();
            const uint64_t kept = list->layouts_kept_view();
            counter.paints = 0;
            if (adding)
                p[999] = process_view__process(999, c.path);
            else
                p.erase(999);
            server.send_difference(p);
            settle();
            EXPECT_EQ(list->verticalScrollBar()->maximum(), range + (adding ? 1 : -1));
            EXPECT_EQ(model().row_of(999) != nullptr, adding);
            EXPECT_EQ(list->layouts_kept_view(), kept + (c.kept ? 1 : 0));
            if (c.kept)
                EXPECT_EQ(counter.paints, 0);
            else
                EXPECT_GT(counter.paints, 0);
        }
    }
}

// Rows that come and go above a view scrolled into the list, or that the
// view's own current row took with it, move nothing drawn: the frame after
// the update shows every row in view where the list has it, and where it
// was drawn before.
TEST_F(ProcessList, TheFrameAfterAnUpdateShowsTheRowsInViewWhereTheyAre)
{
    // Columns keep their widths: the frames are compared for their rows.
    config.list__auto_fit_columns.value = false;
    process_map p;
    for (uint32_t pid = 100; pid < 400; ++pid)
        p[pid] = process_view__process(pid, (L"/usr/bin/m" + std::to_wstring(pid)).c_str());
    server.send_full(p);
    auto settle = [&] {
        list->resume_drawing();
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    };
    settle();
    list->scrollTo(model().index(150, 0), QAbstractItemView::PositionAtTop);
    settle();
    drawn_rows_watch watch(*list);
    uint32_t next = 1000;
    struct case_t {
        const char* what;
        std::function<void()> change;
    };
    const case_t cases[] = {
        {"processes start above the view",
         [&] {
             for (int i = 0; i < 7; ++i, ++next)
                 p[next] = process_view__process(next, (L"/usr/bin/a" + std::to_wstring(next)).c_str());
         }},
        {"processes end above the view",
         [&] {
             for (uint32_t pid = 110; pid < 122; ++pid)
                 p.erase(pid);
         }},
        {"the current row, above the view, ends",
         [&] {
             const int top = list->rowAt(0);
             list->selectionModel()->setCurrentIndex(model().index(model().row_of(130)->position, 0),
                                                     QItemSelectionModel::NoUpdate);
             list->scrollTo(model().index(top, 0), QAbstractItemView::PositionAtTop);
             settle();
             p.erase(130);
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const int y = list->viewport()->height() / 2;
        const uint32_t read = model().row_at(list->rowAt(y))->pid;
        const int frames = watch.frames;
        server.send_difference(p);
        settle();
        EXPECT_GT(watch.frames, frames);
        EXPECT_EQ(watch.displaced, 0);
        EXPECT_EQ(watch.drawn_at(y), read);
        EXPECT_EQ(model().row_at(list->rowAt(y))->pid, read);
    }
}

// At the top of the list the view stays at the top and shows the rows that
// come there or among the rows in view. Scrolled into the list, rows whose
// own sort values moved them away do not take the view along, however many
// of the rows in view they are: the others stay where they were drawn.
TEST_F(ProcessList, TheTopStaysAtTheTopAndRowsMovedByTheirOwnValuesLeaveTheViewBehind)
{
    process_map p;
    for (uint32_t pid = 100; pid < 400; ++pid)
        p[pid] = process_view__process(pid, (L"/usr/bin/m" + std::to_wstring(pid)).c_str());
    server.send_full(p);
    auto settle = [&] {
        list->resume_drawing();
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    };
    settle();
    ASSERT_EQ(list->verticalScrollBar()->value(), 0);
    p[900] = process_view__process(900, L"/usr/bin/m1005"); // the fourth row
    p[901] = process_view__process(901, L"/usr/bin/a901");  // the first
    server.send_difference(p);
    settle();
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
    EXPECT_EQ(model().row_at(list->rowAt(0))->pid, 901u);

    click_header(plc__cpu_now);
    click_header(plc__cpu_now); // descending
    list->scrollTo(model().index(100, 0), QAbstractItemView::PositionAtTop);
    settle();
    const int first = list->rowAt(0), last = list->rowAt(list->viewport()->height() - 1);
    ASSERT_GT(last - first, 9);
    // Two thirds of the rows in view get busy and go to the top of the list.
    const int busy_end = first + (last - first + 1) * 2 / 3;
    std::vector<std::pair<uint32_t, int>> stayed; // pid, y drawn
    for (int r = first; r <= last; ++r) {
        const uint32_t pid = model().row_at(r)->pid;
        if (r < busy_end)
            p[pid].cpu_now = 50;
        else
            stayed.emplace_back(pid, list->visualRect(model().index(r, 0)).y());
    }
    server.send_difference(p);
    settle();
    for (const auto& [pid, y] : stayed)
        EXPECT_EQ(list->visualRect(model().index(model().row_of(pid)->position, 0)).y(), y) << pid;
}

// While the pointer rests on a row, that row stays under it: rows that come
// and go just above and below it, its own load that sorts it far away, a
// view at the top of the list (which then leaves the top, and goes back when
// the pointer leaves). When its process ends the row nearest to it stays. A
// wheel turn still scrolls, and the row it brings under the pointer stays
// there next, and a menu opened on it holds it while open. In either scroll
// mode.
TEST_F(ProcessList, TheRowAtARestingPointerStaysThere)
{
    // The pointer as the window system moves it, entering and leaving too.
    auto rest = [&](int band) {
        const int height = list->verticalHeader()->defaultSectionSize();
        QCursor::setPos(list->viewport()->mapToGlobal(QPoint(40, band * height + height / 2)));
        QApplication::processEvents();
    };
    auto away = [&] {
        QCursor::setPos(window.geometry().bottomRight() + QPoint(300, 300));
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    };
    process_map p;
    auto settle = [&] {
        list->resume_drawing();
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    };
    auto send = [&] {
        server.send_difference(p);
        settle();
    };
    auto name = [&](uint32_t pid, const std::wstring& n) {
        p[pid] = process_view__process(pid, (L"/usr/bin/" + n).c_str(), p.count(pid) ? p[pid].cpu_now : 0);
    };
    auto top_at = [&](int row) {
        list->scrollTo(model().index(row, 0), QAbstractItemView::PositionAtTop);
        settle();
    };
    auto y_of = [&](uint32_t pid) {
        const client__process_list__row* row = model().row_of(pid);
        return row ? list->visualRect(model().index(row->position, 0)).y() : -1;
    };
    auto at_pointer = [&] {
        const QPoint at = list->viewport()->mapFromGlobal(QCursor::pos());
        const client__process_list__row* row = model().row_at(list->rowAt(at.y()));
        return row ? row->pid : 0u;
    };
    auto wheel = [&](int delta) {
        const QPointF at = list->viewport()->mapFromGlobal(QCursor::pos());
        QWheelEvent event(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list->viewport(), &event);
        settle();
    };
    QScrollBar& bar = *list->verticalScrollBar();
    struct case_t {
        const char* what;
        std::function<void()> before; // the view and the pointer
        std::function<void()> change;
        bool pointed_ends;
        // With the row read and where it was, before the pointer leaves.
        std::function<void(uint32_t, int)> after = nullptr;
    };
    uint32_t next = 1000;
    // The actions menu of the row, say: it takes the pointer while open.
    QMenu menu;
    menu.addAction("an action");
    const case_t cases[] = {
        {"rows come just above and just below it, near the top of the view",
         [&] {
             top_at(100);
             rest(1); // m201
         },
         [&] {
             for (int i = 0; i < 3; ++i, ++next)
                 name(next, L"m201x" + std::to_wstring(next)); // sorts just before m201
             for (int i = 0; i < 5; ++i, ++next)
                 name(next, L"m202x" + std::to_wstring(next));
         },
         false},
        {"its own load sorts it far below",
         [&] {
             click_header(plc__cpu_now); // ascending: as the ids
             top_at(50);
             rest(3); // 153
         },
         [&] { p[153].cpu_now = 30.05; }, false},
        {"its process ends: the row above it stays",
         [&] {
             top_at(100);
             rest(5); // m205
         },
         [&] { p.erase(205); }, true},
        {"at the top of the list, rows come above it",
         [&] {
             top_at(0);
             rest(2); // m102
         },
         [&] {
             for (int i = 0; i < 3; ++i, ++next)
                 name(next, L"m102x" + std::to_wstring(next));
             name(next++, L"a");
             name(next++, L"b");
         },
         false},
        {"a wheel turn at the top of the list, then rows come above and below",
         [&] {
             top_at(0);
             rest(4);
             wheel(-120);
             ASSERT_NE(bar.value(), bar.minimum()) << "the wheel scrolled";
         },
         [&] {
             const int row = model().row_of(at_pointer())->position;
             const std::wstring below = model().row_at(row + 1)->text[plc__executable].toStdWString();
             for (int i = 0; i < 4; ++i, ++next)
                 name(next, L"a" + std::to_wstring(next));
             for (int i = 0; i < 2; ++i, ++next)
                 name(next, below + L"x" + std::to_wstring(next));
         },
         false},
        {"a menu opened on it at the top of the list, rows come above it, the menu closes",
         [&] {
             top_at(0);
             rest(2);
             menu.popup(QCursor::pos());
             QApplication::processEvents();
             ASSERT_EQ(QApplication::activePopupWidget(), &menu);
             QEvent left(QEvent::Leave); // as the window system tells the rows
             QApplication::sendEvent(list->viewport(), &left);
         },
         [&] {
             for (int i = 0; i < 3; ++i, ++next)
                 name(next, L"m102x" + std::to_wstring(next));
         },
         false,
         [&](uint32_t pointed, int y) {
             menu.hide();
             QApplication::processEvents();
             name(next++, L"a");
             send();
             EXPECT_EQ(at_pointer(), pointed) << "the menu gone, the pointer is still on its row";
             EXPECT_EQ(y_of(pointed), y);
         }},
    };
    for (auto mode : {QAbstractItemView::ScrollPerItem, QAbstractItemView::ScrollPerPixel}) {
        list->setVerticalScrollMode(mode);
        for (const case_t& c : cases) {
            SCOPED_TRACE(std::string(c.what) +
                         (mode == QAbstractItemView::ScrollPerPixel ? ", per pixel" : ""));
            away();
            p.clear();
            for (uint32_t pid = 100; pid < 400; ++pid)
                p[pid] =
                    process_view__process(pid, (L"/usr/bin/m" + std::to_wstring(pid)).c_str(), pid / 10.0);
            server.send_full(p);
            if (model().sort_column() != plc__executable)
                click_header(plc__executable);
            settle();
            c.before();
            const uint32_t pointed = at_pointer();
            ASSERT_NE(pointed, 0u);
            const int y = y_of(pointed);
            const uint32_t above = model().row_at(model().row_of(pointed)->position - 1)->pid;
            const bool was_at_top = bar.value() == bar.minimum();
            c.change();
            send();
            if (c.pointed_ends) {
                EXPECT_EQ(model().row_of(pointed), nullptr);
                EXPECT_EQ(y_of(above), y - list->verticalHeader()->defaultSectionSize())
                    << "the row above the one that ended";
            } else {
                EXPECT_EQ(at_pointer(), pointed);
                EXPECT_EQ(y_of(pointed), y);
            }
            if (c.after)
                c.after(pointed, y);
            const int held_at = bar.value();
            away();
            if (was_at_top) {
                EXPECT_NE(held_at, bar.minimum()) << "the view left the top for the row at the pointer";
                EXPECT_EQ(bar.value(), bar.minimum()) << "and went back once the pointer left";
                EXPECT_EQ(model().row_at(list->rowAt(0))->pid, model().row_at(0)->pid);
            } else {
                EXPECT_EQ(bar.value(), held_at) << "the pointer leaving moves nothing";
            }
        }
    }
}

TEST_F(ProcessList, ChangedIdWithoutRowIsLoggedAndTheUpdateGoesOn)
{
    std::vector<std::wstring> lines;
    client_log__attach([](const logbuf&, bool) {}); // lines earlier tests left waiting
    client_log__attach([&](const logbuf& line, bool) { lines.push_back(line.to_text()); });
    server.send_full(processes());
    CQUM_Client__process_data record;
    record.full_update = false;
    record.map[999] = process_view__process(999, L"/bin/ghost");
    record.map[10] = process_view__process(10, L"/usr/bin/zsh", 42);
    record.map[10].changed_groups = snapshot_group__cpu_now;
    record.changed = {999, 10, 12345};
    list->OnChange__processes(record);
    client_log__detach();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"Entry of PID \"999\" not found for differential update"), std::wstring::npos);
    EXPECT_EQ(model().row_of(10)->text[plc__cpu_now], "42.00");

    // A crafted update naming thousands of unknown ids costs one line.
    lines.clear();
    client_log__attach([&](const logbuf& line, bool) { lines.push_back(line.to_text()); });
    record.changed.clear();
    for (uint32_t pid = 5000; pid < 15000; ++pid) {
        record.map[pid] = process_view__process(pid, L"/bin/ghost");
        record.changed.push_back(pid);
    }
    list->OnChange__processes(record);
    client_log__detach();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"Entries of 10000 PIDs (the first \"5000\") not found for differential update"),
              std::wstring::npos)
        << lines[0];
}

TEST_F(ProcessList, AddedIdsListedTwiceOrAlreadyShownKeepOneRowPerProcess)
{
    server.send_full(processes());
    CQUM_Client__process_data record;
    record.full_update = false;
    for (const auto& [pid, s] : processes())
        record.map[pid] = s;
    record.map[10].cpu_now = 33;
    record.map[77] = process_view__process(77, L"/bin/new");
    record.added = {77, 77, 10, 4242}; // 4242 is not in the map: no row without keys
    list->OnChange__processes(record);
    EXPECT_EQ(model().rowCount(), 7);
    EXPECT_EQ(model().row_of(10)->text[plc__cpu_now], "33.00");
    EXPECT_EQ(model().row_of(4242), nullptr);
    for (int r = 0; r < model().rowCount(); ++r)
        EXPECT_EQ(model().row_at(r)->position, r);
}

// The fit takes the widest cell of all rows, not of the rows in view: a wide
// row far below the view widens its column, scrolling there and back changes
// no width, and once that row goes the column narrows at the next fit.
TEST_F(ProcessList, FitTakesTheWidestCellOfAllRowsAndScrollingChangesNoWidth)
{
    process_map p;
    for (uint32_t pid = 1; pid <= 300; ++pid)
        p[pid] = process_view__process(pid, (L"/bin/a" + std::to_wstring(pid)).c_str());
    // Sorted last, far below the view.
    p[301] = process_view__process(301, (L"/bin/z" + std::wstring(30, L'W')).c_str());
    p[1].command_line = std::wstring(5000, L'x'); // in view, far wider than any view
    server.send_full(p);
    list->resume_drawing();
    fit();
    const int view = list->viewport()->width();
    const int height = list->verticalHeader()->defaultSectionSize();
    auto exe_needs = [&](uint32_t pid) {
        return height +
               list->sizeHintForIndex(model().index(model().row_of(pid)->position, plc__executable)).width();
    };
    const int wide = list->columnWidth(plc__executable);
    EXPECT_EQ(wide, exe_needs(301)) << "the wide name far out of view";
    EXPECT_LT(wide, view);
    EXPECT_EQ(list->columnWidth(plc__cmdline), view) << "fitted to the view, not to 5000 characters";

    std::vector<int> widths;
    for (int c = 0; c < client__process_list__column_count; ++c)
        widths.push_back(list->columnWidth(c));
    auto wheel = [&](int delta) {
        const QPointF at(10, 10);
        QWheelEvent event(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list->viewport(), &event);
    };
    const std::pair<const char*, std::function<void()>> scrolls[] = {
        {"End", [&] { key(Qt::Key_End); }},           {"Home", [&] { key(Qt::Key_Home); }},
        {"PageDown", [&] { key(Qt::Key_PageDown); }}, {"wheel down", [&] { wheel(-360); }},
        {"bottom", [&] { list->scrollToBottom(); }},  {"wheel up", [&] { wheel(360); }},
    };
    const int top = list->verticalScrollBar()->value();
    for (const auto& [what, scroll] : scrolls) {
        scroll();
        QMetaObject::invokeMethod(&list->refresh_timer(), "timeout");
        fitted();
        QApplication::processEvents();
        for (int c = 0; c < client__process_list__column_count; ++c)
            EXPECT_EQ(list->columnWidth(c), widths[size_t(c)]) << what << ", column " << c;
    }
    EXPECT_NE(list->verticalScrollBar()->value(), top) << "the view scrolled";

    // The wide row goes: the next fit narrows the column to the widest left.
    p.erase(301);
    server.send_difference(p);
    fit(false);
    EXPECT_EQ(list->columnWidth(plc__executable), std::max(80, exe_needs(300)));
    EXPECT_LT(list->columnWidth(plc__executable), wide);
    // A wide row comes far out of view: the column widens without a scroll.
    list->scrollToTop();
    p[302] = process_view__process(302, (L"/bin/zz" + std::wstring(30, L'W')).c_str());
    server.send_difference(p);
    fit(false);
    EXPECT_EQ(list->columnWidth(plc__executable), exe_needs(302));
}

// A cell whose text narrows no longer holds its column wide; a column hidden
// while its cells changed is fitted to all its rows once shown and changed.
TEST_F(ProcessList, ANarrowedCellAndAColumnShownAgainFitToAllRows)
{
    process_map p;
    for (uint32_t pid = 1; pid <= 200; ++pid) {
        p[pid] = process_view__process(pid, (L"/bin/a" + std::to_wstring(pid)).c_str());
        p[pid].affinity.assign(snapshot__affinity_entries, 0);
        p[pid].affinity[0] = 1;
    }
    // Every other processor: "0, 2, 4, ..., 62", far below the view.
    auto every_other = [](process_info__snapshot& s) {
        for (size_t i = 0; i < snapshot__affinity_entries; i += 2)
            s.affinity[i] = 1;
    };
    every_other(p[190]);
    server.send_full(p);
    fit();
    const int wide = list->columnWidth(plc__affinity);
    ASSERT_GT(wide, 200);

    p[190].affinity.assign(snapshot__affinity_entries, 0);
    p[190].affinity[0] = 1;
    server.send_difference(p);
    fit(false);
    EXPECT_EQ(list->columnWidth(plc__affinity), 80) << "the wide text went";

    config.list__show_Affinity.set(false);
    list->apply_settings();
    every_other(p[20]);
    server.send_difference(p); // measured by no fit while hidden
    fit(false);
    config.list__show_Affinity.set(true);
    list->apply_settings();
    p[30].affinity[1] = 1; // "0-1": the column changes again
    server.send_difference(p);
    fit(false);
    EXPECT_EQ(list->columnWidth(plc__affinity), wide);
}

// The width a fit gives a column is the width its cells ask for as they are
// drawn: the style's margins, the cut of long texts, line breaks, marks and
// right-to-left text included; "Executable" adds the icon's square. A cell
// is measured once after its text changed, not again while it stays.
TEST_F(ProcessList, FittedWidthIsWhatTheCellDrawsAndEachTextIsMeasuredOnce)
{
    const std::wstring texts[] = {
        L"",
        L"/usr/bin/plain --flag",
        L"1234567890",
        L"trailing spaces   ",
        L"line one\nline two that is longer",
        L"\u0627\u0644\u0639\u0631\u0628\u064a\u0629 11 22 33",
        L"\u202Eexe.txt",
        L"e\u0301\u0301\u0301 combining",
        L"\u4e2d\u6587\u540d\u5b57",
        std::wstring(5000, L'm'),
    };
    process_map p;
    uint32_t pid = 1;
    for (const std::wstring& text : texts) {
        p[pid] = process_view__process(pid, (L"/bin/" + text).c_str());
        p[pid].command_line = text;
        ++pid;
    }
    server.send_full(p);
    fit();
    const int height = list->verticalHeader()->defaultSectionSize();
    int widest_name = 0;
    for (const auto& [id, s] : p) {
        SCOPED_TRACE(id);
        const client__process_list__row& row = *model().row_of(id);
        for (int column : {int(plc__cmdline), int(plc__executable), int(plc__pid)})
            EXPECT_EQ(row.width[size_t(column)],
                      std::min(client__process_list__widest_cell,
                               list->sizeHintForIndex(model().index(row.position, column)).width()))
                << "column " << column;
        widest_name = std::max<int>(widest_name, row.width[plc__executable]);
    }
    EXPECT_EQ(list->columnWidth(plc__executable),
              std::clamp(height + widest_name, 80, list->viewport()->width()));

    // An unchanged text keeps its measured width; a changed one is measured anew.
    const uint16_t before = model().row_of(3)->width[plc__cpu_now];
    p[3].cpu_now = 12.5;
    p[4].cpu_now = 0; // as it was
    server.send_difference(p);
    EXPECT_EQ(model().row_of(3)->width[plc__cpu_now], client__process_list__unmeasured);
    EXPECT_EQ(model().row_of(4)->width[plc__cpu_now], before);
    fit(false);
    EXPECT_EQ(model().row_of(3)->width[plc__cpu_now],
              list->sizeHintForIndex(model().index(model().row_of(3)->position, plc__cpu_now)).width());

    // The whole list sent again: its rows are new, but a process's cell
    // with the text it had keeps its width; another text is measured anew.
    const std::vector<uint16_t> had(std::begin(model().row_of(4)->width), std::end(model().row_of(4)->width));
    p[4].command_line = L"another command line";
    server.send_full(p);
    const client__process_list__row& again = *model().row_of(4);
    EXPECT_EQ(again.width[plc__cmdline], client__process_list__unmeasured);
    for (int c = 0; c < client__process_list__column_count; ++c)
        if (c != plc__cmdline)
            EXPECT_EQ(again.width[size_t(c)], had[size_t(c)]) << "column " << c;
    fit(false);
    EXPECT_EQ(model().row_of(4)->width[plc__cmdline],
              list->sizeHintForIndex(model().index(model().row_of(4)->position, plc__cmdline)).width());
}

// A fit that changes widths has the header and the cells drawn with the new
// widths in the same frame: the repaint the fit brings about paints both,
// before any timer of the view's own has run.
TEST_F(ProcessList, AFitDrawsTheHeaderAndTheCellsWithTheSameWidthsInOneFrame)
{
    process_map p;
    for (uint32_t pid = 1; pid <= 50; ++pid)
        p[pid] = process_view__process(pid, (L"/bin/p" + std::to_wstring(pid)).c_str());
    server.send_full(p);
    list->resume_drawing();
    fit();
    list->refresh_timer().stop(); // the fits are the test's
    painted_columns painted(*list);
    list->viewport()->update();
    list->horizontalHeader()->viewport()->update();
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents();
    ASSERT_TRUE(painted.apart().empty());
    const int before = list->columnWidth(plc__executable);

    // A name that takes the column wider, and a second that the next fit narrows.
    for (const wchar_t* name : {L"/bin/a-much-longer-name-of-a-process", L"/bin/b"}) {
        SCOPED_TRACE(QString::fromWCharArray(name).toStdString());
        p[7].path = name;
        server.send_replacement(p[7]);
        list->resume_drawing();
        for (int i = 0; i < 10; ++i)
            QApplication::processEvents();
        const int header_paints = painted.header_paints;
        list->fit_columns(false);
        ASSERT_FALSE(list->fitting_columns());
        ASSERT_NE(list->columnWidth(plc__executable), painted.header_at(plc__executable).width);
        // The frame the fit asked for, without the timers.
        QCoreApplication::sendPostedEvents();
        EXPECT_GT(painted.header_paints, header_paints) << "the header drew its new sections";
        EXPECT_EQ(painted.header_at(plc__executable).width, list->columnWidth(plc__executable));
        EXPECT_TRUE(painted.apart().empty())
            << "the cells under column " << painted.apart().front() << " still drawn at width "
            << painted.cells_at(painted.apart().front()).width;
        for (int i = 0; i < 10; ++i)
            QApplication::processEvents();
        EXPECT_TRUE(painted.apart().empty());
    }
    EXPECT_EQ(list->columnWidth(plc__executable), before);
}

TEST_F(ProcessList, DrawingResumesOnTheTickAndSettingsRefitOnlyForANewFont)
{
    server.send_full(processes());
    EXPECT_FALSE(list->drawing_enabled());
    EXPECT_TRUE(list->viewport()->updatesEnabled()) << "never switched off: that repaints everything in view";
    list->resume_drawing();
    EXPECT_TRUE(list->drawing_enabled());

    list->setColumnWidth(plc__pid, 333);
    config.list__bgcolor.set(L"1, 2, 3");
    list->apply_settings();
    EXPECT_EQ(list->columnWidth(plc__pid), 333) << "colours alone do not refit";
    EXPECT_EQ(list->palette().color(QPalette::Base), QColor(1, 2, 3));
    config.list__font_size.set(config.list__font_size.value + 3);
    list->apply_settings();
    fitted();
    EXPECT_NE(list->columnWidth(plc__pid), 333);
    config.list__show_PID.set(false);
    list->apply_settings();
    EXPECT_TRUE(list->isColumnHidden(plc__pid));
}

TEST_F(ProcessList, UpdatesOffTheGuiThreadAreDroppedAndTheNextOneRebuilds)
{
    process_map p = processes();
    server.send_full(p);
    select({20});
    std::thread other([&] {
        CQUM_Client__process_data empty;
        list->OnChange__processes(empty);
    });
    other.join();
    EXPECT_EQ(model().rowCount(), 6);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{20}));
    // The dropped update had brought a process: the next one, whatever it
    // is, shows the whole record.
    {
        CQUM_Client__process_data& record = server.client.process_data;
        CriticalSection_EntryWrapper guard(record.lock);
        record.map[70] = process_view__process(70, L"/usr/bin/missed");
    }
    p[10].cpu_now = 77;
    server.send_difference(p);
    EXPECT_NE(model().row_of(70), nullptr) << "rebuilt, not merely updated";
    EXPECT_EQ(model().row_of(10)->text[plc__cpu_now], "77.00");
    EXPECT_EQ(selected(), (std::vector<uint32_t>{20})) << "its process is still there";
}

// A list sent whole over the rows shown (again and again by some servers,
// and at every connection) keeps the row of each process still there (the
// same id, start and image), its selection and its place, and the view hears
// only of the rows that went, came, changed or moved: never a reset.
TEST_F(ProcessList, AWholeListKeepsTheRowsOfProcessesStillThereAndTellsOnlyWhatDiffers)
{
    struct heard {
        int resets = 0, removed = 0, inserted = 0, moves = 0;
        std::set<int> changed_rows;
    };
    struct whole_case {
        const char* what;
        std::function<void(process_map&)> change;
        int removed, inserted;
        std::vector<uint32_t> changed; // rows told their cells changed
        std::vector<uint32_t> selected_after;
    };
    const whole_case cases[] = {
        {"the same list", [](process_map&) {}, 0, 0, {}, {20, 40}},
        {"a load changed", [](process_map& p) { p[40].cpu_now = 8; }, 0, 0, {40}, {20, 40}},
        {"a process ended, another started",
         [](process_map& p) {
             p.erase(10);
             p[70] = process_view__process(70, L"/usr/bin/vim", 4);
         },
         1,
         1,
         {},
         {20, 40}},
        {"an id taken by another process", [](process_map& p) { p[20].start_time += 1; }, 1, 1, {}, {40}},
        {"a process that ran another program",
         [](process_map& p) { p[40].path = L"/usr/bin/nano2"; },
         1,
         1,
         {},
         {20}},
    };
    for (const whole_case& c : cases) {
        SCOPED_TRACE(c.what);
        const process_map original = processes();
        process_map p = original;
        server.send_full(p);
        click_header(plc__cpu_now);
        select({20, 40});
        std::map<uint32_t, const client__process_list__row*> rows;
        for (const auto& [pid, s] : p)
            rows[pid] = model().row_of(pid);

        heard h;
        std::vector<QMetaObject::Connection> taps = {
            QObject::connect(&model(), &QAbstractItemModel::modelReset, [&] { ++h.resets; }),
            QObject::connect(&model(), &QAbstractItemModel::rowsRemoved,
                             [&](const QModelIndex&, int first, int last) { h.removed += last - first + 1; }),
            QObject::connect(
                &model(), &QAbstractItemModel::rowsInserted,
                [&](const QModelIndex&, int first, int last) { h.inserted += last - first + 1; }),
            QObject::connect(&model(), &QAbstractItemModel::layoutChanged, [&] { ++h.moves; }),
            QObject::connect(&model(), &QAbstractItemModel::dataChanged,
                             [&](const QModelIndex& from, const QModelIndex& to) {
                                 for (int r = from.row(); r <= to.row(); ++r)
                                     h.changed_rows.insert(int(model().row_at(r)->pid));
                             }),
        };
        c.change(p);
        server.send_full(p);
        for (const auto& tap : taps)
            QObject::disconnect(tap);

        EXPECT_EQ(h.resets, 0);
        EXPECT_EQ(h.removed, c.removed);
        EXPECT_EQ(h.inserted, c.inserted);
        EXPECT_EQ(h.changed_rows, std::set<int>(c.changed.begin(), c.changed.end()));
        EXPECT_EQ(selected(), c.selected_after);
        ASSERT_EQ(model().rowCount(), int(p.size()));
        for (const auto& [pid, s] : p) {
            const client__process_list__row* row = model().row_of(pid);
            ASSERT_NE(row, nullptr) << pid;
            EXPECT_EQ(row->full_path, s.path) << pid;
            EXPECT_EQ(row->start_time, s.start_time) << pid;
            const auto was = original.find(pid);
            if (was != original.end() && was->second.path == s.path &&
                was->second.start_time == s.start_time) {
                EXPECT_EQ(row, rows[pid]) << pid << " kept its row";
            }
        }
        // Still in the order of the loads.
        for (int r = 1; r < model().rowCount(); ++r)
            EXPECT_LE(model().row_at(r - 1)->cpu_now, model().row_at(r)->cpu_now);
        click_header(plc__executable); // back as the next case begins
    }
}

// The connection is lost and the client connects again: the record is
// emptied meanwhile, the rows stay with their selection, and the list the
// server then sends keeps the rows of the processes still there.
TEST_F(ProcessList, ALostConnectionKeepsTheRowsForTheListThatFollows)
{
    process_map p = processes();
    server.send_full(p);
    select({30});
    const client__process_list__row* before = model().row_of(30);
    CQUM_Client__process_data lost;
    lost.connection_lost = true;
    list->OnChange__processes(lost);
    EXPECT_EQ(model().rowCount(), 6);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{30}));
    p.erase(60);
    server.send_full(p);
    EXPECT_EQ(model().rowCount(), 5);
    EXPECT_EQ(model().row_of(30), before);
    EXPECT_EQ(selected(), (std::vector<uint32_t>{30}));

    // Emptied otherwise (another server chosen, or the server's own empty
    // list): the rows go at once.
    CQUM_Client__process_data emptied;
    list->OnChange__processes(emptied);
    EXPECT_EQ(model().rowCount(), 0);
}

// A process that ran another program is removed and added again under its id
// in one message: its row is rewritten in place, sorted anew, and the selection
// stays on it and names the new image.
TEST_F(ProcessList, AProcessSentAgainUnderItsIdIsRewrittenInPlace)
{
    server.send_full(processes());
    select({20});
    const client__process_list__row* before = model().row_of(20);
    process_info__snapshot replaced = process_view__process(20, L"/usr/bin/python3", 4);
    replaced.start_time = processes()[20].start_time;
    server.send_replacement(replaced);
    EXPECT_EQ(order(), (std::vector<uint32_t>{60, 50, 40, 30, 20, 10}));
    EXPECT_EQ(model().row_of(20)->text[plc__executable], "python3");
    EXPECT_EQ(model().row_of(20)->text[plc__full_path], "/usr/bin/python3");
    EXPECT_EQ(model().row_of(20), before) << "the same row, not a new one";
    EXPECT_EQ(model().rowCount(), 6);
    const auto selection = list->selected_processes();
    ASSERT_EQ(selection.size(), 1u);
    EXPECT_EQ(selection[0].pid, 20u);
    EXPECT_EQ(selection[0].full_path, L"/usr/bin/python3");
}

TEST_F(ProcessList, UpdatesAfterTheListIsGoneReachNothing)
{
    server.send_full(processes());
    EXPECT_TRUE(callback_installed);
    delete list;
    list = nullptr;
    EXPECT_FALSE(callback_installed) << "the list takes its callback back as it goes";
    process_map p = processes();
    p[10].cpu_now = 1;
    server.send_difference(p); // would be a use after free if the callback stayed
    server.send_full(p);
    CQUM_Client__process_data& data = server.client.process_data;
    CriticalSection_EntryWrapper guard(data.lock);
    EXPECT_EQ(data.map.at(10).cpu_now, 1) << "the client itself still takes the updates";
}

} // namespace

// A row whose figures move is drawn again alone: the rest of the view, and a
// row out of view, cost no painting.
TEST_F(ProcessList, AChangedRowRepaintsItselfAlone)
{
    process_map p;
    for (uint32_t pid = 1; pid <= 200; ++pid)
        p[pid] = process_view__process(pid, (L"/usr/bin/p" + std::to_wstring(pid)).c_str(), 1);
    server.send_full(p);
    QApplication::processEvents();

    struct paint_catcher : QObject {
        QRegion painted;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                painted += static_cast<QPaintEvent*>(e)->region();
            return false;
        }
    } catcher;
    list->viewport()->installEventFilter(&catcher);
    const uint32_t in_view = model().row_at(2)->pid, out_of_view = model().row_at(190)->pid;
    for (uint32_t pid : {in_view, out_of_view}) {
        p[pid].cpu_now = 42;
        p[pid].working_set = 123456789;
    }
    server.send_difference(p);
    list->resume_drawing(); // as the window's tick does
    const QRect row_rect = list->visualRect(model().index(model().row_of(in_view)->position, plc__cpu_now));
    // A loaded machine may take more than one turn of the loop to paint.
    QElapsedTimer waited;
    waited.start();
    do
        QApplication::processEvents();
    while (!catcher.painted.boundingRect().intersects(row_rect) && waited.elapsed() < 5000);
    list->viewport()->removeEventFilter(&catcher);

    ASSERT_FALSE(catcher.painted.isEmpty()) << "the changed row in view is drawn";
    EXPECT_LE(catcher.painted.boundingRect().height(), row_rect.height() + 2) << "no other row is drawn";
    EXPECT_TRUE(catcher.painted.boundingRect().intersects(row_rect));
}

// Every pixel painted goes to the display: a difference repaints the cells
// whose text changed and nothing else, not the cells between them, not a cell
// whose figure moved within its shown digits; and rows that come or go below
// the view in the same update (which lay out nothing in view) do not keep a
// changed cell from being drawn.
TEST_F(ProcessList, ADifferenceRepaintsTheCellsWhoseTextChanged)
{
    window.resize(1800, 400); // the working set's column in view
    process_map p;
    for (uint32_t pid = 1; pid <= 200; ++pid)
        p[pid] = process_view__process(pid, (L"/usr/bin/p" + std::to_wstring(pid)).c_str(), 1);
    server.send_full(p);
    list->resume_drawing();

    QWidget& viewport = *list->viewport();
    // What one difference paints, marked by the view's corner pixel (the
    // scroll bars move the others).
    auto painted_for = [&](const process_map& next) {
        return painted_by(viewport, [&] {
            server.send_difference(next);
            list->resume_drawing(); // as the window's tick does
        });
    };
    painted_for(p); // whatever showing the list left to paint
    auto cell = [&](uint32_t pid, int column) {
        return list->visualRect(model().index(model().row_of(pid)->position, column));
    };
    const uint32_t in_view = model().row_at(2)->pid;
    ASSERT_TRUE(viewport.rect().contains(cell(in_view, plc__working_set)))
        << "the columns compared are in view";

    p[in_view].cpu_now = 42;
    p[in_view].working_set = 123456789;
    EXPECT_EQ(painted_for(p), QRegion(cell(in_view, plc__cpu_now)) + cell(in_view, plc__working_set))
        << "two cells apart: not the five between them";

    p[in_view].cpu_now = 42.001; // still "42.00"
    EXPECT_TRUE(painted_for(p).isEmpty());

    const uint32_t below_view = model().row_at(190)->pid;
    p.erase(below_view);
    p[in_view].cpu_now = 7;
    EXPECT_EQ(painted_for(p), QRegion(cell(in_view, plc__cpu_now))) << "a row went below the view meanwhile";
}

// Names from the server cannot mislead: a direction override leaves the name
// in its stored order (drawn as the same name under the opposite override),
// and a stack of combining marks paints nothing above its own row.
TEST_F(ProcessList, ServerNamesKeepTheirOrderAndTheirRow)
{
    const std::wstring marks(200, L'\u0301');
    auto shot = [&](const std::wstring& last_name) {
        process_map p;
        p[1] = process_view__process(1, L"/bin/a\u202Eexe.txt");
        p[2] = process_view__process(2, L"/bin/a\u202Dexe.txt");
        p[3] = process_view__process(3, L"/bin/a\u202Etxt.exe");
        // Under another id: a process whose name changed in place is the model's own test.
        const uint32_t last = last_name.empty() ? 4 : 5;
        p[last] = process_view__process(last, (L"/bin/q" + last_name).c_str());
        server.send_full(p);
        list->resume_drawing();
        list->selectionModel()->clearCurrentIndex();
        QApplication::processEvents();
        return list->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    auto cell = [&](const QImage& image, uint32_t pid) {
        return image.copy(list->visualRect(model().index(model().row_of(pid)->position, plc__executable)));
    };
    const QImage plain = shot(L"");
    EXPECT_EQ(cell(plain, 1), cell(plain, 2)) << "shown as stored";
    EXPECT_NE(cell(plain, 1), cell(plain, 3));

    const QImage stacked = shot(marks);
    const QRect row = list->visualRect(model().index(model().row_of(5)->position, plc__executable));
    ASSERT_GT(row.top(), 0);
    const QRect above(row.left(), 0, row.width(), row.top());
    EXPECT_EQ(plain.copy(above), stacked.copy(above));
    EXPECT_EQ(model().row_of(5)->text[plc__executable].size(), 201) << "the marks reached the row";
}

namespace
{

// A full list in parts, as the network client hands it over (a part of ids
// at a time, then calls with `more` until the list is shown), with a header
// click at one moment of it: before the first part, between parts, with the
// last, or while the last merges run; also in a list that names an id twice
// (a broken server's), which is sorted whole once complete. The list shown
// is in the order the click asked for, one row per process.
TEST(ProcessListModel, AHeaderClickAtAnyMomentOfAListInPartsSortsThatList)
{
    constexpr uint32_t count = 30000, part = 128;
    CQUM_Client__process_data data;
    for (uint32_t pid = 1; pid <= count; ++pid) {
        data.map[pid] = process_view__process(
            pid, (L"/bin/p" + std::to_wstring(pid * 7919u % 32768u)).c_str(), double(pid * 31u % 1000) / 10);
    }
    std::vector<uint32_t> ids;
    for (const auto& entry : data.map)
        ids.push_back(entry.first);
    const uint32_t parts = (count + part - 1) / part;
    struct moment {
        uint32_t click_at; // calls from the first part; those past the last part run the merges
        bool id_twice;     // the part after the click names the first id again
    };
    const moment moments[] = {{0, false},     {1, false},         {parts / 2, false}, {parts - 1, false},
                              {parts, false}, {parts + 2, false}, {parts / 2, true}};
    for (const moment& m : moments) {
        SCOPED_TRACE("a click at call " + std::to_string(m.click_at) + (m.id_twice ? ", an id twice" : ""));
        client__process_list__model model;
        uint32_t call = 0;
        auto click = [&] {
            if (call == m.click_at)
                model.sort_by(plc__cpu_now, true);
        };
        for (uint32_t from = 0; from < count; from += part) {
            click();
            data.full_update = true;
            data.list_begins = from == 0;
            data.list_complete = from + part >= count;
            data.added.assign(ids.begin() + from, ids.begin() + std::min(count, from + part));
            if (m.id_twice && call == m.click_at + 1)
                data.added.push_back(ids.front());
            data.more = false;
            model.apply_update(data, false);
            ++call;
        }
        for (; data.more && call < 100000; ++call) {
            click();
            data.added.clear();
            data.list_begins = false;
            data.more = false;
            model.apply_update(data, false);
        }
        EXPECT_GT(call, m.click_at) << "the click came while the list was in the making";
        EXPECT_FALSE(model.building());
        ASSERT_EQ(model.rowCount(), int(count));
        EXPECT_EQ(model.sort_column(), plc__cpu_now);
        int out_of_order = 0;
        for (int r = 1; r < model.rowCount(); ++r)
            out_of_order += client__process_list__less(*model.row_at(r - 1), *model.row_at(r), plc__cpu_now);
        EXPECT_EQ(out_of_order, 0);
    }
}

} // namespace

// A line separator in a name, user or path does not hide what follows it
// behind an ellipsis: each cell shows the text whole, the separator as the
// mark, as the same cell holding the mark instead.
TEST_F(ProcessList, ALineSeparatorInServerTextShowsAsAMark)
{
    auto cell = [&](int column, const std::wstring& separator, const std::wstring& tail) {
        process_map p;
        p[1] = process_view__process(1, (L"/bin/a" + separator + tail).c_str());
        p[1].owner_user = L"us" + separator + tail;
        server.send_full(p);
        list->resume_drawing();
        list->selectionModel()->clearCurrentIndex();
        list->scrollTo(model().index(0, column));
        QApplication::processEvents();
        const QImage shot = list->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return shot.copy(list->visualRect(model().index(0, column)));
    };
    for (int column : {int(plc__executable), int(plc__user), int(plc__full_path)}) {
        SCOPED_TRACE(column);
        const QImage marked = cell(column, L"\uFFFD", L"tail");
        ASSERT_FALSE(marked.isNull());
        ASSERT_NE(marked, cell(column, L"\uFFFD", L"bolt")) << "the tail shows";
        for (const wchar_t* separator : {L"\u2028", L"\u2029", L"\n", L"\r", L"\x85"})
            EXPECT_EQ(cell(column, separator, L"tail"), marked) << int(separator[0]);
    }
}

// Paint events a widget receives.
struct paint_count : QObject {
    explicit paint_count(QWidget& widget) { widget.installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
    int paints = 0;
};

// A process that comes or goes changes the scroll range, and the view then
// lays out and stacks both bars again: the bars are drawn anew, the window
// behind them is not (they cover every pixel of their own).
TEST_F(ProcessList, AProcessThatComesRedrawsTheBarsButNotTheWindowBehind)
{
    process_map p;
    for (uint32_t pid = 1; pid <= 200; ++pid)
        p[pid] = process_view__process(pid, (L"/bin/p" + std::to_wstring(pid)).c_str());
    server.send_full(p);
    list->resume_drawing();
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents();
    for (QScrollBar* bar : {list->verticalScrollBar(), list->horizontalScrollBar()}) {
        ASSERT_TRUE(bar->isVisible());
        QImage drawn(bar->size(), QImage::Format_RGB32);
        drawn.fill(Qt::magenta);
        bar->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                ASSERT_NE(drawn.pixel(x, y), QColor(Qt::magenta).rgb()) << "the style leaves a pixel undrawn";
    }

    paint_count behind(window), bar(*list->verticalScrollBar());
    p[201] = process_view__process(201, L"/bin/newcomer");
    server.send_difference(p);
    list->resume_drawing();
    QElapsedTimer clock;
    clock.start();
    while (bar.paints == 0 && clock.elapsed() < 5000)
        QApplication::processEvents();
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents();
    EXPECT_GT(bar.paints, 0) << "the range changed";
    EXPECT_EQ(behind.paints, 0);
}
