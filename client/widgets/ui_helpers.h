#pragma once
// The look every client window shares: five colours, the standard background,
// text contrast, opaque scroll bars, and the placement helpers the dialogs use
// to lay out rows and centre themselves over their owner. GUI thread only.
#include <QColor>
#include <QRect>

#include <cstdint>
#include <initializer_list>

class QAbstractScrollArea;
class QPainter;
class QScrollBar;
class QWidget;

// Built once before main runs, never changed.
const QColor& color__good();            // dark green: accepting buttons
const QColor& color__bad();             // dark red: declining buttons
const QColor& color__gradient_top();    // top of the standard window background
const QColor& color__gradient_bottom(); // bottom of the standard window background
const QColor& color__panel_dark();

// The standard window background: a vertical gradient over area.
void nana__paint_background(QPainter& painter, const QRect& area);

// White text on dark backgrounds (mean of the channels below 150), else black.
QColor nana__contrast_color(const QColor& background);

// Places the widgets side by side with equal widths from x to the container's
// right edge; the widths add up to the span without gaps between neighbours.
void nana__arrange_row(QWidget& container, int32_t x, int32_t y, int32_t height,
                       std::initializer_list<QWidget*> widgets);
// A negative width or height becomes 0.
void nana__set_rect(QWidget& widget, int32_t x, int32_t y, int32_t width, int32_t height);

// Scroll bars cover every pixel of their own: when one is drawn again (a
// scroll area lays its bars out anew whenever a range changes, and stacks
// both again on top), only the bar is, not every window behind it.
void nana__opaque_scroll_bar(QScrollBar& bar);
void nana__opaque_scroll_bars(QAbstractScrollArea& area);

// A rectangle of that size centred within the window, in the window's own
// coordinates (map it to the screen before placing a top-level window there).
QRect nana__center_rect(const QWidget& window, int32_t width, int32_t height);
// The same in the coordinates of the window's own position (its parent's, or
// the screen's for a top-level window).
QRect nana__center_rect__screen(const QWidget& window, int32_t width, int32_t height);
// The top-level window holding the widget; null gives null.
QWidget* nana__root_window(QWidget* widget);

// The widget's font family at that size, normal weight, no italic, underline
// or strike-out. A size that is not finite and positive changes nothing.
void nana__set_font_size(QWidget& widget, double points);

inline int32_t max__i32(int32_t a, int32_t b)
{
    return b > a ? b : a;
}
