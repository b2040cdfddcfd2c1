#include "client/widgets/log_display.h"
#include "client/widgets/log_display__impl.h"
#include "client/widgets/log_display__render.h"
#include "client/widgets/shown_text.h"
#include "tests/client/widgets/mixed_script_text.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QScrollBar>
#include <QTextLayout>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <utility>

namespace
{

logbuf text_line(const std::wstring& text)
{
    logbuf line;
    line.append(logbuf::text(text));
    return line;
}

// A view on screen (offscreen) in a fixed font, laid out by one tick.
struct shown_view {
    log_display view;
    explicit shown_view(int w = 300, int h = 100)
    {
        // Measured and drawn whole at each tick and grab, however slow the
        // machine: these tests look at what is drawn, not at how long.
        impl().set_slice_ms(1 << 30);
        view.set_font(QFont("DejaVu Sans", 10));
        view.resize(w, h);
        view.show();
    }
    log_display__Impl& impl() { return view.impl(); }
    void tick() { impl().on_timer(); }
    void wheel(int angle)
    {
        QWheelEvent ev(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(impl().canvas(), &ev);
    }
    int pixels_of(const QColor& color)
    {
        const QImage img = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixel(x, y) == color.rgb())
                    ++n;
        return n;
    }
};

} // namespace

TEST(log_display, auto_scroll_follows_the_wheel_and_the_bar)
{
    shown_view v;
    for (int i = 0; i < 50; ++i)
        v.view.add_line(text_line(L"row " + std::to_wstring(i)), false);
    v.tick();
    QScrollBar* bar = v.impl().vertical_bar();
    const int lh = v.impl().line_height();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->singleStep(), lh);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(bar->maximum(), 50 * lh - v.impl().canvas()->height());
    EXPECT_EQ(v.impl().vertical_offset(), bar->maximum());

    // One notch up: off, one line up; new rows then leave the view where it is.
    v.wheel(120);
    EXPECT_FALSE(v.impl().auto_scroll.get());
    const int held = bar->maximum() - lh;
    EXPECT_EQ(bar->value(), held);
    v.view.add_line(text_line(L"more"), false);
    v.tick();
    EXPECT_EQ(bar->value(), held);

    // Touchpad deltas add up to a notch.
    v.wheel(60);
    EXPECT_EQ(bar->value(), held);
    v.wheel(60);
    EXPECT_EQ(bar->value(), held - lh);

    // Down to the end: on again.
    v.wheel(-360);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(v.impl().auto_scroll.get());

    // Dragging: far from the end switches off, within one line of it on.
    bar->setValue(0);
    EXPECT_FALSE(v.impl().auto_scroll.get());
    bar->setValue(bar->maximum() - lh + 1);
    EXPECT_TRUE(v.impl().auto_scroll.get());
    v.view.add_line(text_line(L"newest"), false);
    v.tick();
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(log_display, a_rebound_colour_shows_at_the_next_repaint)
{
    shown_view v;
    QColor bound(200, 0, 0);
    v.view.set_color__named(L"NORMAL", &bound);
    v.view.set_bgcolor(QColor(255, 255, 255));
    logbuf line;
    line.append(logbuf::color_named(L"NORMAL")).append(logbuf::text(L"\u2588\u2588\u2588\u2588"));
    v.view.add_line(line, false);
    logbuf unbound;
    unbound.append(logbuf::color_named(L"NOPE")).append(logbuf::text(L"\u2588\u2588\u2588\u2588"));
    v.view.add_line(unbound, false);
    v.tick();
    EXPECT_GT(v.pixels_of(QColor(200, 0, 0)), 20);
    EXPECT_GT(v.pixels_of(QColor(0, 0, 0)), 20);
    EXPECT_EQ(v.view.get_color__named(L"NOPE").rgba(), QColor(0, 0, 0).rgba());

    bound = QColor(0, 0, 200);
    v.view.redraw();
    v.tick();
    EXPECT_GT(v.pixels_of(QColor(0, 0, 200)), 20);
    EXPECT_EQ(v.pixels_of(QColor(200, 0, 0)), 0);

    // A row without a colour chunk starts in the colour the row above it
    // left; the first row drawn in the view's own.
    v.view.clear();
    v.view.add_line(text_line(L"\u2588\u2588\u2588\u2588"), false);
    v.tick();
    EXPECT_GT(v.pixels_of(QColor(0, 0, 0)), 20);
    v.view.clear();
    v.view.add_line(line, false);
    v.view.add_line(text_line(L"\u2588\u2588\u2588\u2588"), false);
    v.tick();
    EXPECT_GT(v.pixels_of(QColor(0, 0, 200)), 40);
    EXPECT_EQ(v.pixels_of(QColor(0, 0, 0)), 0);
}

