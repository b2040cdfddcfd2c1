#pragma once
// What of the graph's picture has to reach the screen after a pass. The
// screen is fed through the display connection, every pixel of it sent
// again: a sample changes the plot's newest columns, a few bars, the gauge's
// figure and, once a second, the time labels, so only those go. The plot
// itself moves on the screen by one sample (a copy the display makes), apart
// from the key that stands over its corner.
#include <QImage>
#include <QRect>
#include <QRegion>

#include <vector>

// The parts of `area` where the two pictures differ, each bounded tightly
// within a tile of a few dozen pixels: changes far apart never make one
// large rectangle between them. Both pictures cover the area.
QRegion cpu_graph__changed_region(const QImage& before, const QImage& after, const QRect& area);

// The rectangles of the plot that move when it scrolls: the plot without
// the key over its top-left corner (an empty key leaves the whole plot).
std::vector<QRect> cpu_graph__scroll_rects(const QRect& plot, const QRect& key);

// Moves the rectangle's pixels `by` columns to the left, as the screen does
// on a scroll; the columns uncovered on the right keep what they held.
void cpu_graph__scroll_left(QImage& image, const QRect& rect, int by);

// Copies the rectangle's pixels from one picture into the other (both 32 bits
// a pixel); what lies outside either is left out.
void cpu_graph__copy_rect(QImage& to, const QImage& from, const QRect& rect);
