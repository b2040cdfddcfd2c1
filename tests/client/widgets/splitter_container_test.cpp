/*
 * Tests the splitter container, which divides a parent into panes separated by draggable bars,
 * together with the geometry functions it uses. The geometry tests cover converting between a
 * bar's pixel position and its fraction of the parent, clamping positions into order and range,
 * pane rectangles trimmed by half a bar, and which bar a press on overlapping bars drags. The
 * container tests use `stacked`, a shown parent 400 wide with bars laid top to bottom. They send
 * synthetic mouse events straight to the bar widgets, then check positions, drag state and pane
 * geometry after drags and resizes.
 */
#include "client/widgets/splitter_container.h"
#include "client/widgets/splitter_container__geometry.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

#include <limits>
#include <stdexcept>

namespace
{

// The event is sent synchronously, so its effect is visible on return. The left button counts as
// held except on release, which makes a move act as a drag move.
void send_mouse(QWidget* target, QEvent::Type type, QPoint local)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent ev(type, QPointF(local), QPointF(target->mapToGlobal(local)), Qt::LeftButton, buttons,
                   Qt::NoModifier);
    QCoreApplication::sendEvent(target, &ev);
}

// A parent on screen (offscreen) divided top to bottom.
struct stacked {
    QWidget parent;
    splitter_container container;
    QWidget panes[3];
    stacked(int height, int bars, int thickness = 15)
    {
        parent.resize(400, height);
        parent.show();
        // Panes 0 to bars are parented and registered, so two bars get three panes. The loop stops
        // at 3 and cannot overrun the array.
        for (int i = 0; i <= bars && i < 3; ++i) {
            panes[i].setParent(&parent);
            container.set_pane(i, &panes[i]);
        }
        // Attached after the parent is shown at its height, so the bars are spread over that
        // extent: 600 with two bars gives 200 and 400.
        container.attach(parent, static_cast<uint64_t>(bars), true, thickness);
    }
    int position(int i) { return container.splitters()[static_cast<size_t>(i)]->position(); }
    QWidget* bar(int i) { return container.splitters()[static_cast<size_t>(i)]->bar(); }
    // Presses bar i at its centre and moves the pointer to parent y.
    void drag(int i, int to_y)
    {
        QWidget* b = bar(i);
        send_mouse(b, QEvent::MouseButtonPress, QPoint(5, b->height() / 2));
        // Subtracting the bar's y converts a parent y into the bar's local y.
        send_mouse(b, QEvent::MouseMove, QPoint(5, to_y - b->y()));
    }
};

} // namespace

TEST(splitter_geometry, a_fraction_gives_its_position_back)
{
    // The fraction for 55 of 600 must turn back into exactly 55.
    EXPECT_EQ(splitter__fraction_for(55, 600, 0.5), 0.09166666666666688);
    EXPECT_EQ(splitter__position_of(0.09166666666666688, 600), 55);
    // Each extent is stepped by 1 + extent/97, so about 97 positions are round-tripped per extent.
    for (uint32_t extent : {1u, 7u, 300u, 600u, 1080u, 4321u})
        for (int p = 0; p < static_cast<int>(extent); p += 1 + static_cast<int>(extent) / 97)
            EXPECT_EQ(splitter__position_of(splitter__fraction_for(p, extent, 0), extent), p)
                << p << "/" << extent;
    // No extent: the fraction is kept; positions past the extent end the walk.
    EXPECT_EQ(splitter__fraction_for(10, 0, 0.25), 0.25);
    (void)splitter__fraction_for(3 * 600, 600, 0);
    (void)splitter__fraction_for(-55, 600, 0);
    // NaN gives 0, and a huge fraction saturates at the largest int instead of overflowing.
    EXPECT_EQ(splitter__position_of(std::numeric_limits<double>::quiet_NaN(), 600), 0);
    EXPECT_EQ(splitter__position_of(1e300, 600), std::numeric_limits<int>::max());
}

