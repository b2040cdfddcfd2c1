/*
 * Tests SimpleBlitter, a label that draws text on a framed background, by counting its paint
 * events and by reading pixels from grabs of it. The fixture puts a 200x40 label inside a shown
 * window and installs an event filter that counts Paint events. It then waits for the first paint
 * and drains the event queue, so every test starts from a settled count. The tests cover setters
 * that post no repaint when the value is unchanged or rejected, how ideal_height tracks the font
 * size, the frame band, where text is placed, stored reading order, and setting values from a
 * second thread while the GUI thread paints.
 */
#include "client/widgets/simple_blitter.h"
#include "tests/client/stored_order_pictures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetrics>
#include <QImage>

#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

// Runs the event loop in 5 ms slices until done returns true. It returns false once more than
// timeout_ms has passed, so a repaint that never comes fails an assertion instead of hanging the
// test.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Each round delivers posted events and then processes events, five times over, so that updates
// queued while handling earlier ones are also painted before a count is read.
void drain_events()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}

class paint_counter : public QObject
{
  public:
    std::atomic<int> paints{0};

  protected:
    // Returning false lets every event reach the label, so counting never holds back a paint.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

class simple_blitter_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        window.resize(300, 100);
        label = new SimpleBlitter(&window, QRect(10, 10, 200, 40));
        label->installEventFilter(&counter);
        window.show();
        // Counts taken later start only after the repaints caused by show have been handled.
        ASSERT_TRUE(wait_until([&] { return counter.paints > 0; }));
        drain_events();
    }

    QWidget window;
    SimpleBlitter* label = nullptr;
    paint_counter counter;
};

// Gives the height of the label's font family at the given point size; ideal_height is checked
// against this plus 4.
int font_height(const SimpleBlitter& label, double points)
{
    QFont font(label.font().family());
    font.setPointSizeF(points);
    return QFontMetrics(font).height();
}

TEST_F(simple_blitter_test, unchanged_values_cause_no_repaint)
{
    label->set_text("status");
    label->set_bgcolor(QColor(10, 20, 30));
    // The baseline is read only after the real changes above have painted and the queue is
    // drained.
    ASSERT_TRUE(wait_until([&] { return counter.paints > 1; }));
    drain_events();
    const int before = counter.paints;

    label->set_text("status");
    label->set_text(std::wstring(L"status")); // same UTF-8 bytes
    label->set_inset(2);
    label->set_font_size(14.0);
    label->set_centered(false);
    label->set_fgcolor(QColor(0, 0, 0));
    // A difference below the 8-bit channel resolution is no change.
    label->set_bgcolor(QColor::fromRgbF(10.2f / 255.f, 20.f / 255.f, 30.f / 255.f));
    // NaN, infinity, zero and negative sizes are all refused: the size stays 14.0 and no repaint
    // is posted.
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.0, -1.0})
        label->set_font_size(bad);
    drain_events();
    EXPECT_EQ(counter.paints, before);
    EXPECT_EQ(label->get_font_size(), 14.0);
    EXPECT_EQ(label->get_bgcolor().rgba(), QColor(10, 20, 30).rgba());

    // A real change does repaint, so the equal count above cannot come from a counter that never
    // fires.
    label->set_centered(true);
    EXPECT_TRUE(wait_until([&] { return counter.paints > before; }));
}

TEST_F(simple_blitter_test, ideal_height_is_known_before_the_first_paint)
{
    QWidget other;
    // A label built without a rectangle already reports the 14-point height plus 4.
    SimpleBlitter fresh(&other, false);
    EXPECT_EQ(fresh.ideal_height(), uint32_t(font_height(fresh, 14.0) + 4));

    const uint32_t before = label->ideal_height();
    label->set_font_size(30.0);
    EXPECT_EQ(label->ideal_height(), before); // until the next paint
    ASSERT_TRUE(wait_until([&] { return label->ideal_height() != before; }));
    EXPECT_EQ(label->ideal_height(), uint32_t(font_height(*label, 30.0) + 4));

    // Constructing with a null parent throws.
    EXPECT_THROW(SimpleBlitter(nullptr), std::runtime_error);
}

TEST_F(simple_blitter_test, frame_band_and_background_in_a_grab)
{
    // In each case, the black points must lie in the frame band and the white points in the inner
    // background of the 200x40 grab. With inset 2, the band covers pixels 0–1 and 198–199 across,
    // and 0–1 and 38–39 down.
    struct {
        uint32_t inset;
        std::vector<QPoint> black;
        std::vector<QPoint> white;
    } const cases[] = {
        {2,
         {{0, 0}, {1, 1}, {199, 39}, {198, 38}, {100, 1}, {1, 20}},
         {{2, 2}, {197, 37}, {100, 2}, {2, 37}}},
        {0, {}, {{0, 0}, {199, 39}}},
        {20, {{100, 19}, {100, 20}, {0, 0}}, {}}, // half the height: no inner area left
    };
    for (const auto& c : cases) {
        label->set_inset(c.inset);
        const QImage image = label->grab().toImage();
        ASSERT_EQ(image.size(), QSize(200, 40));
        for (const QPoint& p : c.black)
            EXPECT_EQ(image.pixel(p), qRgb(0, 0, 0)) << c.inset << " " << p.x() << "," << p.y();
        for (const QPoint& p : c.white)
            EXPECT_EQ(image.pixel(p), qRgb(255, 255, 255)) << c.inset << " " << p.x() << "," << p.y();
    }
}

