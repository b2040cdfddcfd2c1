#pragma once
// Where the scrollable panel puts its bars, its viewport and its content
// panel: pure arithmetic, tested without a window. Each bar's value runs from
// 0 to amount - 1 (a range of one pixel), so the last pixel row of the content
// stays one short of the view's edge at the far end.
#include <QRect>

#include <cstdint>

struct nana_scrollable__input {
    int width = 0; // the outer panel
    int height = 0;
    uint32_t content_width = 0;
    uint32_t content_height = 0;
    uint32_t bar_size = 15;
    uint32_t scroll_step = 1;
    bool force_horizontal = false;
    bool force_vertical = false;
    bool layout_callback = false;
    int horizontal_value = 0; // the bars' values before the update
    int vertical_value = 0;
};

struct nana_scrollable__bar {
    bool shown = false;
    QRect rect;
    int amount = 0; // content minus view, never below 0
    int step = 1;
    int value = 0;
};

struct nana_scrollable__result {
    int view_width = 0;
    int view_height = 0;
    nana_scrollable__bar horizontal;
    nana_scrollable__bar vertical;
    QRect viewport;
    QRect inner;
};

nana_scrollable__result nana_scrollable__layout(const nana_scrollable__input& in);
// The highest value a bar with this amount can hold.
int nana_scrollable__last_value(int amount);
// The vertical offset after scrolling by delta pixels.
int nana_scrollable__scroll_by(int value, int amount, int delta);