TEST(log_display, rows_after_a_break_inside_a_line_keep_its_colour_and_show_they_continue)
{
    shown_view v;
    const QColor normal(0, 160, 0);
    v.view.set_color__named(L"NORMAL", normal);
    v.view.set_bgcolor(QColor(50, 50, 50));
    logbuf line;
    line.append(logbuf::color_named(L"NORMAL"))
        .append(
            logbuf::text(L"\u2588\u2588\u2588\u2588\n\u2588\u2588\u2588\u2588\r\n\u2588\u2588\u2588\u2588"));
    // As the server's lines arrive: no style carried into the stored rows.
    v.view.add_line(line, false);
    v.tick();
    ASSERT_EQ(v.view.count(), 3u);
    const QImage img = v.view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int lh = v.impl().line_height();
    ASSERT_GT(lh, 0);
    // Every row, the continuations too, is drawn in the line's colour, none in black.
    for (int row = 0; row < 3; ++row) {
        int coloured = 0, black = 0;
        for (int y = row * lh; y < (row + 1) * lh && y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                coloured += img.pixel(x, y) == normal.rgb();
                black += img.pixel(x, y) == QColor(0, 0, 0).rgb();
            }
        EXPECT_GT(coloured, 20) << "row " << row;
        EXPECT_EQ(black, 0) << "row " << row;
    }
    // A continuation begins with its mark, so it starts further right.
    auto first_x = [&](int row) {
        for (int x = 0; x < img.width(); ++x)
            for (int y = row * lh; y < (row + 1) * lh; ++y)
                if (img.pixel(x, y) == normal.rgb())
                    return x;
        return -1;
    };
    EXPECT_GT(first_x(1), first_x(0) + 3);
    EXPECT_EQ(first_x(1), first_x(2));
}

// A row that continues a line is drawn in the colour its line left at the
// break before it also when the rows above it are not drawn: with the line's
// start above the view, scrolled into the line's middle, and with the line's
// start trimmed as it was stored. The line: 30 rows of NORMAL, then a red
// colour and ten rows more.
TEST(log_display, continuation_rows_at_the_top_of_the_view_keep_their_lines_colour)
{
    const QColor normal(0, 160, 0);
    const QColor red(200, 0, 0);
    struct case_ {
        const char* what;
        uint32_t line_limit;
        int scrolled_to_row; // -1: at the end
        QColor expected;
    };
    const case_ cases[] = {
        {"the line's start above the view", 10000, -1, red},
        {"scrolled into the line's middle", 10000, 10, normal},
        {"the line's start trimmed", 5, -1, red},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        shown_view v(300, 100);
        v.view.set_color__named(L"NORMAL", normal);
        v.view.set_bgcolor(QColor(50, 50, 50));
        v.view.set_max_lines(c.line_limit);
        std::wstring normal_rows, red_rows = L"\u2588\u2588";
        for (int i = 0; i < 30; ++i)
            normal_rows += L"\u2588\u2588\n";
        for (int i = 0; i < 9; ++i)
            red_rows += L"\n\u2588\u2588";
        logbuf line;
        line.append(logbuf::color_named(L"NORMAL"))
            .append(logbuf::text(normal_rows))
            .append(logbuf::color(logbuf::color_value{200, 0, 0, 1}))
            .append(logbuf::text(red_rows));
        v.view.add_line(line, false);
        v.tick();
        const int lh = v.impl().line_height();
        if (c.scrolled_to_row >= 0) {
            v.impl().vertical_bar()->setValue(c.scrolled_to_row * lh);
            v.tick();
        }
        const QImage img = v.impl().canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const int offset = v.impl().vertical_offset();
        int rows_seen = 0;
        const int rows = int(v.impl().visible_count());
        for (int top = (offset + lh - 1) / lh * lh - offset;
             top + lh <= img.height() && (top + offset) / lh < rows; top += lh, ++rows_seen) {
            int coloured = 0, black = 0;
            for (int y = top; y < top + lh; ++y)
                for (int x = 0; x < img.width(); ++x) {
                    coloured += img.pixel(x, y) == c.expected.rgb();
                    black += img.pixel(x, y) == QColor(0, 0, 0).rgb();
                }
            EXPECT_GT(coloured, 20) << "row at " << top;
            EXPECT_EQ(black, 0) << "row at " << top;
        }
        EXPECT_GE(rows_seen, 4);
    }
}

