/*
 * Computes the scrollable panel's layout from plain numbers. It decides which bars show and what
 * view is left beside them. It also gives each bar's rectangle, range and clamped value, and where
 * the viewport and the content panel sit. Sizes are worked in 64 bits and brought back through
 * to_int, so very large content cannot overflow an int.
 */
#include "client/widgets/nana_scrollable__geometry.h"

#include <algorithm>
#include <limits>

namespace
{

// Clamps to the range 0 to INT_MAX, so a negative difference becomes 0.
int to_int(int64_t v)
{
    return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
}

} // namespace

// An amount of 200 gives 199, and 0 or less gives 0.
int nana_scrollable__last_value(int amount)
{
    return std::max(amount - 1, 0);
}

nana_scrollable__result nana_scrollable__layout(const nana_scrollable__input& in)
{
    // Capped at 2^16, so a huge bar size cannot dominate the 64-bit arithmetic.
    const int64_t s = std::min<uint32_t>(in.bar_size, 1u << 16);
    const int64_t cw = in.content_width;
    const int64_t ch = in.content_height;
    int64_t W = std::max(in.width, 0);
    int64_t H = std::max(in.height, 0);
    // A panel thinner than a bar leaves no view rather than a wrapped one.
    auto shrink = [&](int64_t& v) { v = std::max<int64_t>(v - s, 0); };

    // Showing one bar takes room from the other direction, which can make the second bar needed.
    // For example, a 200x100 panel with content of 190x150 shows the vertical bar, leaving W at
    // 185. Since 190 exceeds 185, the horizontal bar also shows, leaving H at 85.
    bool show_h = false;
    bool show_v = false;
    if (cw > W || in.force_horizontal) {
        show_h = true;
        shrink(H);
        if (ch > H || in.force_vertical) {
            show_v = true;
            shrink(W);
        }
    } else if (ch > H || in.force_vertical) {
        show_v = true;
        shrink(W);
        if (cw > W) {
            show_h = true;
            shrink(H);
        }
    }

    nana_scrollable__result out;
    out.view_width = to_int(W);
    out.view_height = to_int(H);
    if (show_h) {
        auto& b = out.horizontal;
        b.shown = true;
        // The horizontal bar lies under the view, and the vertical bar lies to the right of it.
        b.rect = QRect(0, to_int(H), to_int(W), to_int(s));
        b.amount = to_int(cw - W);
        b.step = 1;
        b.value = std::clamp(in.horizontal_value, 0, nana_scrollable__last_value(b.amount));
    }
    if (show_v) {
        auto& b = out.vertical;
        b.shown = true;
        b.rect = QRect(to_int(W), 0, to_int(s), to_int(H));
        b.amount = to_int(ch - H);
        b.step = in.scroll_step ? static_cast<int>(std::min<uint32_t>(in.scroll_step, 1u << 24)) : 1;
        b.value = std::clamp(in.vertical_value, 0, nana_scrollable__last_value(b.amount));
    }
    const int h = out.horizontal.value;
    const int v = out.vertical.value;
    out.viewport = QRect(0, 0, out.view_width, out.view_height);
    // Without a callback, the content panel is moved up and left by the bar values, so the
    // viewport shows the scrolled part. Its size grows by the same offsets.
    if (in.layout_callback)
        out.inner = out.viewport;
    else
        out.inner = QRect(-h, -v, to_int(cw + h), to_int(ch + v));
    return out;
}

// The sum is taken in 64 bits, so int extremes cannot wrap. For example, a value of 5 with a delta
// of -20 gives 0.
int nana_scrollable__scroll_by(int value, int amount, int delta)
{
    if (amount < 1)
        return 0;
    const int64_t target = std::clamp<int64_t>(static_cast<int64_t>(value) + delta, 0, amount);
    return static_cast<int>(std::min<int64_t>(target, nana_scrollable__last_value(amount)));
}