TEST_F(simple_blitter_test, text_is_drawn_left_at_the_inset_or_centred)
{
    label->set_text("MMMM");
    label->set_fgcolor(QColor(255, 0, 0));
    // Returns the first and last columns that hold a clearly red pixel (red above 200, green below
    // 80), or -1 for both when there is none. The thresholds keep the black frame and the white
    // background out.
    auto red_columns = [&] {
        const QImage image = label->grab().toImage();
        int first = -1, last = -1;
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (qRed(image.pixel(x, y)) > 200 && qGreen(image.pixel(x, y)) < 80) {
                    if (first < 0)
                        first = x;
                    last = x;
                }
        return std::make_pair(first, last);
    };
    const auto left = red_columns();
    // Left-aligned text starts past the 2-pixel inset but within 10 pixels of the edge.
    ASSERT_GE(left.first, 2);
    EXPECT_LT(left.first, 10);
    label->set_centered(true);
    const auto centred = red_columns();
    // Centred text has its middle column within 3 pixels of 100, half the 200-pixel width.
    EXPECT_LE(std::abs((centred.first + centred.second) / 2 - 100), 3);

    // An inset wider than a narrow, tall label leaves no inner area, yet the
    // centred text is still drawn at the inset's height and cut by the edges;
    // left-aligned it starts beyond the right edge and shows nothing.
    label->resize(30, 200);
    label->set_inset(50);
    EXPECT_GE(red_columns().first, 0) << "centred";
    label->set_centered(false);
    EXPECT_EQ(red_columns().first, -1) << "left at the inset";
}

// A label naming a server's rule reads as stored: a right-to-left letter does
// not reorder the numbers after it.
TEST_F(simple_blitter_test, text_reads_in_its_stored_order)
{
    // Wraps each variant in a left-to-right prefix and quotes, so the order of the wrapped text is
    // judged inside a full line.
    auto drawn = [&](const std::wstring& text) {
        label->set_text(L"Editing \"" + text + L"\"");
        return label->grab().toImage();
    };
    const stored_order_variants& v = stored_order__name;
    expect_stored_order(drawn(v.stored), drawn(v.letter), drawn(v.first), drawn(v.last));
}

TEST_F(simple_blitter_test, a_thread_setting_the_text_while_the_gui_paints)
{
    std::atomic<bool> finished{false};
    // The writer sets the text 20000 times, changes the colour every 100th time and reads the text
    // back. Meanwhile the GUI thread handles events and grabs every 50th round, so setters and
    // painting overlap.
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            label->set_text("tick " + std::to_string(i));
            if (i % 100 == 0)
                label->set_fgcolor(QColor(i % 256, 0, 0));
            (void)label->get_text();
        }
        // The last text is wide; it must read back as UTF-8, where é becomes the bytes C3 A9.
        label->set_text(std::wstring(L"done \u00e9"));
        finished = true;
    });
    int grabs = 0;
    while (!finished) {
        QApplication::processEvents(QEventLoop::AllEvents, 2);
        if (++grabs % 50 == 0)
            (void)label->grab();
    }
    writer.join();
    EXPECT_EQ(label->get_text(), "done \xC3\xA9");

    // After the burst the label still repaints for a change from another thread.
    drain_events();
    const int before = counter.paints;
    // The setting thread ends before the wait, so the repaint must come through the GUI thread's
    // own event loop.
    std::thread([&] { label->set_text("after"); }).join();
    EXPECT_TRUE(wait_until([&] { return counter.paints > before; }));
}

} // namespace

// A label naming a server's text shows it whole on its one line: a line or
// paragraph separator is drawn as the mark.
TEST_F(simple_blitter_test, separators_show_as_the_mark)
{
    auto drawn = [&](const std::wstring& text) {
        label->set_text(L"Editing \"" + text + L"\"");
        return label->grab().toImage();
    };
    // The image of the mark itself is the reference; each separator must give identical pixels.
    const QImage marked = drawn(L"a\uFFFDb");
    for (const wchar_t* separator : {L"\u2028", L"\u2029", L"\n", L"\r"})
        EXPECT_EQ(drawn(std::wstring(L"a") + separator + L"b"), marked) << int(separator[0]);
}
