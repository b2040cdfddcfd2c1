// The real main window against a scripted server whose processes change
// their loads several times a second: the columns are fitted to the widest
// cell of all their rows, so a user who scrolls (Home, End, page keys, the
// wheel) sees no column change its width under the pointer, a wide row far
// out of view widens its column and the column narrows once that row goes;
// and every frame draws the header's sections and the cells under them with
// the same widths.
#include "tests/client/app/hostile/fed_server.h"
#include "tests/client/app/main_window_fixture.h"
#include "tests/client/process_view/painted_columns.h"

#include "client/process_view/process_list.h"
#include "client/process_view/process_list_model.h"
#include "client/widgets/fader_form.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <functional>
#include <random>

namespace
{

const std::wstring passphrase = L"column fit test";

struct ColumnFit : MainWindowFixture {
    ColumnFit() { passphrase = ::passphrase; }

    client__process_list& list() { return window->processes(); }
    client__process_list__model& model() { return list().model_of_list(); }

    std::vector<int> widths()
    {
        std::vector<int> out;
        for (int c = 0; c < client__process_list__column_count; ++c)
            out.push_back(list().columnWidth(c));
        return out;
    }
    // The "Executable" width that fits this process's name, as its cell draws it.
    int exe_needs(uint32_t pid)
    {
        return list().verticalHeader()->defaultSectionSize() +
               list().sizeHintForIndex(model().index(model().row_of(pid)->position, plc__executable)).width();
    }
    void key(int code)
    {
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
        QApplication::sendEvent(&list(), &press);
    }
    void wheel(int delta)
    {
        const QPointF at(20, 20);
        QWheelEvent event(at, list().viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list().viewport(), &event);
    }
};

TEST_F(ColumnFit, ScrollingChangesNoWidthAndEveryFrameDrawsHeaderAndCellsAlike)
{
    fed_server server(passphrase);
    build({"QUM_Client"}, server.address());
    window->main_form().resize(1400, 700); // the loads in view
    ASSERT_TRUE(pump_until([&] { return server.connected(); }, 30000));

    // Loads of two digits before the point throughout: every load is as
    // wide as any other, so no width has a reason to change while they do.
    process_map listed;
    for (uint32_t pid = 100; pid < 3100; ++pid)
        listed[pid] = record(pid, L"p" + std::to_wstring(pid), 1700000000 + pid, 10);
    const uint32_t wide = 5000; // sorted last, far below the view
    listed[wide] = record(wide, L"zz-" + std::wstring(40, L'W'), 1700000000, 10);
    server.send(full_list(listed));
    ASSERT_TRUE(pump_until([&] { return model().rowCount() == int(listed.size()) && !model().building(); }));
    ASSERT_TRUE(pump_until([&] { return list().columnWidth(plc__executable) == exe_needs(wide); }, 30000))
        << "the wide name far out of view widens its column: " << list().columnWidth(plc__executable)
        << " of " << exe_needs(wide);
    const int wide_width = list().columnWidth(plc__executable);

    // From here the server changes a few hundred loads every 100 ms, and
    // every frame of the window must draw the header and the cells at the
    // same bounds.
    painted_columns painted(list());
    painted.watch_frames();
    list().viewport()->update();
    list().horizontalHeader()->viewport()->update();
    std::mt19937 random(7);
    QElapsedTimer since_load;
    since_load.start();
    int turns = 0, loads = 0;
    auto run_for = [&](
                       int ms, const std::function<bool()>& done = [] { return false; }) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms && !done()) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            ++turns;
            if (since_load.elapsed() >= 100) {
                since_load.restart();
                difference d;
                for (int i = 0; i < 300; ++i) {
                    auto it = listed.begin();
                    std::advance(it, random() % listed.size());
                    const process_info__snapshot before = it->second;
                    it->second.cpu_now = 10 + double(random() % 9000) / 100;
                    d.change(it->second, before);
                }
                server.send(d.done());
                ++loads;
            }
        }
        return done();
    };
    run_for(500);

    const std::vector<int> before = widths();
    const std::pair<const char*, std::function<void()>> scrolls[] = {
        {"End", [&] { key(Qt::Key_End); }},           {"Home", [&] { key(Qt::Key_Home); }},
        {"PageDown", [&] { key(Qt::Key_PageDown); }}, {"wheel down", [&] { wheel(-600); }},
        {"PageUp", [&] { key(Qt::Key_PageUp); }},     {"End again", [&] { key(Qt::Key_End); }},
        {"wheel up", [&] { wheel(1200); }},
    };
    int scrolled = 0;
    for (const auto& [what, scroll] : scrolls) {
        const int at = list().verticalScrollBar()->value();
        scroll();
        scrolled += list().verticalScrollBar()->value() != at ? 1 : 0;
        run_for(1100); // past the next fit
        EXPECT_EQ(widths(), before) << "after " << what;
    }
    EXPECT_GE(scrolled, 6) << "the view scrolled";
    key(Qt::Key_Home);

    // The wide row goes: at a fit soon after, the column narrows to the
    // widest name left. Then a wide row comes far out of view and widens it.
    difference gone;
    gone.remove(wide);
    listed.erase(wide);
    server.send(gone.done());
    const uint32_t widest_left = 3099; // p + four digits; none is wider
    EXPECT_TRUE(run_for(5000, [&] { return list().columnWidth(plc__executable) < wide_width; }));
    EXPECT_EQ(list().columnWidth(plc__executable), std::max(80, exe_needs(widest_left)));
    const uint32_t comes = 6000;
    difference d;
    d.add(listed[comes] = record(comes, L"zz-" + std::wstring(30, L'M'), 1800000000, 10));
    server.send(d.done());
    EXPECT_TRUE(run_for(5000, [&] {
        return model().row_of(comes) && list().columnWidth(plc__executable) > 80 &&
               list().columnWidth(plc__executable) == exe_needs(comes);
    })) << list().columnWidth(plc__executable);
    EXPECT_EQ(list().rowAt(0), 0) << "no scroll brought it into view";

    EXPECT_EQ(painted.apart_frames, 0) << painted.apart_frames << " of " << painted.frames
                                       << " frames drew the header and the cells apart, first in column "
                                       << (painted.first_apart.empty() ? -1 : painted.first_apart.front());
    EXPECT_GT(painted.frames, 20);
    EXPECT_GT(painted.cell_paints, 20);
    EXPECT_GT(loads, 50);
    std::cout << "[ columns  ] " << turns << " turns, " << loads << " load changes, " << painted.frames
              << " frames, " << painted.header_paints << " header and " << painted.cell_paints
              << " cell paints\n";
    window->request_exit();
    EXPECT_TRUE(pump_until([&] { return window->finished(); }, 5000));
}

} // namespace
