/*
 * Tests the log view's pure layout and render helpers, with no widget involved.
 * log_display__compute_layout turns a view size, a content size and scroll flags into which bars
 * show, the canvas, and the scroll ranges and values. wheel_step, auto_scroll_at and first_row
 * turn scroll positions into auto-scroll decisions and row indexes. log_render__font_points and
 * log_render__color clamp the style values a server line asks for.
 */
#include "client/widgets/log_display__layout.h"
#include "client/widgets/log_display__render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(log_display__layout, decides_the_bars_in_both_cascades)
{
    // One table row: the content size and forced bars going in, and the bars, canvas and scroll
    // amounts expected out.
    struct layout_case {
        const char* name;
        uint32_t content_width;
        uint32_t rows; // line height 10
        bool force_h, force_v;
        bool h_shown, v_shown;
        log_rect canvas;
        int h_amount, v_amount;
    };
    // A 200 x 100 view, bars 15 thick.
    const layout_case cases[] = {
        {"small content", 150, 10, false, false, false, false, {0, 0, 200, 100}, 0, 0},
        {"wide and short", 300, 5, false, false, true, false, {0, 0, 200, 85}, 100, 0},
        {"wide, the bar makes it tall", 300, 9, false, false, true, true, {0, 0, 185, 85}, 115, 5},
        {"tall and narrow", 100, 20, false, false, false, true, {0, 0, 185, 100}, 0, 100},
        {"tall, the bar makes it wide", 190, 20, false, false, true, true, {0, 0, 185, 85}, 5, 115},
        {"forced both, nothing to scroll", 10, 1, true, true, true, true, {0, 0, 185, 85}, 0, 0},
        {"forced vertical only", 10, 1, false, true, false, true, {0, 0, 185, 100}, 0, 0},
        {"exactly the view", 200, 10, false, false, false, false, {0, 0, 200, 100}, 0, 0},
    };
    // A bar takes 15 from the other axis, so one bar can bring on the other. In "wide, the bar
    // makes it tall", 300 > 200 shows the horizontal bar and the canvas drops to 85 high. Then 9
    // rows of 10 make 90 > 85, so the vertical bar shows and the canvas is 185 wide; the amounts
    // are 300 - 185 = 115 and 90 - 85 = 5. Content exactly 200 by 100 shows no bar.
    for (const auto& c : cases) {
        log_layout__input in;
        in.width = 200;
        in.height = 100;
        in.content_width = c.content_width;
        in.rows = c.rows;
        in.line_height = 10;
        in.force_horizontal = c.force_h;
        in.force_vertical = c.force_v;
        const auto r = log_display__compute_layout(in);
        EXPECT_EQ(r.horizontal.shown, c.h_shown) << c.name;
        EXPECT_EQ(r.vertical.shown, c.v_shown) << c.name;
        EXPECT_EQ(r.canvas, c.canvas) << c.name;
        EXPECT_EQ(r.horizontal.amount, c.h_amount) << c.name;
        EXPECT_EQ(r.vertical.amount, c.v_amount) << c.name;
        if (c.v_shown) {
            // The vertical bar stands right of the canvas and the horizontal one below it, each as
            // long as that canvas side. The vertical bar steps a line height, the horizontal one a
            // pixel.
            EXPECT_EQ(r.vertical.rect, (log_rect{c.canvas.width, 0, 15, c.canvas.height})) << c.name;
            EXPECT_EQ(r.vertical.step, 10) << c.name;
            // Auto-scroll is on: the newest row, all of it, is in view.
            EXPECT_EQ(r.vertical.value, c.v_amount) << c.name;
        }
        if (c.h_shown) {
            EXPECT_EQ(r.horizontal.rect, (log_rect{0, c.canvas.height, c.canvas.width, 15})) << c.name;
            EXPECT_EQ(r.horizontal.step, 1) << c.name;
        }
    }
}