TEST(log_display, resized_to_nothing_and_back_draws_again)
{
    shown_view v;
    v.view.set_bgcolor(QColor(255, 255, 255));
    QColor c(0, 150, 0);
    v.view.set_color__named(L"NORMAL", c);
    logbuf line;
    line.append(logbuf::color_named(L"NORMAL")).append(logbuf::text(L"\u2588\u2588\u2588"));
    for (int i = 0; i < 30; ++i)
        v.view.add_line(line, false);
    v.tick();
    EXPECT_GT(v.pixels_of(c), 20);
    v.view.resize(0, 0);
    v.tick();
    EXPECT_EQ(v.impl().canvas()->size(), QSize(0, 0));
    (void)v.view.grab();
    v.view.resize(300, 100);
    v.tick();
    EXPECT_GT(v.pixels_of(c), 20);
    EXPECT_EQ(v.impl().vertical_bar()->value(), v.impl().vertical_bar()->maximum());
}

TEST(log_display, hostile_style_values_are_drawn_clamped_and_bounded)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    shown_view v(400, 300);
    for (double size : {nan, inf, -inf, 1e6, -1e300, 0.0}) {
        logbuf line;
        line.append(logbuf::fontsize(size)).append(logbuf::text(L"sized"));
        v.view.add_line(line, false);
    }
    for (double channel : {nan, inf, -inf, 1e300, -7.0}) {
        logbuf line;
        line.append(logbuf::color(logbuf::color_value{channel, channel, channel, channel}))
            .append(logbuf::text(L"coloured"));
        v.view.add_line(line, false);
    }
    logbuf huge;
    huge.append(logbuf::fontface(std::wstring(100000, L'f')))
        .append(logbuf::text(std::wstring(1000000, L'W')));
    v.view.add_line(huge, false);
    logbuf chunky;
    for (int i = 0; i < 20000; ++i)
        chunky.append(logbuf::fontsize(i)).append(logbuf::text(L"x"));
    v.view.add_line(chunky, false);
    v.tick();
    (void)v.view.grab();

    // What was measured and what is kept is bounded by what is drawn, the
    // cut marked.
    const auto extent = v.impl().content_extent();
    EXPECT_LT(extent.width, static_cast<uint32_t>(log_render__max_chars * 200));
    EXPECT_GT(v.impl().horizontal_bar()->maximum(), 0);
    const std::wstring text = v.view.get_text();
    EXPECT_LT(text.size(), 2u * log_render__max_chars + 200);
    EXPECT_EQ(std::count(text.begin(), text.end(), L'\u2026'), 2) << "both long rows carry the cut mark";
    // Scrolled to the far right and drawn again.
    v.impl().horizontal_bar()->setValue(v.impl().horizontal_bar()->maximum());
    (void)v.view.grab();
}

TEST(log_display, trimming_from_another_thread_keeps_the_rows_in_view)
{
    shown_view v;
    v.view.set_max_lines(100);
    for (int i = 0; i < 100; ++i)
        v.view.add_line(text_line(L"row " + std::to_wstring(i)), false);
    v.tick();
    v.wheel(360);
    ASSERT_FALSE(v.impl().auto_scroll.get());
    QScrollBar* bar = v.impl().vertical_bar();
    const int lh = v.impl().line_height();
    const int before = bar->value();
    const std::wstring top_row = v.impl()._at(before / lh).line.to_text();

    std::thread adder([&] {
        for (int i = 0; i < 10; ++i)
            v.view.add_line(text_line(L"new " + std::to_wstring(i)), false);
    });
    adder.join();
    v.tick();
    EXPECT_EQ(v.view.count(), 100u);
    EXPECT_EQ(bar->value(), before - 10 * lh);
    EXPECT_EQ(v.impl()._at(bar->value() / lh).line.to_text(), top_row);
    EXPECT_FALSE(v.impl().auto_scroll.get());
}

