/*
 * Places the canvas and the two scroll bars for a given view size and content size, and turns
 * wheel steps and bar values into offsets and the auto-scroll flag. Each function is pure: it
 * reads only its arguments and shares no state.
 */
#include "client/widgets/log_display__layout.h"

#include <algorithm>
#include <limits>

namespace
{

// Negative values become 0, and values past int's range become its maximum.
int clamp_to_int(int64_t v)
{
    return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
}

} // namespace

log_layout__result log_display__compute_layout(const log_layout__input& in)
{
    const int64_t W = std::max(in.width, 0);
    const int64_t H = std::max(in.height, 0);
    const int64_t b = std::max(in.bar_size, 0);
    const int64_t cw = in.content_width;
    // Kept in 64 bits so that line height times row count cannot overflow.
    const int64_t ch = static_cast<int64_t>(std::max(in.line_height, 0)) * in.rows;

    log_layout__result out;
    int64_t cwidth = W;
    int64_t cheight = H;
    bool show_h = false;
    bool show_v = false;
    // Each bar's space can make the other one needed. At 300 by 200 with 15 px bars, 400 px of
    // content and 200 px of rows, the horizontal bar leaves 185 px of height, so the vertical bar
    // shows too and the canvas is 285 by 185.
    if (W < cw || in.force_horizontal) {
        show_h = true;
        cheight = H - b;
        if (cheight < ch || in.force_vertical) {
            show_v = true;
            cwidth = W - b;
        }
    } else if (ch > H || in.force_vertical) {
        show_v = true;
        cwidth = W - b;
        if (cwidth < cw) {
            show_h = true;
            cheight = H - b;
        }
    }
    // A view smaller than a bar would leave a negative side; it becomes 0.
    cwidth = std::max<int64_t>(cwidth, 0);
    cheight = std::max<int64_t>(cheight, 0);
    out.canvas = {0, 0, clamp_to_int(cwidth), clamp_to_int(cheight)};

    if (show_h) {
        auto& bar = out.horizontal;
        bar.shown = true;
        bar.rect = {0, clamp_to_int(cheight), clamp_to_int(cwidth), clamp_to_int(b)};
        bar.amount = clamp_to_int(cw - cwidth);
        bar.step = 1;
        bar.value = std::clamp(in.horizontal_value, 0, bar.amount);
    }
    if (show_v) {
        auto& bar = out.vertical;
        bar.shown = true;
        bar.rect = {clamp_to_int(cwidth), 0, clamp_to_int(b), clamp_to_int(cheight)};
        bar.amount = clamp_to_int(ch - cheight);
        bar.step = in.line_height > 0 ? in.line_height : 1;
        // The whole overflow is reachable, so the last pixel row of the newest
        // row shows at the end.
        bar.value = in.auto_scroll ? bar.amount : std::clamp(in.vertical_value, 0, bar.amount);
    }
    return out;
}

// The bar reaches the whole overflow, one further than a last value of
// amount - 1 would; "within one line of the end" is therefore strict here.
bool log_display__auto_scroll_at(int value, int amount, int line_height)
{
    return static_cast<int64_t>(value) > static_cast<int64_t>(amount) - line_height;
}

log_wheel__result log_display__wheel_step(int value, int amount, int line_height, bool down)
{
    // The target is judged before it is clamped to amount, so a step down at the end keeps
    // auto-scroll on, and a step up from the end turns it off.
    int64_t target = static_cast<int64_t>(value) + (down ? line_height : -static_cast<int64_t>(line_height));
    target = std::max<int64_t>(target, 0);
    log_wheel__result out;
    out.value = static_cast<int>(std::min<int64_t>(target, std::max(amount, 0)));
    out.auto_scroll = target > static_cast<int64_t>(amount) - line_height;
    return out;
}

int64_t log_display__first_row(int vertical_offset, int line_height)
{
    if (line_height <= 0)
        return 0;
    // An offset of 45 with 20 px lines puts row 2 in view, so row 1 is drawn first; offsets under
    // two lines give 0.
    return std::max<int64_t>(vertical_offset / line_height - 1, 0);
}