TEST(splitter_geometry, clamping_keeps_bars_in_order_and_inside)
{
    struct clamp_case {
        std::vector<int> in;
        uint32_t extent;
        std::vector<std::optional<int>> out;
    };
    // In each case, nullopt in out means the bar stays where it is, and a value means it is moved
    // there. For example, 360 then 120 moves the second bar onto 360, and 600 is pulled back to
    // 599, the last pixel.
    const clamp_case cases[] = {
        {{120, 360}, 600, {std::nullopt, std::nullopt}},
        {{360, 120}, 600, {std::nullopt, 360}}, // out of order: onto the first
        {{600, 700}, 600, {599, 599}},          // past the end
        {{-10, 50}, 600, {0, std::nullopt}},    // negative
        {{5, 5}, 0, {0, 0}},                    // no extent
        {{0, 0}, 0, {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitter__clamp(c.in, c.extent), c.out);
}

TEST(splitter_geometry, panes_lose_half_a_bar_on_each_side_that_has_one)
{
    const QSize parent(400, 600);
    // With no bars the result is one zero-size rectangle, not the parent's size.
    EXPECT_EQ(splitter__pane_rectangles({}, true, parent), (std::vector<QRect>{QRect(0, 0, 0, 0)}));

    // A 15-pixel bar takes 7 from each side. The bar at 300 ends the top pane at 293 and starts
    // the bottom pane at 307, so each pane is 293 high.
    auto one = splitter__trim_panes(splitter__pane_rectangles({300}, true, parent), true, 15);
    EXPECT_EQ(one, (std::vector<QRect>{QRect(0, 0, 400, 293), QRect(0, 307, 400, 293)}));

    // The middle pane loses 7 at both ends: 207 to 393, which is 186 high.
    auto two = splitter__trim_panes(splitter__pane_rectangles({200, 400}, true, parent), true, 15);
    EXPECT_EQ(two,
              (std::vector<QRect>{QRect(0, 0, 400, 193), QRect(0, 207, 400, 186), QRect(0, 407, 400, 193)}));

    // Side by side, with two bars on top of each other: no length below 0.
    auto touching = splitter__trim_panes(splitter__pane_rectangles({100, 100}, false, parent), false, 15);
    // Both bars at 100 would leave the middle pane spanning 107 to 93; its width is held at 0
    // instead.
    EXPECT_EQ(touching[1], QRect(107, 0, 0, 600));

    const auto rects = splitter__pane_rectangles({200, 400}, true, parent);
    // The span of pane 1 joins panes 1 and 2 untrimmed: y 200, height 400. Pane 2 has no pane
    // after it, so its span is empty.
    EXPECT_EQ(splitter__span(rects, 1, true), QRect(0, 200, 400, 400));
    EXPECT_EQ(splitter__span(rects, 2, true), QRect());
}

TEST(splitter_geometry, a_press_on_overlapping_bars_drags_the_last_one_pressed_apart)
{
    // Bars 100 and 300 lie more than 15 apart, so pressing bar 1 drags it and records it as the
    // last pressed.
    EXPECT_EQ(splitter__press({100, 300}, 1, 15, std::nullopt).drag, 1u);
    EXPECT_EQ(splitter__press({100, 300}, 1, 15, std::nullopt).last_pressed, 1u);
    // Bars 300 and 303 overlap, so pressing bar 0 drags the recorded bar 1 instead.
    const auto r = splitter__press({300, 303}, 0, 15, 1);
    EXPECT_EQ(r.drag, 1u);
    EXPECT_EQ(r.last_pressed, 1u);
    EXPECT_EQ(splitter__press({300, 303}, 1, 15, std::nullopt).drag, 1u);
    // A press on overlapping bars records nothing; with no earlier press there is no last pressed
    // bar.
    EXPECT_EQ(splitter__press({300, 303}, 1, 15, std::nullopt).last_pressed, std::nullopt);
}

TEST(splitter_container, bars_keep_their_proportions_when_the_parent_shrinks)
{
    stacked s(600, 2);
    EXPECT_TRUE(s.container.is_vertical());
    EXPECT_FALSE(s.container.is_horizontal());
    EXPECT_EQ(s.container.thickness(), 15);
    EXPECT_EQ(s.position(0), 200);
    EXPECT_EQ(s.position(1), 400);
    // Bar 0 is centred on 200: it starts at 200 − 7 = 193 and is 15 thick.
    EXPECT_EQ(s.bar(0)->geometry(), QRect(0, 193, 400, 15));
    EXPECT_EQ(s.panes[1].geometry(), QRect(0, 207, 400, 186));

    // The fractions are kept, so halving the height halves both positions. Pane 2 then runs from
    // 207 to 300.
    s.parent.resize(400, 300);
    EXPECT_EQ(s.position(0), 100);
    EXPECT_EQ(s.position(1), 200);
    EXPECT_EQ(s.panes[2].geometry(), QRect(0, 207, 400, 93));
}

TEST(splitter_container, set_positions_clamps_and_refuses_what_cannot_be_placed)
{
    stacked s(600, 2);
    // 0.6 gives 360 and 0.2 gives 120; being out of order, the second bar is moved onto the first.
    s.container.set_positions({0.6, 0.2});
    EXPECT_EQ(s.position(0), 360);
    EXPECT_EQ(s.position(1), 360);

    s.container.set_positions({-0.5, 1.5});
    EXPECT_EQ(s.position(0), 0);
    EXPECT_EQ(s.position(1), 599);

    s.container.set_positions({0.25, 0.5});
    // A wrong count, a NaN or an infinity throws and leaves the positions at 150 and 300.
    for (const std::vector<double>& bad :
         {std::vector<double>{0.5}, std::vector<double>{0.1, 0.2, 0.3},
          std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 0.5},
          std::vector<double>{0.1, std::numeric_limits<double>::infinity()}}) {
        EXPECT_THROW(s.container.set_positions(bad), std::runtime_error);
        EXPECT_EQ(s.position(0), 150);
        EXPECT_EQ(s.position(1), 300);
    }
    try {
        s.container.set_positions({0.5});
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "splitter_container__Impl:: number of positions does not match number of splitters");
    }
}

