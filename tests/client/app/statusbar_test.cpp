#include "client/app/statusbar.h"

#include "client/widgets/simple_blitter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetrics>
#include <QPaintEvent>

#include <QWidget>

#include <algorithm>
#include <atomic>
#include <vector>

namespace
{

std::atomic<int64_t> fake_now{5'000'000'000};
int64_t fake_clock()
{
    return fake_now.load();
}
void advance_ms(int64_t ms)
{
    fake_now += ms * 1'000'000;
}

const QColor black(0, 0, 0), white(255, 255, 255);

struct StatusbarTest : ::testing::Test {
    QWidget parent;
    client__statusbar bar{&parent, fake_clock};
};

// Lit at construction with all-zero colours; the first decay past 50 ms turns
// both to black on white, and a flash shows the lit colours set before it.
TEST_F(StatusbarTest, IndicatorsLightAndDecayAfterMoreThanFiftyMilliseconds)
{
    bar.set_send_colors(QColor(0, 100, 0), white);
    bar.set_recv_colors(QColor(0, 0, 139), white);
    advance_ms(51);
    bar.decay();
    EXPECT_EQ(bar.send_indicator().get_bgcolor(), black);
    EXPECT_EQ(bar.send_indicator().get_fgcolor(), white);
    EXPECT_EQ(bar.recv_indicator().get_bgcolor(), black);

    bar.flash_send();
    EXPECT_EQ(bar.send_indicator().get_bgcolor(), QColor(0, 100, 0));
    EXPECT_EQ(bar.recv_indicator().get_bgcolor(), black) << "only SEND lit";
    advance_ms(50);
    bar.decay();
    EXPECT_EQ(bar.send_indicator().get_bgcolor(), QColor(0, 100, 0)) << "exactly 50 ms stays lit";
    advance_ms(1);
    bar.decay();
    EXPECT_EQ(bar.send_indicator().get_bgcolor(), black);

    // New lit colours show at the next lighting only.
    bar.flash_recv();
    bar.set_recv_colors(QColor(1, 2, 3), QColor(4, 5, 6));
    EXPECT_EQ(bar.recv_indicator().get_bgcolor(), QColor(0, 0, 139));
    advance_ms(60);
    bar.decay();
    bar.flash_recv();
    EXPECT_EQ(bar.recv_indicator().get_bgcolor(), QColor(1, 2, 3));
    EXPECT_EQ(bar.recv_indicator().get_fgcolor(), QColor(4, 5, 6));
}

// A lit background equal to the one shown changes neither colour, not even the text's.
TEST_F(StatusbarTest, LightingWithTheCurrentBackgroundChangesNoColour)
{
    advance_ms(51);
    bar.decay();
    bar.set_send_colors(black, QColor(255, 0, 0));
    bar.flash_send();
    EXPECT_EQ(bar.send_indicator().get_fgcolor(), white);
}

TEST_F(StatusbarTest, TextsAndPlacement)
{
    bar.set_processes(181);
    bar.set_threads(0);
    bar.set_handles(4294967295u);
    bar.set_status(L"");
    EXPECT_EQ(bar.processes_total().get_text(), "Processes: 181");
    EXPECT_EQ(bar.threads_total().get_text(), "Threads: 0");
    EXPECT_EQ(bar.handles_total().get_text(), "Handles: 4294967295");
    EXPECT_EQ(bar.status_line().get_text(), "Status: ");
    bar.set_status(L"connecting... \u00e9");
    EXPECT_EQ(bar.status_line().get_text(), "Status: connecting... \xc3\xa9");

    bar.move(0, 445, 800, 55);
    EXPECT_EQ(bar.widget()->geometry(), QRect(0, 445, 800, 55));
    // Two 50-pixel indicators, then the totals sharing the rest of the top row.
    EXPECT_EQ(bar.send_indicator().geometry().width(), 50);
    EXPECT_EQ(bar.recv_indicator().geometry().x(), 50);
    EXPECT_EQ(bar.processes_total().geometry().x(), 100);
    EXPECT_EQ(bar.handles_total().geometry().right(), 799);
    EXPECT_EQ(bar.status_line().geometry().bottom(), 54);
    // Each indicator's word fits its 50 pixels inside the frame band, whatever the font.
    for (const SimpleBlitter* label : {&bar.send_indicator(), &bar.recv_indicator()}) {
        QFont font(label->font().family());
        font.setPointSizeF(label->get_font_size());
        EXPECT_LE(QFontMetrics(font).horizontalAdvance(QString::fromStdString(label->get_text())) +
                      2 * int(label->get_inset()),
                  label->geometry().width())
            << label->get_text();
    }

    bar.move(3, 4, -10, -1);
    EXPECT_EQ(bar.widget()->geometry().size(), QSize(0, 0));
}

// Every pixel painted goes to the display: the window sets the totals at
// every update, and a label repaints only when its text changed.
TEST_F(StatusbarTest, ATotalRepaintsOnlyWhenItsTextChanged)
{
    bar.move(0, 0, 800, 55);
    parent.resize(800, 55);
    parent.show();
    struct paint_catcher : QObject {
        std::vector<QObject*> painted;
        bool eventFilter(QObject* watched, QEvent* e) override
        {
            if (e->type() == QEvent::Paint)
                painted.push_back(watched);
            return false;
        }
    } catcher;
    SimpleBlitter* totals[] = {&bar.processes_total(), &bar.threads_total(), &bar.handles_total()};
    // The labels painted after the change, the status line marked as the
    // last: its paint shows that the others' have come.
    auto painted_by = [&](auto change) {
        for (SimpleBlitter* label : totals)
            label->installEventFilter(&catcher);
        bar.status_line().installEventFilter(&catcher);
        catcher.painted.clear();
        change();
        bar.status_line().update();
        QElapsedTimer waited;
        waited.start();
        while (std::find(catcher.painted.begin(), catcher.painted.end(), &bar.status_line()) ==
                   catcher.painted.end() &&
               waited.elapsed() < 30000)
            QApplication::processEvents();
        std::vector<QObject*> labels;
        for (QObject* label : catcher.painted)
            if (label != &bar.status_line())
                labels.push_back(label);
        return labels;
    };
    auto set = [&](uint32_t processes, uint64_t threads, uint64_t handles) {
        return painted_by([&] {
            bar.set_processes(processes);
            bar.set_threads(threads);
            bar.set_handles(handles);
        });
    };
    set(120, 900, 4000);
    EXPECT_TRUE(set(120, 900, 4000).empty()) << "the same totals again";
    EXPECT_EQ(set(120, 901, 4000), std::vector<QObject*>{totals[1]});
}

} // namespace