TEST(log_display__layout, keeps_or_pulls_back_the_values_and_survives_odd_sizes)
{
    // With auto-scroll off, the given value is kept within 0..amount. 20 rows of 10 make 200, less
    // the view's 100 for an amount of 100, so 40 stays and 500 is pulled back to 100.
    log_layout__input in;
    in.width = 200;
    in.height = 100;
    in.rows = 20;
    in.line_height = 10;
    in.auto_scroll = false;
    in.vertical_value = 40;
    EXPECT_EQ(log_display__compute_layout(in).vertical.value, 40);
    in.vertical_value = 500;
    EXPECT_EQ(log_display__compute_layout(in).vertical.value, 100);

    // A view smaller than a bar, an empty view, no line height, a huge store.
    for (int size : {0, 7}) {
        // Views of 0 and 7 are smaller than a 15 bar, so the canvas is empty. 0xFFFFFFFF rows of
        // 1000 pixels overflow int, and the vertical amount stops at its maximum; no bar rect gets
        // a negative width.
        in.width = in.height = size;
        in.rows = 0xFFFFFFFFu;
        in.content_width = 0xFFFFFFFFu;
        in.line_height = 1000;
        const auto r = log_display__compute_layout(in);
        EXPECT_EQ(r.canvas, (log_rect{0, 0, 0, 0}));
        EXPECT_EQ(r.vertical.amount, std::numeric_limits<int>::max());
        EXPECT_GE(r.horizontal.rect.width, 0);
    }
    in.width = in.height = 100;
    // With a line height of 0, 50 rows show no vertical bar, and first_row gives 0 rather than
    // dividing by it.
    in.line_height = 0;
    in.rows = 50;
    in.content_width = 0;
    const auto r = log_display__compute_layout(in);
    EXPECT_FALSE(r.vertical.shown);
    EXPECT_EQ(log_display__first_row(500, 0), 0);
}

TEST(log_display__layout, wheel_and_bar_switch_auto_scroll)
{
    struct wheel_case {
        int value, amount;
        bool down;
        int new_value;
        bool auto_scroll;
    };
    // Line height 10.
    const wheel_case cases[] = {
        {100, 100, false, 90, false}, // up at the end: off, one line up
        {90, 100, true, 100, true},   // down to the end: on
        {0, 100, false, 0, false},    // up at the top stays
        {95, 100, true, 100, true},   // a step past the end is limited
        {85, 100, true, 95, true},    // within one line of the end
        {0, 0, false, 0, true},       // nothing to scroll
    };
    for (const auto& c : cases) {
        // A notch moves one line height, limited to 0..amount. Auto-scroll is on when the result
        // is within one line of the end, and also when there is nothing to scroll.
        const auto r = log_display__wheel_step(c.value, c.amount, 10, c.down);
        EXPECT_EQ(r.value, c.new_value) << c.value << " " << c.down;
        EXPECT_EQ(r.auto_scroll, c.auto_scroll) << c.value << " " << c.down;
    }
    // Within one line means past amount minus line height: 91 counts, 90 does not.
    EXPECT_TRUE(log_display__auto_scroll_at(91, 100, 10));
    EXPECT_FALSE(log_display__auto_scroll_at(90, 100, 10));
    EXPECT_FALSE(log_display__auto_scroll_at(89, 100, 10));
    // The expected rows are one less than the offset divided by the line height, never below 0: 25
    // gives 1 and 100 gives 9.
    EXPECT_EQ(log_display__first_row(0, 10), 0);
    EXPECT_EQ(log_display__first_row(25, 10), 1);
    EXPECT_EQ(log_display__first_row(100, 10), 9);
}

TEST(log_display__render, clamps_what_a_server_line_asks_for)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN size takes the fallback, and out-of-range or infinite sizes stop at the limits. A NaN
    // fallback gives the minimum.
    EXPECT_EQ(log_render__font_points(nan, 9.0), 9.0);
    EXPECT_EQ(log_render__font_points(inf, 9.0), log_render__max_points);
    EXPECT_EQ(log_render__font_points(-inf, 9.0), log_render__min_points);
    EXPECT_EQ(log_render__font_points(1e6, 9.0), log_render__max_points);
    EXPECT_EQ(log_render__font_points(0.0, 9.0), log_render__min_points);
    EXPECT_EQ(log_render__font_points(12.5, 9.0), 12.5);
    EXPECT_EQ(log_render__font_points(nan, nan), log_render__min_points);

    const QColor fallback(10, 20, 30);
    struct color_case {
        logbuf::color_value in;
        QColor out;
    };
    // Channels are clamped to 0..255, and a NaN channel takes the fallback's, so NaN red becomes
    // 10. Alpha runs over 0..1: 7 gives 255, -1 gives 0, and NaN is opaque.
    const color_case cases[] = {
        {{1, 2, 3, 1.0}, QColor(1, 2, 3)},           {{-5, 300, 1e300, 1.0}, QColor(0, 255, 255)},
        {{nan, inf, -inf, 1.0}, QColor(10, 255, 0)}, {{0, 0, 0, 7.0}, QColor(0, 0, 0, 255)},
        {{0, 0, 0, -1.0}, QColor(0, 0, 0, 0)},       {{0, 0, 0, nan}, QColor(0, 0, 0, 255)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_render__color(c.in, fallback).rgba(), c.out.rgba());
}
