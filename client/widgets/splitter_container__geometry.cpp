/*
 * Converts between bar fractions and pixel positions, keeps bars in order within the extent, and
 * cuts the parent into pane rectangles. splitter__position_of and splitter__fraction_for are
 * inverses over one extent, so a position set by hand can be stored as a fraction and found again
 * later. splitter__trim_panes and splitter__span take rectangles in the form
 * splitter__pane_rectangles returns, one per pane in order. Nothing here holds state.
 */
#include "client/widgets/splitter_container__geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

int splitter__position_of(double fraction, uint32_t extent)
{
    const double p = static_cast<double>(extent) * fraction;
    // A NaN fraction, or an infinite one times extent 0, gives NaN and maps to 0; an infinite
    // product is clamped to the int limits before the cast, so the cast never overflows.
    if (std::isnan(p))
        return 0;
    return static_cast<int>(std::clamp(std::trunc(p), static_cast<double>(std::numeric_limits<int>::min()),
                                       static_cast<double>(std::numeric_limits<int>::max())));
}

double splitter__fraction_for(int position, uint32_t extent, double keep)
{
    if (extent == 0)
        return keep;
    double fraction = static_cast<double>(position) / static_cast<double>(extent);
    // The quotient is within a rounding of the position; a few steps up give
    // it back exactly. Past 1.0 a step of epsilon no longer moves the value,
    // so the next representable value is taken instead, and the walk is bounded.
    for (int i = 0; i < 64 && splitter__position_of(fraction, extent) != position; ++i) {
        const double next = fraction + splitter__epsilon;
        fraction =
            next != fraction ? next : std::nextafter(fraction, std::numeric_limits<double>::infinity());
    }
    return fraction;
}

QRect splitter__bar_rect(int position, bool vertical, uint32_t thickness, const QSize& parent)
{
    // Thickness is capped at half of the int maximum so the int stays valid; the strip is centred
    // on the position, e.g. thickness 5 gives h 2 and a strip from position - 2 that is 5 pixels
    // thick.
    const int t = static_cast<int>(std::min<uint32_t>(thickness, std::numeric_limits<int>::max() / 2));
    const int h = t / 2;
    if (vertical)
        return QRect(0, position - h, std::max(parent.width(), 0), t);
    return QRect(position - h, 0, t, std::max(parent.height(), 0));
}

std::vector<std::optional<int>> splitter__clamp(const std::vector<int>& positions, uint32_t extent)
{
    // Computed in 64 bits, so extent 0 gives upper 0 rather than -1.
    const int upper = static_cast<int>(std::max<int64_t>(static_cast<int64_t>(extent) - 1, 0));
    int limit = 0;
    std::vector<std::optional<int>> out(positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
        int p = positions[i];
        // limit is the furthest position so far, and a bar behind it is pulled up to it. Extent
        // 100 with positions {50, 30, 120}: upper is 99; the first bar stays (none), the second
        // becomes 50, the third 99, giving {none, 50, 99}.
        if (p < limit) {
            p = limit;
            out[i] = p;
        } else {
            limit = p;
        }
        if (p > upper) {
            out[i] = upper;
            limit = upper;
        }
    }
    return out;
}

std::vector<QRect> splitter__pane_rectangles(const std::vector<int>& positions, bool vertical,
                                             const QSize& parent)
{
    // With no bars the result is a single empty rectangle, not the whole parent.
    if (positions.empty())
        return {QRect(0, 0, 0, 0)};
    const int extent = vertical ? parent.height() : parent.width();
    const int across = std::max(vertical ? parent.width() : parent.height(), 0);
    std::vector<QRect> out;
    int start = 0;
    // One more pass than there are bars, since the last pane runs to the extent. Vertical, parent
    // 200 x 100, positions {40}: (0, 0, 200, 40) and (0, 40, 200, 60). A bar past the end gives a
    // length of 0, never a negative one.
    for (size_t i = 0; i <= positions.size(); ++i) {
        const int end = i < positions.size() ? positions[i] : extent;
        const int length = static_cast<int>(std::max<int64_t>(static_cast<int64_t>(end) - start, 0));
        out.push_back(vertical ? QRect(0, start, across, length) : QRect(start, 0, length, across));
        start = end;
    }
    return out;
}

std::vector<QRect> splitter__trim_panes(std::vector<QRect> panes, bool vertical, uint32_t thickness)
{
    const int h = static_cast<int>(std::min<uint32_t>(thickness, std::numeric_limits<int>::max() / 2) / 2);
    auto cut = [&](QRect& r, int from_start, int from_end) {
        if (vertical) {
            r.setRect(r.x(), r.y() + from_start, r.width(), std::max(r.height() - from_start - from_end, 0));
        } else {
            r.setRect(r.x() + from_start, r.y(), std::max(r.width() - from_start - from_end, 0), r.height());
        }
    };
    // A single pane borders no bar. Thickness 6 gives h 3: the first pane loses 3 at its end,
    // inner panes lose 3 at both ends, and the last pane loses 3 at its start.
    if (panes.size() < 2)
        return panes;
    for (size_t i = 0; i < panes.size(); ++i) {
        const bool last = i + 1 == panes.size();
        if (i == 0)
            cut(panes[i], 0, h);
        else
            cut(panes[i], h, last ? 0 : h);
    }
    return panes;
}

QRect splitter__span(const std::vector<QRect>& panes, size_t index, bool vertical)
{
    // Bar index lies between panes index and index + 1, so the last pane's index or any beyond it
    // gives an empty rectangle.
    if (index + 1 >= panes.size())
        return {};
    QRect span = panes[index];
    if (vertical)
        span.setHeight(span.height() + panes[index + 1].height());
    else
        span.setWidth(span.width() + panes[index + 1].width());
    return span;
}

splitter__press_result splitter__press(const std::vector<int>& positions, size_t pressed, uint32_t thickness,
                                       std::optional<size_t> last_pressed)
{
    // Another bar nearer than half the thickness counts as overlapping; at() throws
    // std::out_of_range for a pressed index past the list. With no earlier press the pressed bar
    // itself is dragged, and last_pressed is then returned unchanged.
    const int64_t h = thickness / 2;
    const int64_t p = positions.at(pressed);
    bool overlaps = false;
    for (size_t i = 0; i < positions.size(); ++i)
        if (i != pressed && std::llabs(positions[i] - p) < h)
            overlaps = true;
    if (overlaps)
        return {last_pressed.value_or(pressed), last_pressed};
    return {pressed, pressed};
}
