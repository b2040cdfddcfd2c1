// The CPU and memory graph: histories filled through the network client's
// statistics callback, the geometry of a pass, when it scrolls and when it
// rebuilds, pixels of a picture drawn without text, and samples a hostile
// server might send.
#include "client/process_view/cpu_graph.h"
#include "client/process_view/cpu_graph_damage.h"
#include "client/widgets/ui_helpers.h"
#include "fake_server.h"
#include "foundation/date_time.h"
#include "painted_by.h"

#include <QApplication>
#include <QPaintEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace
{

constexpr double inf = std::numeric_limits<double>::infinity();

// Runs the event loop until the condition holds (paints come from it).
template <typename F> bool wait_for(F condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    // Checked once more after the loop, so a condition met during the last wait counts even when
    // the deadline has just passed.
    return condition();
}

net_msg__sys_sample sample(std::vector<double> loads, uint64_t total = 1024 * 1024,
                           uint64_t used = 512 * 1024)
{
    // Memory comes as total, used and free. Free is total minus used, held at 0 when used exceeds
    // total (as with the all-ones used of the hostile test) instead of wrapping around.
    return {std::move(loads), total, used, total - std::min(total, used)};
}

// Each test gets a 600 × 300 window whose layout has no margins, so the graph fills it. The graph
// is fed by a fake server whose client holds the statistics callback.
struct CpuGraph : ::testing::Test {
    process_view__temp_folder folder;
    QUM__client_config config{true, folder.wide()};
    process_view__fake_server server;
    QWidget window;
    client__cpu_graph* graph = nullptr;
    bool callback_installed = false;

    void SetUp() override
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        graph = new client__cpu_graph(
            &window,
            [this](CQUM_Client::cpu_stats_callback callback) {
                callback_installed = static_cast<bool>(callback);
                server.client.set_callback__cpu_stats(std::move(callback));
            },
            config);
        layout->addWidget(graph);
        window.resize(600, 300);
        window.show();
    }
    // The graph's inner state. Tests read its histories, layout and canvas, and call draw or
    // add_sample on it directly without paint events.
    client__cpu_graph__Impl& state() { return graph->state(); }

    // Everything that draws text off: a picture of boxes and lines alone.
    void no_text()
    {
        config.graph__checkbox_show_titles.set(false);
        config.graph__checkbox_bottom_timestamps.set(false);
        config.graph__checkbox_show_key.set(false);
    }
    // Copies in index order, newest first, so whole histories compare as vectors.
    std::vector<double> history(const cpu_graph__history& h)
    {
        std::vector<double> out;
        for (size_t i = 0; i < h.size(); ++i)
            out.push_back(h[i]);
        return out;
    }
};

// Index 0 holds the newest value. The first sample after creation or clear reads as 0 and moves
// back one place per later push. After 5002 pushes the size is capacity − 1, with the newest value
// 4999 and the oldest 4999 − (size − 1).
TEST(CpuGraphHistory, FirstSampleShowsAsZeroAndTheSizeStopsOneBelowCapacity)
{
    cpu_graph__history h;
    h.push_sample(50);
    EXPECT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0], 0.0);
    h.push_sample(60);
    EXPECT_EQ(h[0], 60.0);
    EXPECT_EQ(h[1], 0.0);
    for (int i = 0; i < 5000; ++i)
        h.push_sample(i);
    EXPECT_EQ(h.size(), cpu_graph__history_capacity - 1);
    EXPECT_EQ(h[0], 4999.0);
    EXPECT_EQ(h[h.size() - 1], 4999.0 - double(h.size() - 1));
    h.clear();
    h.push_sample(7);
    EXPECT_EQ(h[0], 0.0);
}

