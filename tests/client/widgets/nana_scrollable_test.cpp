/*
 * Checks a scroll panel in two layers. First come the pure functions: the layout, which turns
 * panel size, content size, forced bars and offset into bar rectangles, view size, inner rectangle
 * and scroll amount, and the scroll clamp. Then comes the widget itself, whose bars, wheel
 * handling, content resizes and layout callback are driven through impl() and checked against the
 * same numbers. The bar is 15 pixels, so a 400-pixel panel leaves a 385-pixel view beside a bar.
 */
#include "client/widgets/nana_scrollable.h"
#include "client/widgets/nana_scrollable__geometry.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

#include <functional>

TEST(nana_scrollable__geometry, lays_out_the_worked_examples)
{
    // Each row feeds one layout and lists its outcome. The inner rectangle sits at minus the
    // offset and is taller by it, so offset 40 on 500 rows gives (0, -40, 300, 540).
    struct layout_case {
        const char* name;
        uint32_t cw, ch;
        bool force_h, force_v;
        int v_value;
        bool h_shown, v_shown;
        QRect h_rect, v_rect;
        int view_w, view_h;
        QRect inner;
        // Scroll amount is content minus view: 500 - 400 = 100, or 500 - 385 = 115 once the
        // horizontal bar takes 15 pixels. The largest offset is one less than the amount.
        int v_amount;
    };
    // A 400 x 400 panel.
    const layout_case cases[] = {
        {"vertical only", 300, 500, false, false, 0, false, true, QRect(), QRect(385, 0, 15, 400), 385, 400,
         QRect(0, 0, 300, 500), 100},
        {"the vertical bar makes it too wide", 390, 500, false, false, 0, true, true, QRect(0, 385, 385, 15),
         QRect(385, 0, 15, 385), 385, 385, QRect(0, 0, 390, 500), 115},
        {"no bar", 300, 300, false, false, 0, false, false, QRect(), QRect(), 400, 400, QRect(0, 0, 300, 300),
         0},
        {"scrolled down 40", 300, 500, false, false, 40, false, true, QRect(), QRect(385, 0, 15, 400), 385,
         400, QRect(0, -40, 300, 540), 100},
        {"offset past a shrunk content", 300, 450, false, false, 90, false, true, QRect(),
         QRect(385, 0, 15, 400), 385, 400, QRect(0, -49, 300, 499), 50},
        {"forced, nothing to scroll", 100, 100, true, true, 0, true, true, QRect(0, 385, 385, 15),
         QRect(385, 0, 15, 385), 385, 385, QRect(0, 0, 100, 100), 0},
    };
    for (const auto& c : cases) {
        nana_scrollable__input in;
        in.width = 400;
        in.height = 400;
        in.content_width = c.cw;
        in.content_height = c.ch;
        in.force_horizontal = c.force_h;
        in.force_vertical = c.force_v;
        in.vertical_value = c.v_value;
        // In the shrunk row the offset 90 exceeds the new amount 50 and is pulled to 49, giving
        // (0, -49, 300, 499). In the forced row both bars show though the amount is 0.
        const auto r = nana_scrollable__layout(in);
        EXPECT_EQ(r.horizontal.shown, c.h_shown) << c.name;
        EXPECT_EQ(r.vertical.shown, c.v_shown) << c.name;
        // A hidden bar's rectangle is not checked, only a shown one's.
        if (c.h_shown) {
            EXPECT_EQ(r.horizontal.rect, c.h_rect) << c.name;
        }
        if (c.v_shown) {
            EXPECT_EQ(r.vertical.rect, c.v_rect) << c.name;
        }
        EXPECT_EQ(r.view_width, c.view_w) << c.name;
        EXPECT_EQ(r.view_height, c.view_h) << c.name;
        EXPECT_EQ(r.inner, c.inner) << c.name;
        EXPECT_EQ(r.vertical.amount, c.v_amount) << c.name;
    }

    struct scroll_case {
        int value, amount, delta, expected;
    };
    // Value plus delta is held between 0 and amount - 1: 50 + 10 gives 60, and 0 + 1000 gives 99.
    // Amount 0 pins the value at 0, and INT32_MIN or INT32_MAX deltas must not overflow the sum.
    const scroll_case scrolls[] = {
        {0, 100, 1000, 99}, {10, 100, -50, 0},      {50, 100, 10, 60},
        {5, 0, 10, 0},      {0, 100, INT32_MIN, 0}, {99, 100, INT32_MAX, 99},
    };
    for (const auto& s : scrolls)
        EXPECT_EQ(nana_scrollable__scroll_by(s.value, s.amount, s.delta), s.expected)
            << s.value << " " << s.delta;
}

TEST(nana_scrollable__geometry, a_panel_smaller_than_a_bar_has_no_view_and_no_wrap)
{
    // At or below the 15-pixel bar size the view is 0 by 0, so the whole 100 of content is the
    // amount, and no bar gets a negative width or x.
    for (int size : {0, 1, 14, 15}) {
        nana_scrollable__input in;
        in.width = size;
        in.height = size;
        in.content_width = 100;
        in.content_height = 100;
        const auto r = nana_scrollable__layout(in);
        EXPECT_EQ(r.view_width, 0) << size;
        EXPECT_EQ(r.view_height, 0) << size;
        EXPECT_EQ(r.vertical.amount, 100) << size;
        EXPECT_GE(r.horizontal.rect.width(), 0) << size;
        EXPECT_EQ(r.vertical.rect.x(), 0) << size;
    }
}

