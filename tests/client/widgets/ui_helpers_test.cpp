/*
 * Checks the widget layout and painting helpers against fixed tables: sharing a row between
 * widgets, keeping sizes at zero or above, centring a rectangle, choosing black or white text for
 * a background, the shared colours and gradient, finding a widget's top-level window, and forcing
 * a font size. Each table case builds fresh QWidgets, so no geometry carries over from one case to
 * the next.
 */
#include "client/widgets/ui_helpers.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <limits>

namespace
{

// One row layout: the container width, the left x where the row starts, how many of the three
// child widgets take part, and their expected geometries.
struct row_case {
    int container_width;
    int x;
    int count;
    std::vector<QRect> expected;
};

TEST(ui_helpers, arrange_row_shares_the_span_without_gaps)
{
    // The span is container width minus x, shared evenly, with the remainder going to the last
    // widget: width 200 at x 100 gives a span of 100, so 33, 33 and 100 − 66 = 34. A negative span
    // clamps widths to 0, but the lefts still move by span/count: (100 − 130)/3 = −10 gives 130,
    // 120 and 110.
    const row_case cases[] = {
        {200, 100, 3, {QRect(100, 5, 33, 25), QRect(133, 5, 33, 25), QRect(166, 5, 34, 25)}},
        {400, 100, 1, {QRect(100, 5, 300, 25)}},
        // x at the right edge: every widget has no width at x.
        {100, 100, 2, {QRect(100, 5, 0, 25), QRect(100, 5, 0, 25)}},
        // x beyond the edge: lefts run leftwards, widths stay 0.
        {100, 130, 3, {QRect(130, 5, 0, 25), QRect(120, 5, 0, 25), QRect(110, 5, 0, 25)}},
        {10, 0, 3, {QRect(0, 5, 3, 25), QRect(3, 5, 3, 25), QRect(6, 5, 4, 25)}},
    };
    for (const row_case& c : cases) {
        QWidget container;
        container.resize(c.container_width, 50);
        QWidget a(&container), b(&container), d(&container);
        QWidget* all[] = {&a, &b, &d};
        // The initializer list decides how many widgets are placed, so each count needs its own
        // call.
        if (c.count == 1)
            nana__arrange_row(container, c.x, 5, 25, {&a});
        else if (c.count == 2)
            nana__arrange_row(container, c.x, 5, 25, {&a, &b});
        else
            nana__arrange_row(container, c.x, 5, 25, {&a, &b, &d});
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(all[i]->geometry(), c.expected[size_t(i)])
                << "width " << c.container_width << " x " << c.x << " widget " << i;
    }
}

TEST(ui_helpers, arrange_row_and_set_rect_never_give_negative_sizes)
{
    QWidget container;
    container.resize(300, 50);
    QWidget a(&container);
    // A negative height is stored as 0, while the width still fills the 300-wide container from x
    // 0.
    nana__arrange_row(container, 0, 0, -7, {&a});
    EXPECT_EQ(a.geometry(), QRect(0, 0, 300, 0));
    // An empty list must be accepted; no geometry is checked after it.
    nana__arrange_row(container, 0, 0, 10, {}); // nothing to place
    nana__set_rect(a, 3, 4, -5, 20);
    EXPECT_EQ(a.geometry(), QRect(3, 4, 0, 20));
}

TEST(ui_helpers, center_rect_table)
{
    // The origin uses the raw request and only the size is clamped at 0. For example, (1000 −
    // (−1))/2 = 500 with width 0, and (0 − (−3))/2 = 1 with height 0. A request of 301x201 still
    // lands at (350, 200) because 699/2 and 399/2 round down. A request larger than the window
    // gives a negative origin.
    struct {
        int w, h, req_w, req_h;
        QRect expected;
    } const cases[] = {
        {1000, 600, 300, 200, QRect(350, 200, 300, 200)},
        {1000, 600, -1, 200, QRect(500, 200, 0, 200)},
        {1000, 600, 301, 201, QRect(350, 200, 301, 201)},
        {100, 100, 300, 300, QRect(-100, -100, 300, 300)},
        {0, 0, 10, -3, QRect(-5, 1, 10, 0)},
    };
    for (const auto& c : cases) {
        QWidget window;
        window.resize(c.w, c.h);
        EXPECT_EQ(nana__center_rect(window, c.req_w, c.req_h), c.expected) << c.w << "x" << c.h;
    }
    QWidget window;
    window.setGeometry(40, 60, 1000, 600);
    // The screen variant adds the window's own position, so the same centring lands at (40 + 350,
    // 60 + 200).
    EXPECT_EQ(nana__center_rect__screen(window, 300, 200).size(), QSize(300, 200));
    EXPECT_EQ(nana__center_rect__screen(window, 300, 200).topLeft(), window.pos() + QPoint(350, 200));
}

TEST(ui_helpers, contrast_rule_switches_at_a_mean_of_150)
{
    // Text is black when the integer mean of red, green and blue is at least 150 and white below
    // that: 149, 150, 151 averages 150, while 148, 150, 151 gives 449/3 = 149.
    struct {
        QColor background;
        QColor text;
    } const cases[] = {
        {QColor(149, 149, 149), Qt::white}, {QColor(150, 150, 150), Qt::black},
        {QColor(149, 150, 151), Qt::black}, {QColor(148, 150, 151), Qt::white},
        {QColor(255, 255, 255), Qt::black}, {QColor(0, 0, 0), Qt::white},
        {color__good(), Qt::white},         {color__bad(), Qt::white},
        {color__gradient_top(), Qt::black},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nana__contrast_color(c.background).rgba(), QColor(c.text).rgba())
            << c.background.name().toStdString();
}

TEST(ui_helpers, shared_colours_and_background)
{
    // Exact ARGB values pin the shared palette, so any colour change shows up here.
    EXPECT_EQ(color__good().rgba(), 0xFF006400u);
    EXPECT_EQ(color__bad().rgba(), 0xFF8B0000u);
    EXPECT_EQ(color__gradient_top().rgba(), 0xFFFAFAD2u);
    EXPECT_EQ(color__gradient_bottom().rgba(), 0xFFB0C4DEu);
    EXPECT_EQ(color__panel_dark().rgba(), QColor(25, 51, 77).rgba());

    // With 101 rows the last row is 100, so the two ends of the gradient are sampled at y 0 and y
    // 100.
    QImage image(10, 101, QImage::Format_RGB32);
    QPainter painter(&image);
    nana__paint_background(painter, image.rect());
    painter.end();
    EXPECT_EQ(QColor(image.pixel(5, 0)).rgb(), color__gradient_top().rgb());
    EXPECT_EQ(QColor(image.pixel(5, 100)).rgb(), color__gradient_bottom().rgb());
}

TEST(ui_helpers, root_window_font_size_and_max)
{
    // A null widget gives null back rather than failing.
    EXPECT_EQ(nana__root_window(nullptr), nullptr);
    QWidget top;
    QWidget child(&top);
    QWidget grandchild(&child);
    EXPECT_EQ(nana__root_window(&top), &top);
    EXPECT_EQ(nana__root_window(&grandchild), &top);
    // An owned top-level window is its own root: the owner does not count.
    QWidget owned(&top, Qt::Window);
    EXPECT_EQ(nana__root_window(&owned), &owned);

    QFont bold = child.font();
    bold.setBold(true);
    bold.setItalic(true);
    child.setFont(bold);
    // Setting the size also clears the bold and italic set just before, so the helper replaces the
    // font's style as well as its size.
    nana__set_font_size(child, 17.5);
    EXPECT_DOUBLE_EQ(child.font().pointSizeF(), 17.5);
    EXPECT_EQ(child.font().weight(), QFont::Normal);
    EXPECT_FALSE(child.font().italic());
    // NaN, infinity, zero and negative sizes are all ignored and leave 17.5 in place.
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.0, -3.0})
        nana__set_font_size(child, bad);
    EXPECT_DOUBLE_EQ(child.font().pointSizeF(), 17.5);

    // Two negative inputs must give the larger one, -3.
    EXPECT_EQ(max__i32(-3, -7), -3);
    EXPECT_EQ(max__i32(4, 9), 9);
}

} // namespace