TEST_F(CpuGraph, SamplesThroughTheCallbackFillTheHistories)
{
    // A complete history: one empty record, then oldest to newest, one pass.
    const uint64_t draws = graph->draw_count();
    server.send_samples({sample({10, 20}), sample({30, 40}), sample({50, 60}, 1000 * 1024, 250 * 1024)},
                        true);
    // Two loads per record make two histories. The first record's loads, 10 and 20, read as 0 at
    // the oldest place.
    ASSERT_EQ(state().cpu_history.size(), 2u);
    EXPECT_EQ(history(*state().cpu_history[0]), (std::vector<double>{50, 30, 0}));
    EXPECT_EQ(history(*state().cpu_history[1]), (std::vector<double>{60, 40, 0}));
    // The average is taken per record: (50 + 60) / 2 = 55 and (30 + 40) / 2 = 35.
    EXPECT_EQ(history(state().average_history), (std::vector<double>{55, 35, 0}));
    // The last record's memory: 250 of 1000 KiB used gives 25 %.
    EXPECT_EQ(state().memory_history[0], 25.0);
    // The whole batch, sent with a redraw asked, costs a single drawing pass.
    EXPECT_EQ(graph->draw_count(), draws + 1);

    // 300 CPUs: 256 histories, the average over all 300; fewer CPUs later
    // leave the extra histories in place.
    std::vector<double> many(300, 10);
    many[299] = 3010; // only in the average
    server.send_samples({sample(many), sample(many)}, false);
    EXPECT_EQ(state().cpu_history.size(), 256u);
    // (299 × 10 + 3010) / 300 = 6000 / 300 = 20. The average covers all 300 CPUs although
    // histories stop at 256.
    EXPECT_DOUBLE_EQ(state().average_history[0], 20.0);
    server.send_samples({sample({1, 2, 3, 4})}, false);
    EXPECT_EQ(state().cpu_history.size(), 256u);
    // History 200 is left as it was by a 4-CPU sample: its newest value still reads 10.
    EXPECT_EQ((*state().cpu_history[200])[0], 10.0);

    // The reset the client sends after a lost connection clears everything.
    CQUM_Client__cpu_stats__data empty;
    // A record without loads is the reset: the histories are emptied and the picture is marked for
    // a rebuild.
    graph->OnCpuStats(empty, false);
    EXPECT_TRUE(state().cpu_history.empty());
    EXPECT_TRUE(state().average_history.empty());
    EXPECT_TRUE(state().dirty);
}

TEST_F(CpuGraph, RedrawFlagAndVisibilityDecideWhetherAPassRuns)
{
    server.send_samples({sample({1}), sample({2})}, false);
    QApplication::processEvents();
    CQUM_Client__cpu_stats__data record;
    record.loads = {5};
    record.total = 4096;
    // Cleared by hand so the checks below can see whether OnCpuStats sets it.
    state().dirty = false;
    uint64_t draws = graph->draw_count();
    graph->OnCpuStats(record, false);
    EXPECT_EQ(graph->draw_count(), draws);
    EXPECT_FALSE(state().dirty) << "no redraw asked: dirty left alone";

    window.hide();
    // With the window hidden, a redraw request only marks the state dirty; no pass runs until the
    // widget paints again.
    graph->OnCpuStats(record, true);
    EXPECT_EQ(graph->draw_count(), draws);
    EXPECT_TRUE(state().dirty) << "hidden: rebuilt at the next paint";
    window.show();
    EXPECT_TRUE(wait_for([&] { return graph->draw_count() == draws + 1; })) << "the next paint rebuilds";
    EXPECT_FALSE(state().dirty);
    // A paint with nothing dirty copies the existing canvas, so the draw count stays at draws + 1.
    graph->update();
    QApplication::processEvents();
    EXPECT_EQ(graph->draw_count(), draws + 1) << "an unchanged host only copies the canvas";
}

TEST_F(CpuGraph, ResetFromAnotherThreadIsCarriedOutOnTheGuiThread)
{
    server.send_samples({sample({1, 2}), sample({3, 4})}, false);
    std::thread other([&] {
        CQUM_Client__cpu_stats__data empty;
        graph->OnCpuStats(empty, true);
    });
    // OnCpuStats ran off the GUI thread. The reset is queued, so the histories survive until the
    // event loop carries it out.
    other.join();
    EXPECT_EQ(state().cpu_history.size(), 2u) << "nothing freed beside the GUI thread";
    QApplication::processEvents();
    EXPECT_TRUE(state().cpu_history.empty());
}

