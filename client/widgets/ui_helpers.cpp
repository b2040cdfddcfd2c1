/*
 * Holds the shared colours as namespace-scope constants and sets widget geometry through rect_of,
 * which turns a negative width or height into 0. The placement helpers work in integer pixels on
 * each widget's current size, while the painting and scroll-bar helpers only set a brush or a
 * widget attribute.
 */
#include "client/widgets/ui_helpers.h"

#include <QAbstractScrollArea>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QWidget>

#include <cmath>
#include <vector>

namespace
{
// Static storage so that references handed out stay valid for the whole run.
const QColor good_color(0x00, 0x64, 0x00);
const QColor bad_color(0x8B, 0x00, 0x00);
const QColor gradient_top_color(0xFA, 0xFA, 0xD2);
const QColor gradient_bottom_color(0xB0, 0xC4, 0xDE);
const QColor panel_dark_color(25, 51, 77);

QRect rect_of(int32_t x, int32_t y, int32_t width, int32_t height)
{
    // Only the size is clamped; x and y may be negative.
    return QRect(x, y, width < 0 ? 0 : width, height < 0 ? 0 : height);
}
} // namespace

const QColor& color__good()
{
    return good_color;
}
const QColor& color__bad()
{
    return bad_color;
}
const QColor& color__gradient_top()
{
    return gradient_top_color;
}
const QColor& color__gradient_bottom()
{
    return gradient_bottom_color;
}
const QColor& color__panel_dark()
{
    return panel_dark_color;
}

void nana__paint_background(QPainter& painter, const QRect& area)
{
    QLinearGradient gradient(area.topLeft(), area.bottomLeft());
    gradient.setColorAt(0.0, color__gradient_top());
    gradient.setColorAt(1.0, color__gradient_bottom());
    painter.fillRect(area, gradient);
}

QColor nana__contrast_color(const QColor& background)
{
    // Integer mean of the three channels: the dark panel colour (25, 51, 77) gives 51, below 150,
    // so white.
    int mean = (background.red() + background.green() + background.blue()) / 3;
    if (mean > 255)
        mean = 255;
    return mean < 150 ? QColor(255, 255, 255) : QColor(0, 0, 0);
}

void nana__arrange_row(QWidget& container, int32_t x, int32_t y, int32_t height,
                       std::initializer_list<QWidget*> widgets)
{
    // Null entries are dropped before counting, so they take no share of the row.
    std::vector<QWidget*> list;
    for (QWidget* w : widgets)
        if (w)
            list.push_back(w);
    if (list.empty())
        return;
    // The span from x to the right edge is divided in doubles. Container width 110, x 10, three
    // widgets: step 33.33, edges 0, 33, 66, 100, so widths 33, 33 and 34 placed at x 10, 43 and
    // 76. A container narrower than x gives negative widths, which rect_of turns into 0.
    const double step = (double(container.width()) - double(x)) / double(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        // Each edge is cut from the same running sum, so neighbours always meet.
        const int64_t left = int64_t(std::trunc(double(i) * step));
        const int64_t right = int64_t(std::trunc(double(i + 1) * step));
        list[i]->setGeometry(rect_of(int32_t(x + left), y, int32_t(right - left), height));
    }
}

void nana__set_rect(QWidget& widget, int32_t x, int32_t y, int32_t width, int32_t height)
{
    widget.setGeometry(rect_of(x, y, width, height));
}

void nana__opaque_scroll_bar(QScrollBar& bar)
{
    bar.setAttribute(Qt::WA_OpaquePaintEvent);
}

void nana__opaque_scroll_bars(QAbstractScrollArea& area)
{
    // Both bars of the area are handled, whether or not they are shown.
    for (QScrollBar* bar : {area.horizontalScrollBar(), area.verticalScrollBar()}) {
        nana__opaque_scroll_bar(*bar);
        // The area keeps each bar in a holder of its own, which the bar fills.
        if (QWidget* holder = bar->parentWidget(); holder && holder != &area)
            holder->setAttribute(Qt::WA_OpaquePaintEvent);
    }
}

QRect nana__center_rect(const QWidget& window, int32_t width, int32_t height)
{
    // Each half is truncated separately: a window 101 wide and width 50 give 50 - 25 = 25.
    const int32_t x = window.width() / 2 - width / 2;
    const int32_t y = window.height() / 2 - height / 2;
    return rect_of(x, y, width, height);
}

QRect nana__center_rect__screen(const QWidget& window, int32_t width, int32_t height)
{
    // Shifts the centred rectangle by the window's position in its parent, or on the screen for a
    // top-level window.
    return nana__center_rect(window, width, height).translated(window.pos());
}

QWidget* nana__root_window(QWidget* widget)
{
    return widget ? widget->window() : nullptr;
}

void nana__set_font_size(QWidget& widget, double points)
{
    if (!std::isfinite(points) || points <= 0.0)
        return;
    // Built from the family alone, so every other attribute of the old font is dropped, not only
    // the four reset below.
    QFont font(widget.font().family());
    font.setPointSizeF(points);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    widget.setFont(font);
}