TEST(log_display, a_burst_of_lines_costs_one_layout_per_tick)
{
    shown_view v;
    v.tick();
    const uint64_t layouts = v.impl().layout_count;
    std::thread adder([&] {
        for (int i = 0; i < 1000; ++i)
            v.view.add_line(text_line(L"burst " + std::to_wstring(i)), false);
    });
    adder.join();
    v.tick();
    EXPECT_EQ(v.impl().layout_count, layouts + 1);
    v.tick();
    EXPECT_EQ(v.impl().layout_count, layouts + 1);
    const uint64_t draws = v.impl().draw_count;
    (void)v.view.grab();
    (void)v.view.grab();
    EXPECT_EQ(v.impl().draw_count, draws + 1);
}

TEST(log_display, font_and_active_changes_repaint_only_when_they_change_something)
{
    shown_view v;
    v.view.add_line(text_line(L"some text"), false);
    v.tick();
    const int lh = v.impl().line_height();
    const uint32_t width = v.impl().content_extent().width;

    v.impl().dirty.exchange(false);
    v.view.set_font(QFont("DejaVu Sans", 10));
    EXPECT_FALSE(v.impl().dirty.get());

    v.view.set_font(QFont("DejaVu Sans", 20));
    EXPECT_GT(v.impl().line_height(), lh);
    EXPECT_GT(v.impl().content_extent().width, width);

    // A font chunk lasts to the end of its own row only.
    v.view.add_line(text_line(L"abc"), false);
    logbuf big;
    big.append(logbuf::fontsize(40)).append(logbuf::text(L"x"));
    v.view.add_line(big, false);
    v.view.add_line(text_line(L"abc"), false);
    v.tick();
    EXPECT_GT(v.impl()._at(1).width, 0u);
    EXPECT_EQ(v.impl()._at(3).width, v.impl()._at(1).width);

    v.tick();
    const uint64_t layouts = v.impl().layout_count;
    v.view.set_active(false);
    v.view.add_line(text_line(L"while inactive"), false);
    v.tick();
    EXPECT_EQ(v.impl().layout_count, layouts);
    EXPECT_EQ(v.view.count(), 5u);
    v.view.set_active(true);
    v.tick();
    v.tick();
    EXPECT_EQ(v.impl().layout_count, layouts + 1);
}

TEST(log_display, clearing_brings_the_bars_back_in_line)
{
    shown_view v;
    for (int i = 0; i < 40; ++i)
        v.view.add_line(text_line(std::wstring(100, L'w')), false);
    v.tick();
    EXPECT_TRUE(v.impl().vertical_bar()->isVisible());
    EXPECT_TRUE(v.impl().horizontal_bar()->isVisible());
    v.view.clear();
    v.tick();
    EXPECT_FALSE(v.impl().vertical_bar()->isVisible());
    EXPECT_FALSE(v.impl().horizontal_bar()->isVisible());
    EXPECT_EQ(v.impl().vertical_offset(), 0);
    EXPECT_EQ(v.view.get_text(), L"");
}