TEST_F(CpuGraph, LayoutOfThePass)
{
    cpu_graph__layout_input in;
    in.width = 300;
    in.height = 200;
    in.gauge = in.bars = true;
    in.ncpu = 1;
    // One CPU at width 300: the gauge is 100 wide at 200, one 15-wide bar sits at 185 = 200 − 15,
    // and the plot takes the 185 columns to its left.
    cpu_graph__layout L = cpu_graph__compute_layout(in);
    EXPECT_EQ(L.gauge_x, 200) << "gauge x 200 to 299";
    EXPECT_EQ(L.bars_x, 185) << "one bar x 185 to 199";
    EXPECT_EQ(L.plot_w, 185);

    in.titles = in.timestamps = true;
    in.title_text_height = 15;
    in.timestamp_text_height = 12;
    L = cpu_graph__compute_layout(in);
    // With titles and timestamps, h1 = 200 − 15 title rows = 185 and plot_h = 185 − 12 timestamp
    // rows = 173.
    EXPECT_EQ(L.h1, 185);
    EXPECT_EQ(L.plot_h, 173);

    // Hosts of 1 to 8 rows under a 15-row title: nothing negative.
    for (int32_t h = 1; h <= 8; ++h) {
        in.height = h;
        L = cpu_graph__compute_layout(in);
        // Heights below the title's 15 rows clamp h1 and plot_h at 0 and drop the gauge instead of
        // going negative.
        EXPECT_EQ(L.h1, 0);
        EXPECT_EQ(L.plot_h, 0);
        EXPECT_FALSE(L.gauge);
    }
}

TEST(CpuGraphGeometry, ValueToHeight)
{
    struct case_t {
        double v;
        int32_t h, e;
    };
    // Rows from the top for a value in percent of h. 25 in 100 gives 100 − 25 = 75, and over 100 %
    // goes above the top (102 gives −2). Height 0 gives 0, and values that are not finite count as
    // 0, the full height. Huge finite values give the bounded results listed.
    const case_t cases[] = {
        {100, 100, 0},         {0, 100, 100},         {25, 100, 75},
        {102, 100, -2},        {100.5, 100, 0},       {50, 0, 0},
        {NAN, 100, 100},       {inf, 100, 100},       {-inf, 100, 100},
        {1e300, 100, -101000}, {-1e300, 100, 101000},
    };
    for (const case_t& c : cases)
        EXPECT_EQ(cpu_graph__value_to_height(c.v, c.h), c.e) << c.v << " in " << c.h;
}