TEST(splitter_container, drags_stop_at_a_neighbour_and_end_outside_the_parent)
{
    stacked s(600, 2);
    // Bar 0 stops at 400, bar 1's position, and stays in the dragging state until it is released.
    s.drag(0, 500);
    EXPECT_EQ(s.position(0), 400); // the neighbour's position, no further
    EXPECT_TRUE(s.container.splitters()[0]->dragging);
    send_mouse(s.bar(0), QEvent::MouseButtonRelease, QPoint(5, 5));
    EXPECT_FALSE(s.container.splitters()[0]->dragging);

    s.container.set_positions({0.25, 0.5});
    s.drag(1, 420);
    EXPECT_EQ(s.position(1), 420);
    // Out of the parent: the drag ends where the bar last was.
    send_mouse(s.bar(1), QEvent::MouseMove, QPoint(5, 700 - s.bar(1)->y()));
    EXPECT_FALSE(s.container.splitters()[1]->dragging);
    EXPECT_EQ(s.position(1), 420);
    // Once the drag has ended, further moves leave the bar where it is.
    send_mouse(s.bar(1), QEvent::MouseMove, QPoint(5, 100 - s.bar(1)->y()));
    EXPECT_EQ(s.position(1), 420);
}

TEST(splitter_container, overlapping_bars_are_pulled_apart_by_the_last_pressed)
{
    stacked s(600, 2);
    s.drag(1, 300); // bar 1 pressed while apart
    send_mouse(s.bar(1), QEvent::MouseButtonRelease, QPoint(5, 5));
    s.drag(0, 300); // bar 0 pressed while apart, pushed onto bar 1
    send_mouse(s.bar(0), QEvent::MouseButtonRelease, QPoint(5, 5));
    ASSERT_EQ(s.position(0), 300);
    ASSERT_EQ(s.position(1), 300);
    // Pressing bar 1 now drags bar 0, the last one pressed apart.
    s.drag(1, 100);
    // Bar 1 received the press, but bar 0 is the one dragging, and a release on bar 1 ends that
    // drag.
    EXPECT_TRUE(s.container.splitters()[0]->dragging);
    EXPECT_EQ(s.position(0), 100);
    EXPECT_EQ(s.position(1), 300);
    send_mouse(s.bar(1), QEvent::MouseButtonRelease, QPoint(5, 5));
    EXPECT_FALSE(s.container.splitters()[0]->dragging);
}

TEST(splitter_container, a_parent_without_extent_and_a_container_without_bars_stay_usable)
{
    // With a zero height both bars sit at 0. Fractions set meanwhile take effect on resize: 0.2
    // and 0.6 of 500 give 100 and 300.
    stacked s(0, 2);
    EXPECT_EQ(s.position(0), 0);
    s.container.set_positions({0.2, 0.6});
    s.container.update();
    s.parent.resize(400, 500);
    EXPECT_EQ(s.position(0), 100);
    EXPECT_EQ(s.position(1), 300);

    // A container that was never attached still answers: it sets its pane to a zero rectangle,
    // returns a zero rectangle for an unknown index, reports no bars and thickness 0, throws for
    // one position and accepts none.
    splitter_container empty;
    QWidget pane;
    empty.set_pane(0, &pane);
    pane.setGeometry(10, 10, 50, 50);
    empty.update();
    EXPECT_EQ(pane.geometry(), QRect(0, 0, 0, 0));
    EXPECT_EQ(empty.pane_rectangles(), (std::vector<QRect>{QRect(0, 0, 0, 0)}));
    EXPECT_EQ(empty.pane_rectangle(5), QRect(0, 0, 0, 0));
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(empty.thickness(), 0);
    EXPECT_FALSE(empty.is_vertical());
    EXPECT_THROW(empty.set_positions({0.5}), std::runtime_error);
    empty.set_positions({});
    // An empty function makes for_each throw bad_function_call.
    EXPECT_THROW(s.container.for_each(nullptr), std::bad_function_call);
}