// A server's direction override does not reverse what follows it: the line
// shows the same pixels as one whose override would keep the stored order, and
// other pixels than the reversed text. The stored text keeps the character.
TEST(log_display, a_direction_override_shows_the_characters_in_their_stored_order)
{
    auto drawn = [](const std::wstring& text) {
        shown_view v;
        v.view.set_bgcolor(QColor(255, 255, 255));
        v.view.add_line(text_line(text), false);
        v.tick();
        EXPECT_EQ(v.view.get_text(), text + L"\r\n");
        return v.view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    const QImage right_to_left = drawn(L"\u202Eexe.txt");
    EXPECT_EQ(right_to_left, drawn(L"\u202Dexe.txt")) << "shown as stored";
    EXPECT_NE(right_to_left, drawn(L"\u202Etxt.exe"));
    EXPECT_EQ(drawn(L"a\u2067b\u2069c\u200Fd"), drawn(L"a\u2066b\u2068c\u200Ed"));
}

// A stack of combining marks paints only its own row: the row above looks as
// it does above the same letter without marks (in this font 200 acute accents
// stack some 600 pixels high).
TEST(log_display, a_stack_of_combining_marks_paints_only_its_own_row)
{
    auto drawn = [](const std::wstring& lower, int& line_height) {
        shown_view v(300, 100);
        v.view.set_bgcolor(QColor(255, 255, 255));
        v.view.add_line(text_line(L"above"), false);
        v.view.add_line(text_line(lower), false);
        v.tick();
        line_height = v.impl().line_height();
        return v.view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    int lh = 0;
    const QImage plain = drawn(L"a", lh);
    const QImage stacked = drawn(L"a" + std::wstring(200, L'\u0301'), lh);
    ASSERT_GT(lh, 0);
    EXPECT_EQ(plain.copy(0, 0, plain.width(), lh), stacked.copy(0, 0, stacked.width(), lh));
    EXPECT_NE(plain, stacked) << "the marks are drawn in their own row";
}

// Rows far longer than the view cost what the view shows: of rows of 16,000
// characters only those in view are laid out, wherever the view is scrolled,
// and what is in view is drawn: the rows' red ends show when scrolled to the
// far right and not before, and the middle of the rows shows in the middle.
TEST(log_display, of_long_rows_only_what_the_view_shows_is_laid_out)
{
    shown_view v(300, 200);
    v.view.set_bgcolor(QColor(255, 255, 255));
    const QColor red(255, 0, 0);
    std::wstring body;
    while (body.size() < 16000)
        body += L"W\x01";
    for (int i = 0; i < 40; ++i) {
        logbuf line;
        line.append(logbuf::color(logbuf::color_value{0, 0, 0, 1}))
            .append(logbuf::text(body))
            .append(logbuf::color(logbuf::color_value{255, 0, 0, 1}))
            .append(logbuf::text(L"END"));
        v.view.add_line(line, false);
    }
    v.tick();
    const int rows_drawn = v.impl().canvas()->height() / v.impl().line_height() + 2;
    QScrollBar* bar = v.impl().horizontal_bar();
    ASSERT_GT(bar->maximum(), 16000 * 5);
    for (const int value : {0, bar->maximum() / 2, bar->maximum()}) {
        SCOPED_TRACE(value);
        bar->setValue(value);
        v.tick();
        const uint64_t before = v.impl().laid_out_chars;
        const QImage picture = v.view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const uint64_t laid_out = v.impl().laid_out_chars - before;
        EXPECT_GT(laid_out, 0u);
        // No glyph here is narrower than a pixel.
        EXPECT_LE(laid_out, uint64_t(rows_drawn) * 300) << "of " << 40 * body.size();
        EXPECT_EQ(v.pixels_of(red) > 0, value == bar->maximum());
        // Ink in both halves of the canvas: the view is filled, not only its edge.
        auto ink_in = [&](int from, int to) {
            int n = 0;
            for (int y = 0; y < v.impl().canvas()->height(); ++y)
                for (int x = from; x < to; ++x)
                    n += picture.pixel(x, y) != QColor(255, 255, 255).rgb();
            return n;
        };
        const int middle = v.impl().canvas()->width() / 2;
        EXPECT_GT(ink_in(0, middle), 0);
        EXPECT_GT(ink_in(middle, v.impl().canvas()->width()), 0);
    }
}

namespace
{

// The columns a colour's ink reaches in a picture of the view's rows: the
// first and the last, or -1 and -1. Antialiased ink counts by which channel
// leads.
std::pair<int, int> ink_columns(const QImage& picture, bool blue)
{
    int first = -1, last = -1;
    for (int x = 0; x < picture.width(); ++x)
        for (int y = 0; y < picture.height(); ++y) {
            const QColor c = picture.pixelColor(x, y);
            const bool ink = blue ? c.blue() > c.red() + 40 : c.red() > c.blue() + 40;
            if (ink) {
                first = first < 0 ? x : first;
                last = x;
                break;
            }
        }
    return {first, last};
}

} // namespace

// Characters that Qt lays out wider in a text than alone (a mark that has
// nothing to combine with, a Thai vowel sign, a lone surrogate) do not push
// their chunk's text over the next chunk: the next chunk starts where Qt's
// layout of the whole chunk ends, and no ink of the two overlaps. Letters
// that no installed font has are drawn as boxes whose ink can reach well
// past the width their piece is laid out at (Devanagari consonants with a
// virama: 10 pixels past it in 20 pairs, over the space that begins the next
// chunk): a piece is clipped to its own extent, so no ink passes its end.
TEST(log_display, each_chunk_starts_where_the_layout_of_the_one_before_ends)
{
    const std::wstring pairs[] = {
        L"a\u093C",      // a Devanagari nukta after a Latin letter
        L"a\u094D",      // a Devanagari virama after a Latin letter
        L"\u4E2D\u302A", // an ideographic tone mark after a CJK letter
        L"\u0E01\u0E33", // Thai, a vowel sign that takes room of its own
        L"a\u0E31",      // a Thai vowel sign above a Latin letter
        L"a\xD800",      // a lone surrogate
        L"W\u0301",      // an accent that does combine
        L"\u0915\u094D", // a Devanagari consonant and virama, in no font here
    };
    const QFont font("DejaVu Sans", 10);
    for (const std::wstring& pair : pairs) {
        std::wstring text;
        for (int i = 0; i < 20; ++i)
            text += pair;
        SCOPED_TRACE(QString::fromWCharArray(text.c_str()).toStdString());
        shown_view v(1200, 60);
        v.view.set_bgcolor(QColor(255, 255, 255));
        logbuf line;
        line.append(logbuf::color(logbuf::color_value{0, 0, 255, 1}))
            .append(logbuf::text(text))
            .append(logbuf::color(logbuf::color_value{255, 0, 0, 1}))
            .append(logbuf::text(L" MM"));
        v.view.add_line(line, false);
        v.tick();
        const QImage picture = v.impl().canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);

        // The chunk as Qt lays it out whole, in the form the view draws.
        QTextLayout layout(shown_text__drawn(QString::fromWCharArray(text.c_str())), font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const qreal chunk_end = layout.lineAt(0).naturalTextWidth();
        const qreal space = QFontMetricsF(font).horizontalAdvance(QStringLiteral(" "));

        const auto blue = ink_columns(picture, true);
        const auto red = ink_columns(picture, false);
        ASSERT_GE(blue.first, 0);
        ASSERT_GE(red.first, 0);
        EXPECT_LT(blue.second, red.first) << "the chunks' ink overlaps";
        const auto& pieces = v.impl()._at(0).pieces;
        ASSERT_EQ(pieces.size(), 2u) << "the chunk is one piece";
        EXPECT_LT(blue.second, std::lround(pieces[0].width)) << "ink past the piece's end";
        EXPECT_GE(red.first, chunk_end) << "the next chunk starts inside the text before it";
        EXPECT_LE(red.first, chunk_end + space + 3) << "the next chunk starts past where the text ends";
    }
}

// Rows longer than one piece: the pieces of one chunk stand end to end as
// well, whatever a piece's last character: a row of nukta pairs drawn in
// pieces is as wide as Qt lays out the whole text (within a pixel a piece),
// and its end shows in the same place when scrolled to it.
TEST(log_display, the_pieces_of_a_long_chunk_stand_end_to_end)
{
    std::wstring text;
    for (int i = 0; i < 400; ++i)
        text += L"a\u093Cb";
    shown_view v(400, 60);
    v.view.set_bgcolor(QColor(255, 255, 255));
    logbuf line;
    line.append(logbuf::color(logbuf::color_value{0, 0, 255, 1}))
        .append(logbuf::text(text))
        .append(logbuf::color(logbuf::color_value{255, 0, 0, 1}))
        .append(logbuf::text(L"M"));
    v.view.add_line(line, false);
    v.tick();
    const QFont font("DejaVu Sans", 10);
    const qreal whole =
        QFontMetricsF(font).horizontalAdvance(shown_text__drawn(QString::fromWCharArray(text.c_str())));
    const qreal pieces = qreal(text.size()) / qreal(log_render__piece_chars) + 1;
    const uint32_t width = v.impl().content_extent().width;
    EXPECT_NEAR(width, whole + QFontMetricsF(font).horizontalAdvance(QStringLiteral("M")), pieces + 2);
    QScrollBar* bar = v.impl().horizontal_bar();
    bar->setValue(bar->maximum());
    v.tick();
    const QImage picture = v.impl().canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const auto blue = ink_columns(picture, true);
    const auto red = ink_columns(picture, false);
    ASSERT_GE(red.first, 0) << "the end is in view";
    EXPECT_LT(blue.second, red.first);
}

// A flood of distinct characters beyond the first plane (10,000 of them, no
// two alike) is measured once, as it is stored: storing, scrolling and
// drawing it leave the GUI thread free. The bound only catches a freeze.
TEST(log_display, a_flood_of_distinct_astral_characters_leaves_the_view_answering)
{
    shown_view v(600, 300);
    QElapsedTimer took;
    took.start();
    char32_t next = 0x20000;
    for (int line = 0; line < 200; ++line) {
        std::wstring text;
        for (int i = 0; i < 50; ++i)
            text += wchar_t(next++);
        v.view.add_line(text_line(text), false);
        if (line % 10 == 0) {
            v.tick();
            (void)v.view.grab();
        }
    }
    for (int i = 0; i < 40; ++i) {
        v.wheel(i < 20 ? 120 : -120);
        v.tick();
        (void)v.view.grab();
    }
    EXPECT_LT(took.elapsed(), 30000) << "the GUI thread froze";
    EXPECT_EQ(v.view.count(), 200u);
}

// A row the filter hid while the font changed is measured in the new font
// once it shows again: the scroll range and the pieces it is drawn in are
// the new font's, not the old one's.
TEST(log_display, a_row_hidden_while_the_font_changed_is_measured_in_the_new_font)
{
    shown_view v(200, 100);
    const std::wstring wide(100, L'W');
    v.view.add_line(text_line(wide), false);
    v.view.add_line(text_line(L"short"), false);
    v.view.set_filter(std::string("short"));
    v.tick();
    const QFont larger("DejaVu Sans", 20);
    v.view.set_font(larger);
    v.view.set_filter(std::string());
    v.tick();
    const qreal expected =
        QFontMetricsF(larger).horizontalAdvance(shown_text__drawn(QString::fromStdWString(wide)));
    EXPECT_NEAR(v.impl().content_extent().width, expected, 2.0);
}

// A picture that stops for time is drawn on from where it stopped, in later
// steps, to the same pixels as one drawn whole: with one piece measured or
// drawn per step, after a font change (so the draw measures the pieces it
// reaches), rows whose colour carries on from the row above, a stack of
// marks across pieces and a view scrolled into the rows' middle. Rows that
// come meanwhile, trimming the oldest at the limit, change nothing in the
// picture begun: it is finished first, then drawn afresh.
TEST(log_display, a_picture_drawn_in_steps_is_the_picture_drawn_whole)
{
    for (const int third : {0, 1}) {
        SCOPED_TRACE(third ? "scrolled a third in" : "at the rows' start");
        auto fill = [third](shown_view& v) {
            v.view.set_bgcolor(QColor(255, 255, 255));
            v.view.set_color__named(L"NORMAL", QColor(0, 120, 0));
            uint64_t seed = 3;
            for (int i = 0; i < 8; ++i) {
                logbuf line;
                line.append(logbuf::color_named(L"NORMAL"))
                    .append(logbuf::text(L"a" + std::wstring(100, L'\u0301') + L"bc " +
                                         mixed_script_text(300, seed)))
                    .append(logbuf::color(logbuf::color_value{200, 0, 0, 1}))
                    .append(logbuf::text(L"red\nred again " + std::wstring(200, L'W')));
                v.view.add_line(line, false);
            }
            v.view.set_max_lines(v.view.count());
            v.tick();
            QScrollBar* bar = v.impl().horizontal_bar();
            bar->setValue(bar->maximum() / 3 * third);
            v.tick();
        };
        const QFont larger("DejaVu Sans", 12);
        shown_view whole(400, 120);
        fill(whole);
        whole.view.set_font(larger);
        whole.tick();
        const QImage expected = whole.impl().canvas()->grab().toImage();

        shown_view stepped(400, 120);
        fill(stepped);
        stepped.impl().set_slice_ms(0);
        stepped.view.set_font(larger);
        stepped.tick();
        ASSERT_EQ(stepped.impl().horizontal_bar()->value(), whole.impl().horizontal_bar()->value());
        QImage picture = stepped.impl().canvas()->grab().toImage();
        int steps = 0;
        while (stepped.impl().drawing() && steps < 10000) {
            if (steps % 3 == 0) {
                stepped.view.add_line(text_line(L"later"), false);
                stepped.tick();
            }
            stepped.impl().continue_drawing();
            picture = stepped.impl().canvas()->grab().toImage();
            ++steps;
        }
        EXPECT_GT(steps, 10);
        EXPECT_FALSE(stepped.impl().drawing());
        EXPECT_TRUE(stepped.impl().measuring()) << "the rows out of view are still to be measured";
        EXPECT_EQ(picture, expected);
    }
}

// A font change measures the rows again a slice at a time: the view stays
// where the user scrolled it while the range is refined, and once every row
// is measured the range and the picture are those of the rows measured in
// the new font from the start.
TEST(log_display, a_font_change_measures_in_slices_and_leaves_the_view_in_place)
{
    auto fill = [](shown_view& v) {
        uint64_t seed = 7;
        for (int i = 0; i < 40; ++i)
            v.view.add_line(i % 2 ? ordinary_line(i) : mixed_script_line(seed, 1500), false);
        v.tick();
    };
    shown_view v(400, 200);
    fill(v);
    QScrollBar* bar = v.impl().horizontal_bar();
    bar->setValue(bar->maximum() / 2);
    v.tick();
    const int value = bar->value();
    ASSERT_GT(value, 0);

    v.impl().set_slice_ms(1);
    const QFont larger("DejaVu Sans", 14);
    v.view.set_font(larger);
    int slices = 0;
    while (v.impl().measuring() && slices < 100000) {
        v.impl().measure_slice();
        v.tick();
        (void)v.impl().canvas()->grab();
        ++slices;
        ASSERT_EQ(bar->value(), value) << "the view moved under the user at slice " << slices;
    }
    EXPECT_GT(slices, 1) << "the rows were measured at once";

    shown_view fresh(400, 200);
    fresh.view.set_font(larger);
    fill(fresh);
    EXPECT_EQ(v.impl().content_extent().width, fresh.impl().content_extent().width);
    EXPECT_EQ(bar->maximum(), fresh.impl().horizontal_bar()->maximum());
    fresh.impl().horizontal_bar()->setValue(value);
    fresh.tick();
    v.impl().set_slice_ms(1 << 30);
    v.view.redraw();
    v.tick();
    EXPECT_EQ(v.impl().canvas()->grab().toImage(), fresh.impl().canvas()->grab().toImage());
}

// A letter no font of the view's family has takes a fallback font, and the
// punctuation between two such words goes with it: a Devanagari font's
// underscore lies below the band of the view's font. It shows, at 10 and 22
// points, where it stands between the words. Needs a font with Devanagari:
// one installed, or a font file named by QUM_TEST_DEVANAGARI_FONT (none ships
// with the project), taken for this test only.
TEST(log_display, an_underscore_between_devanagari_words_shows)
{
    struct added_font {
        int id = -1;
        ~added_font()
        {
            if (id >= 0)
                QFontDatabase::removeApplicationFont(id);
        }
    } added;
    if (const char* file = std::getenv("QUM_TEST_DEVANAGARI_FONT"))
        added.id = QFontDatabase::addApplicationFont(QString::fromLocal8Bit(file));
    if (QFontDatabase::families(QFontDatabase::Devanagari).isEmpty())
        GTEST_SKIP() << "no font here has Devanagari";
    const std::wstring first = L"\u0928\u092E\u0938\u094D\u0924\u0947",
                       second = L"\u0926\u0941\u0928\u093F\u092F\u093E";
    for (const int points : {10, 22}) {
        SCOPED_TRACE(points);
        const QFont font("DejaVu Sans", points);
        shown_view v(400, 100);
        v.view.set_font(font);
        v.view.set_bgcolor(QColor(255, 255, 255));
        v.view.add_line(text_line(first + L"_" + second), false);
        // A row below, as in a log.
        v.view.add_line(text_line(L"x"), false);
        v.tick();
        const QImage picture = v.impl().canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The underscore's columns, as Qt lays out the words and it; it lies
        // below the baseline, where the words leave no ink in them.
        const QFontMetricsF metrics(font);
        const auto advance = [&](const std::wstring& text) {
            return metrics.horizontalAdvance(shown_text__drawn(QString::fromStdWString(text)));
        };
        const int from = int(std::ceil(advance(first))) + 1;
        const int to = int(std::floor(advance(first + L"_"))) - 1;
        ASSERT_LT(from, to);
        int ink = 0;
        for (int y = int(std::ceil(metrics.ascent())) + 1; y < picture.height(); ++y)
            for (int x = from; x < to; ++x)
                ink += picture.pixel(x, y) != QColor(255, 255, 255).rgb();
        EXPECT_GE(ink, to - from) << "the underscore is not drawn";
    }
}