TEST(CpuGraphGeometry, HorizontalGridByRealDivision)
{
    // The expected rows follow i × (height − 1) / dividers for i = 0 to dividers. 100 / 10 = 10
    // gives 0 to 100 in 101 rows, 9 / 3 = 3 gives 0, 3, 6 and 9, and a height of 0 gives no rows.
    EXPECT_EQ(cpu_graph__horizontal_grid(10, 101),
              (std::vector<int32_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    EXPECT_EQ(cpu_graph__horizontal_grid(3, 10), (std::vector<int32_t>{0, 3, 6, 9}));
    EXPECT_EQ(cpu_graph__horizontal_grid(0, 50), (std::vector<int32_t>{0, 49}))
        << "no dividers counts as one";
    EXPECT_TRUE(cpu_graph__horizontal_grid(10, 0).empty());
}

TEST(CpuGraphGeometry, ClockTextOnTheTwelveHourClock)
{
    struct case_t {
        int h, m, s;
        const char* text;
    };
    // Twelve-hour clock with a two-digit hour: hour 0 reads 12 AM, hour 12 reads 12 PM and hour 13
    // reads 01 PM.
    const case_t cases[] = {{0, 30, 0, "12:30:00 AM"},
                            {9, 5, 7, "09:05:07 AM"},
                            {12, 0, 0, "12:00:00 PM"},
                            {13, 5, 0, "01:05:00 PM"},
                            {23, 59, 59, "11:59:59 PM"}};
    for (const case_t& c : cases) {
        CDateTime t;
        t.hour = c.h;
        t.minute = c.m;
        t.second = c.s;
        EXPECT_EQ(cpu_graph__clock_text(t).toStdString(), c.text);
    }
}

TEST(CpuGraphGeometry, TimeLabelsEveryTenSecondsFortyTimesTheSpacingApart)
{
    // A moment whose local seconds are a multiple of 10.
    std::time_t now = 1700000000;
    CDateTime probe;
    probe.FromTime(now, false);
    // Rounds now down to local seconds divisible by 10 so that a label falls exactly on the right
    // edge; expected is that moment.
    now -= probe.second % 10;
    CDateTime expected;
    expected.FromTime(now, false);

    // Right edge at x 1000 with spacing 5: labels every 10 s, 40 × 5 = 200 pixels apart.
    const auto labels = cpu_graph__time_labels(1000, 5, now);
    ASSERT_GE(labels.size(), 3u);
    for (size_t i = 1; i < labels.size(); ++i)
        EXPECT_EQ(labels[i - 1].x - labels[i].x, 200);
    bool at_edge = false;
    for (const auto& l : labels)
        if (l.x == 1000) {
            at_edge = true;
            EXPECT_EQ(l.text, cpu_graph__clock_text(expected));
        }
    EXPECT_TRUE(at_edge);
    // The label 10 s ahead of now sits one step past the right edge at 1200. The last one sits no
    // further than one step past the left edge.
    EXPECT_EQ(labels.front().x, 1200) << "10 s ahead";
    EXPECT_GE(labels.back().x, -200);
}

TEST_F(CpuGraph, ThreeCpusRebuildEveryPassFourOrMoreScroll)
{
    no_text();
    for (size_t cpus : {3u, 4u}) {
        // Each CPU count starts from empty histories, so the counts below come from that count
        // alone.
        state().clear_histories();
        server.send_samples({sample(std::vector<double>(cpus, 10)), sample(std::vector<double>(cpus, 20))},
                            false);
        // One pass at the current size first, so the counted samples below see no size change.
        state().draw(graph->width(), graph->height()); // settles a size change
        const uint64_t full = state().full_rebuilds, scrolled = state().scrolls;
        server.send_samples({sample(std::vector<double>(cpus, 30)), sample(std::vector<double>(cpus, 40))},
                            false);
        // With 3 CPUs, each of the two samples rebuilds the picture and none scrolls; with 4 CPUs,
        // each one scrolls.
        if (cpus == 3) {
            EXPECT_EQ(state().full_rebuilds, full + 2);
            EXPECT_EQ(state().scrolls, scrolled);
        } else {
            EXPECT_EQ(state().scrolls, scrolled + 2);
        }
    }
}

TEST_F(CpuGraph, PixelsOfAPictureWithoutText)
{
    no_text();
    config.graph__bg_color.set(L"0, 0, 0"); // white frames, black insides
    config.graph__cpu_colors[0].set(L"255, 0, 0");
    config.graph__checkbox_plot_mem__color.set(L"0, 255, 0");
    config.graph__grid_color.set(L"0, 0, 255");
    config.graph__checkbox_show_grid__vertical.set(false);
    config.graph__checkbox_show_grid__horizontal.set(true);
    config.graph__num_horizontal_dividers.set(1);
    config.graph__checkbox_plot_mem.set(false);
    config.graph__checkbox_CPU_average.set(false);
    config.graph__checkbox_show_MEM_instantaneous.set(true);
    config.graph__checkbox_show_CPU_instantaneous.set(true);
    config.graph__vertical_pixels__plot_spacing.set(4);
    // 25 % memory, CPU 0 at 50 %.
    state().add_sample({0}, 1024 * 400, 1024 * 100);
    state().add_sample({50}, 1024 * 400, 1024 * 100);
    state().draw(300, 108);
    const QImage& c = state().canvas();
    const QRgb white = qRgb(255, 255, 255), black = qRgb(0, 0, 0), red = qRgb(255, 0, 0),
               green = qRgb(0, 255, 0), blue = qRgb(0, 0, 255);

    // Gauge x 200..299 framed; content (204, 4, 92, 100): 75 rows empty, 25 full.
    EXPECT_EQ(c.pixel(200, 0), white);
    EXPECT_EQ(c.pixel(202, 2), black);
    EXPECT_EQ(c.pixel(204, 4 + 74), black);
    // 75 = 100 − 25 % of 100, so green begins at row 4 + 75 = 79.
    EXPECT_EQ(c.pixel(204, 4 + 75), green);
    EXPECT_EQ(c.pixel(204, 103), green);
    // Bar x 185..199: content height 100, 50 % fills rows 54..103 at x 189..195.
    EXPECT_EQ(c.pixel(185, 50), white);
    EXPECT_EQ(c.pixel(189, 4 + 49), black);
    EXPECT_EQ(c.pixel(189, 4 + 50), red);
    EXPECT_EQ(c.pixel(195, 103), red);
    // The bar's fill is 7 columns wide, 189 to 195; column 196 is already the bar's black inside.
    EXPECT_EQ(c.pixel(196, 103), black);
    // Plot 185 × 108: the newest point (50 %) on the last column inside the
    // image, the older one (0 %) one row below the plot, so the line runs
    // down to the bottom edge 4 columns to the left.
    EXPECT_EQ(c.pixel(184, 54), red);
    EXPECT_EQ(c.pixel(180, 107), red);
    // Horizontal grid at rows 0 and 107 from x 1 on; column 0 stays background.
    EXPECT_EQ(c.pixel(100, 0), blue);
    EXPECT_EQ(c.pixel(0, 0), black);
    EXPECT_EQ(c.pixel(100, 50), black);

    // The vertical grid starts on the plot's last column, one sample apart.
    config.graph__checkbox_show_grid__vertical.set(true);
    state().draw(300, 108);
    const QImage& g = state().canvas();
    // With the newest column at 184 and spacing 4, vertical lines fall on 184 and 180, not on 182
    // between them.
    EXPECT_EQ(g.pixel(184, 20), blue);
    EXPECT_EQ(g.pixel(180, 20), blue);
    EXPECT_EQ(g.pixel(182, 20), black);
    EXPECT_EQ(g.pixel(185, 50), white) << "nothing of the plot spills onto the bar's frame";
}

TEST_F(CpuGraph, ContrastOfFramesFollowsTheBackground)
{
    no_text();
    config.graph__checkbox_show_MEM_instantaneous.set(true);
    for (const auto& [text, frame] :
         {std::pair{L"149, 149, 149", qRgb(255, 255, 255)}, std::pair{L"150, 150, 150", qRgb(0, 0, 0)}}) {
        config.graph__bg_color.set(text);
        state().draw(300, 100);
        EXPECT_EQ(state().canvas().pixel(200, 0), frame);
        EXPECT_EQ(state().canvas().pixel(202, 2),
                  frame == qRgb(0, 0, 0) ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    }
}

TEST_F(CpuGraph, SmallHostsEndThePassWithoutAPlot)
{
    config.graph__checkbox_show_MEM_instantaneous.set(true);
    server.send_samples({sample({1}), sample({2})}, false);
    // At 50 × 50 the gauge leaves no room for a plot, so plot_w is below 0 and the pass ends with
    // the state still dirty.
    state().draw(50, 50);
    EXPECT_LT(state().layout().plot_w, 0);
    EXPECT_TRUE(state().dirty);
    state().draw(50, 50);
    EXPECT_TRUE(state().dirty) << "every later pass tries again";
}

TEST_F(CpuGraph, HostileSamplesAndTinyHostsDrawWithinBounds)
{
    // Titles, labels, key, gauge, bars and both grids on: every drawing path.
    config.graph__checkbox_show_titles.set(true);
    config.graph__checkbox_bottom_timestamps.set(true);
    config.graph__checkbox_show_key.set(true);
    config.graph__checkbox_show_MEM_instantaneous.set(true);
    config.graph__checkbox_show_CPU_instantaneous.set(true);
    config.graph__checkbox_plot_mem.set(true);
    const std::vector<double> loads = {NAN, inf, -inf, 1e300, -1e300, 1e-300, 100, -0.0};
    // Totals from 1 to 1022 bytes in steps of 97, each with used set to all ones: under 1 KiB the
    // memory reads 0 %.
    for (uint64_t total = 1; total < 1024; total += 97) {
        server.send_samples({sample(loads, total, ~uint64_t(0))}, false);
        EXPECT_EQ(state().memory_history[0], 0.0) << "a total under 1 KiB has no percentage";
    }
    server.send_samples({sample(loads, 2048, ~uint64_t(0))}, false);
    for (bool titles : {true, false}) {
        config.graph__checkbox_show_titles.set(titles);
        config.graph__checkbox_bottom_timestamps.set(titles);
        // Hosts 1 to 8 rows high at several widths, with and without text, then wider ones. No
        // check follows these draws; they only have to run to the end at every size.
        for (int32_t h = 1; h <= 8; ++h)
            for (int32_t w : {1, 20, 150, 400})
                state().draw(w, h);
    }
    for (int32_t w : {1, 90, 230, 600})
        state().draw(w, 200);
    config.graph__checkbox_CPU_average.set(true);
    state().draw(600, 200);

    // A load that is not a number draws exactly as 0 would, as a line, a bar
    // and an average, beside loads of 50 %.
    for (bool average : {false, true}) {
        config.graph__checkbox_CPU_average.set(average);
        for (double hostile : {double(NAN), inf, -inf}) {
            // Two fresh states with the same config, font and fixed clock, so their time labels
            // match. One gets the hostile value on odd samples and the other gets 0 there.
            client__cpu_graph__Impl drawn(config, graph->font()), expected(config, graph->font());
            drawn.clock = expected.clock = [] { return std::time_t(1'700'000'000); };
            for (int i = 0; i < 40; ++i) {
                drawn.add_sample({i % 2 ? hostile : 50.0}, 1 << 20, 1 << 19);
                expected.add_sample({i % 2 ? 0.0 : 50.0}, 1 << 20, 1 << 19);
            }
            for (const auto& [w, h] : {std::pair{600, 200}, std::pair{150, 40}, std::pair{20, 6}}) {
                drawn.draw(w, h);
                expected.draw(w, h);
                // Only the w × h area drawn by this pass is compared.
                EXPECT_EQ(drawn.canvas().copy(0, 0, w, h), expected.canvas().copy(0, 0, w, h))
                    << hostile << (average ? " averaged" : "") << " at " << w << " x " << h;
            }
        }
    }
}

TEST_F(CpuGraph, KeyInAverageModeHoldsTwoEntries)
{
    config.graph__checkbox_show_key.set(true);
    config.graph__checkbox_CPU_average.set(true);
    config.graph__checkbox_plot_mem.set(true);
    server.send_samples({sample(std::vector<double>(8, 1)), sample(std::vector<double>(8, 2))}, false);
    state().draw(600, 300);
    QFont key_font = graph->font();
    key_font.setPointSize(int(client_config__font_size(config.graph__key_font_size)));
    // Average and memory make two text rows, plus 8 pixels for the frame and its padding.
    EXPECT_EQ(state().key().height(), 2 * QFontMetrics(key_font).height() + 8) << "two rows inside the frame";
    ASSERT_EQ(state().key_entry_rects().size(), 2u);
    EXPECT_EQ(state().key_entry_rects()[0].text, "Average");
    EXPECT_EQ(state().key_entry_rects()[1].text, "mem usage");
}

// The key's entries stand apart, on the plot, clear of the time labels under
// it, whatever the size; growing the graph lays the key out again.
TEST_F(CpuGraph, KeyEntriesAndTimeLabelsNeverOverlapAndStayInTheGraph)
{
    for (auto* box : {&config.graph__checkbox_show_titles, &config.graph__checkbox_bottom_timestamps,
                      &config.graph__checkbox_show_key, &config.graph__checkbox_show_MEM_instantaneous,
                      &config.graph__checkbox_show_CPU_instantaneous, &config.graph__checkbox_plot_mem})
        box->set(true);
    config.graph__checkbox_CPU_average.set(false);
    state().clock = [] { return std::time_t(1700000000); };
    // 16 CPUs plus the memory line make the 17 key entries counted below.
    server.send_samples({sample(std::vector<double>(16, 10)), sample(std::vector<double>(16, 50))}, false);

    // expected < 0: as many as fit.
    auto check = [&](int32_t W, int32_t H, int expected) {
        state().draw(W, H);
        const cpu_graph__layout& L = state().layout();
        const QRect plot(0, L.title_h, int(L.plot_w), L.plot_h);
        const auto& keys = state().key_entry_rects();
        const auto& labels = state().time_label_rects();
        if (expected >= 0) {
            EXPECT_EQ(int(keys.size()), expected) << W << "x" << H;
            EXPECT_FALSE(labels.empty()) << W << "x" << H;
        }
        const QRect key_box(QPoint(0, L.title_h), state().key().size());
        if (!keys.empty()) {
            EXPECT_TRUE(plot.contains(key_box)) << W << "x" << H;
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            const QRect r = keys[i].rect.translated(0, L.title_h);
            EXPECT_TRUE(key_box.adjusted(2, 2, -2, -2).contains(r)) << "inside the frame: " << i;
            for (size_t j = i + 1; j < keys.size(); ++j)
                EXPECT_FALSE(r.intersects(keys[j].rect.translated(0, L.title_h))) << i << " and " << j;
            for (const QRect& t : labels)
                EXPECT_FALSE(r.intersects(t)) << "entry " << i << " and a time label";
        }
        for (size_t i = 0; i < labels.size(); ++i) {
            EXPECT_GE(labels[i].left(), 0);
            EXPECT_LE(labels[i].right(), plot.right()) << "not under the bars or the gauge";
            EXPECT_GE(labels[i].top(), plot.bottom() + 1);
            EXPECT_LE(labels[i].bottom(), H - 1);
            if (i > 0) {
                EXPECT_FALSE(labels[i].intersects(labels[i - 1]));
            }
        }
    };
    check(1200, 110, 17);
    const int columns_low =
        int(std::count_if(state().key_entry_rects().begin(), state().key_entry_rects().end(),
                          [](const auto& e) { return e.rect.y() == 4; }));
    EXPECT_GT(columns_low, 1);
    check(1200, 400, 17);
    for (const auto& e : state().key_entry_rects())
        EXPECT_EQ(e.rect.x(), 4) << "grown: one column again";
    check(600, 300, 17);
    check(1600, 1000, 17);
    check(800, 500, 17);
    // Too little room for every entry: those that fit, none outside the plot.
    check(520, 90, -1);
    EXPECT_LT(state().key_entry_rects().size(), 17u);

    // What is drawn is where the state says: the key's frame at its bottom
    // right corner, the plot's background just below it.
    config.graph__checkbox_bottom_timestamps.set(false);
    graph->apply_settings();
    // The grab renders the widget as it paints, so these checks read painted pixels rather than
    // the canvas.
    const QImage shot = graph->grab().toImage();
    const cpu_graph__layout& L = state().layout();
    const QSize key = state().key().size();
    // The frame colour is the contrast of the background, as in the frame contrast test.
    const QColor fg = nana__contrast_color(config.graph__bg_color__cache);
    EXPECT_EQ(QColor(shot.pixel(key.width() - 1, L.title_h + key.height() - 1)), fg);
    EXPECT_NE(QColor(shot.pixel(key.width() / 2, L.title_h + key.height() + 1)), fg);
}

// The gauge's percentage shows whole at any configured size: the widest
// reading leaves a column of the gauge's inside on both sides of the text.
TEST_F(CpuGraph, GaugeTextShowsWholeAtLargeSizes)
{
    no_text();
    config.graph__checkbox_show_MEM_instantaneous.set(true);
    config.graph__checkbox_show_CPU_instantaneous.set(false);
    config.graph__mem_font_size.set(40u);
    const uint64_t total = 1024 * 1024;
    // With used = total the gauge reads 100 % and its inside is filled with the memory colour, so
    // any other pixel there is text.
    server.send_samples({sample({1}, total, total), sample({1}, total, total)}, false);
    state().draw(600, 300);
    const QImage& canvas = state().canvas();
    const QColor mem = config.graph__checkbox_plot_mem__color__cache;
    // The gauge's inside on a 600 × 300 host: columns 504 to 595 and rows 4 to 295, the 300 × 108
    // picture's 204 to 295 shifted right by 300.
    const int top = 4, bottom = 300 - 5, left = 600 - 96, right = 600 - 5;
    bool text_seen = false;
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x)
            text_seen = text_seen || QColor(canvas.pixel(x, y)) != mem;
        // Both edge columns keep the memory colour on every row, so the text never reaches them.
        EXPECT_EQ(QColor(canvas.pixel(left, y)), mem) << y;
        EXPECT_EQ(QColor(canvas.pixel(right, y)), mem) << y;
    }
    EXPECT_TRUE(text_seen);
}

// Every pixel painted goes to the display. A sample moves the plot on screen
// by one sample and repaints its newest columns, and of the rest only what
// changed: the bars and the gauge whose values moved; the key, titles and
// time labels of the same second stay as they are. The picture on screen is
// the canvas, as a full repaint draws it.
TEST_F(CpuGraph, ASampleRepaintsTheNewColumnsAndWhatChangedAlone)
{
    for (auto* box : {&config.graph__checkbox_show_titles, &config.graph__checkbox_bottom_timestamps,
                      &config.graph__checkbox_show_key, &config.graph__checkbox_show_MEM_instantaneous,
                      &config.graph__checkbox_show_CPU_instantaneous, &config.graph__checkbox_plot_mem})
        box->set(true);
    config.graph__checkbox_CPU_average.set(false);
    state().clock = [] { return std::time_t(1'700'000'000); };
    graph->apply_settings();

    // What a sample paints, marked by the title strip's corner pixel.
    auto painted_for = [&](const std::vector<double>& loads, uint64_t used) {
        // painted_by returns the region that the paint following the sample covered.
        return painted_by(*graph, [&] { server.send_samples({sample(loads, 1024 * 1024, used)}, false); });
    };
    // The screen as the display holds it, beside the canvas.
    auto on_screen = [&] {
        return window.screen()
            ->grabWindow(window.winId(), graph->x(), graph->y(), graph->width(), graph->height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    for (int i = 0; i < 3; ++i)
        painted_for({10, 20, 30, 40}, 512 * 1024); // settles the layout
    const cpu_graph__layout L = state().layout();
    const int s = state().spacing();
    // The last 2 × spacing + 1 columns of the plot at full plot height, where a scroll draws its
    // new samples.
    const QRect newest(int(L.plot_w) - 2 * s - 1, L.title_h, 2 * s + 1, L.plot_h);

    const QRegion same = painted_for({10, 20, 30, 40}, 512 * 1024);
    EXPECT_FALSE(same.isEmpty());
    EXPECT_TRUE((same - newest).isEmpty()) << "the same values: the newest columns alone";

    // CPU 0 moves from 10 to 90, CPU 3 from 40 to 5 and memory from 512 to 700 KiB, while CPUs 1
    // and 2 keep their values.
    const QRegion moved = painted_for({90, 20, 30, 5}, 700 * 1024);
    const QRect bars_and_gauge(L.bars_x, L.title_h, graph->width() - L.bars_x, L.h1);
    EXPECT_TRUE(moved.intersects(QRect(L.bars_x, L.title_h, cpu_graph__bar_width, L.h1))) << "bar 0";
    EXPECT_FALSE(
        moved.intersects(QRect(L.bars_x + cpu_graph__bar_width, L.title_h, cpu_graph__bar_width, L.h1)))
        << "bar 1 kept its value";
    EXPECT_TRUE(moved.intersects(QRect(L.gauge_x, L.title_h, cpu_graph__gauge_width, L.h1)));
    // Nothing outside the newest columns, the bars and the gauge: titles, key and time labels of
    // the fixed clock's second are not repainted.
    EXPECT_TRUE((moved - newest - bars_and_gauge).isEmpty());
    EXPECT_FALSE(moved.intersects(state().key_rect()));

    for (int i = 0; i < 5; ++i)
        painted_for({double(i * 20), 50, double(100 - i * 20), 3}, uint64_t(100 + i * 150) * 1024);
    const QImage canvas = state().canvas().copy(graph->rect());
    // After more samples the display equals the canvas, and a full repaint leaves it the same.
    EXPECT_EQ(on_screen(), canvas);
    graph->repaint();
    EXPECT_EQ(on_screen(), canvas) << "a full repaint draws the same picture";
}

TEST(CpuGraphDamage, ChangedRegionBoundsEachChangeTightly)
{
    QImage before(200, 60, QImage::Format_RGB32);
    before.fill(Qt::black);
    QImage after = before;
    // Identical images give an empty region.
    EXPECT_TRUE(cpu_graph__changed_region(before, after, before.rect()).isEmpty());
    after.setPixel(5, 5, qRgb(1, 0, 0));
    after.setPixel(7, 9, qRgb(1, 0, 0));
    after.setPixel(190, 50, qRgb(0, 0, 1));
    // (5,5) and (7,9) lie close and share one bounding box, x 5 to 7 and y 5 to 9. (190,50)
    // becomes its own 1 × 1 rectangle.
    EXPECT_EQ(cpu_graph__changed_region(before, after, before.rect()),
              QRegion(QRect(5, 5, 3, 5)) + QRect(190, 50, 1, 1))
        << "two changes far apart are two rectangles";
    // The third argument limits the search to the right half, so the left pair drops out.
    EXPECT_EQ(cpu_graph__changed_region(before, after, QRect(100, 0, 100, 60)),
              QRegion(QRect(190, 50, 1, 1)));

    // The key over the plot's corner stays; the rest of the plot moves.
    const QRect plot(0, 20, 100, 50);
    EXPECT_EQ(cpu_graph__scroll_rects(plot, QRect()), std::vector<QRect>{plot});
    // A key at the plot's top left corner: the strip right of it and the full width below it move,
    // and the key's own area stays.
    EXPECT_EQ(cpu_graph__scroll_rects(plot, QRect(0, 20, 30, 10)),
              (std::vector<QRect>{QRect(30, 20, 70, 10), QRect(0, 30, 100, 40)}));
    EXPECT_TRUE(cpu_graph__scroll_rects(plot, QRect(10, 30, 5, 5)).empty())
        << "a key elsewhere: nothing moves";
}

TEST_F(CpuGraph, SamplesAfterTheGraphIsGoneReachNothing)
{
    EXPECT_TRUE(callback_installed);
    // Deleting the graph hands an empty callback to the install function.
    delete graph;
    graph = nullptr;
    EXPECT_FALSE(callback_installed) << "the graph takes its callback back as it goes";
    server.send_samples({sample({1}), sample({2})}, true);
    server.send_samples({sample({3})}, false);
    // The last record had one load, so the client counts 1 CPU with no graph listening.
    EXPECT_EQ(server.client.cpu_count(), 1u) << "the client itself still takes the samples";
}

} // namespace