TEST(nana_scrollable, scrolls_by_bar_wheel_and_call)
{
    QWidget parent;
    parent.resize(500, 500);
    nana_scrollable panel(&parent, QRect(0, 0, 400, 400));
    auto* label = new QLabel("row", &panel.panel__inner());
    label->setGeometry(0, 450, 100, 20);
    parent.show();
    // Content of 300 x 500 in a 400 x 400 panel needs only the vertical bar, whose maximum is 99
    // for an amount of 100.
    panel.set_content_size(QSize(300, 500));
    auto& impl = panel.impl();
    EXPECT_TRUE(impl.scrollbar__vertical->isVisible());
    EXPECT_FALSE(impl.scrollbar__horizontal->isVisible());
    EXPECT_EQ(impl.scrollbar__vertical->geometry(), QRect(385, 0, 15, 400));
    EXPECT_EQ(impl.scrollbar__vertical->maximum(), 99);
    EXPECT_EQ(panel.scrollbar_size(), 15u);

    // scroll_by clamps like the layout: 1000 stops at 99 and the inner widget grows to 599 high at
    // y = -99. Then -89 leaves 10.
    panel.scroll_by(1000);
    EXPECT_EQ(impl.scrollbar__vertical->value(), 99);
    EXPECT_EQ(impl.inner->geometry(), QRect(0, -99, 300, 599));
    panel.scroll_by(-89);
    EXPECT_EQ(impl.inner->geometry(), QRect(0, -10, 300, 510));

    // The user moving the bar moves the content.
    impl.scrollbar__vertical->setValue(40);
    EXPECT_EQ(impl.inner->geometry(), QRect(0, -40, 300, 540));

    // A wheel turn over the panel (a turn a child leaves unhandled arrives
    // there too) scrolls the page by the step.
    panel.set_scroll_step(20);
    // One notch down (angle delta -120) moves the offset by the step, 40 + 20 = 60, and the bar's
    // single step follows the step.
    QWheelEvent down(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&panel.panel__outer(), &down);
    EXPECT_EQ(impl.scrollbar__vertical->value(), 60);
    EXPECT_EQ(impl.scrollbar__vertical->singleStep(), 20);

    // A step of 0 stops wheel scrolling, while the bar's single step falls back to 1.
    panel.set_scroll_step(0);
    QCoreApplication::sendEvent(&panel.panel__outer(), &down);
    EXPECT_EQ(impl.scrollbar__vertical->value(), 60);
    EXPECT_EQ(impl.scrollbar__vertical->singleStep(), 1);

    // Shrinking the content pulls the offset back.
    panel.set_content_size(QSize(300, 450));
    // The amount shrinks to 450 - 400 = 50, so the offset 60 drops to 49.
    EXPECT_EQ(impl.scrollbar__vertical->value(), 49);
    EXPECT_EQ(impl.inner->geometry(), QRect(0, -49, 300, 499));

    panel.set_content_size(QSize(100, 100));
    EXPECT_FALSE(impl.scrollbar__vertical->isVisible());
    // Forcing shows both bars even with nothing to scroll, and the maximum is then 0.
    panel.force_scrollbars();
    EXPECT_TRUE(impl.scrollbar__vertical->isVisible());
    EXPECT_TRUE(impl.scrollbar__horizontal->isVisible());
    EXPECT_EQ(impl.scrollbar__vertical->maximum(), 0);

    // A panel squeezed under a bar's size and back.
    panel.panel__outer().resize(10, 10);
    // A 10 x 10 panel is smaller than a bar, so the view is empty. At 400 x 400 with both forced
    // bars it is back to 385 x 385.
    EXPECT_EQ(impl.viewport->size(), QSize(0, 0));
    panel.panel__outer().resize(400, 400);
    EXPECT_EQ(impl.viewport->size(), QSize(385, 385));
}

TEST(nana_scrollable, a_layout_callback_places_the_content_itself)
{
    QWidget parent;
    nana_scrollable panel(&parent, QRect(0, 0, 200, 100));
    int calls = 0;
    int last_v = -1;
    unsigned last_w = 0;
    // With a callback set, each layout passes the offset and view size to it instead of moving the
    // inner widget, which stays at the view's 185 x 100.
    panel.impl().set_layout_callback([&](int, int v, unsigned w, unsigned) {
        ++calls;
        last_v = v;
        last_w = w;
    });
    panel.set_content_size(QSize(100, 300));
    panel.scroll_by(30);
    // There is at least one call for the content size and one for the scroll. The width 185 is 200
    // minus the bar.
    EXPECT_GE(calls, 2);
    EXPECT_EQ(last_v, 30);
    EXPECT_EQ(last_w, 185u);
    EXPECT_EQ(panel.impl().inner->geometry(), QRect(0, 0, 185, 100));

    panel.impl().set_layout_callback(nullptr);
    // A null callback is still invoked, so the empty std::function throws bad_function_call.
    EXPECT_THROW(panel.set_content_size(QSize(10, 10)), std::bad_function_call);
}
