#pragma once
// Where the log view puts its canvas and its two scroll bars, and how the
// wheel and the bar move the rows: pure arithmetic, so that the cases are
// tested without a window.
#include <cstdint>

struct log_rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const log_rect&) const = default;
};

struct log_layout__input {
    int width = 0; // the view
    int height = 0;
    uint32_t content_width = 0;
    uint32_t rows = 0;
    int line_height = 0;
    int bar_size = 15;
    bool force_horizontal = false;
    bool force_vertical = false;
    bool auto_scroll = true;
    int horizontal_value = 0; // the bars' values before the layout
    int vertical_value = 0;
};

struct log_layout__bar {
    bool shown = false;
    log_rect rect;
    // The overflow of the content past the canvas; the bar's value, the pixel
    // offset, runs from 0 to it.
    int amount = 0;
    int step = 1;
    int value = 0;
    bool operator==(const log_layout__bar&) const = default;
};

struct log_layout__result {
    log_rect canvas;
    log_layout__bar horizontal;
    log_layout__bar vertical;
};

log_layout__result log_display__compute_layout(const log_layout__input& in);

// One wheel step of one line: the bar's new value and the auto-scroll flag.
struct log_wheel__result {
    int value = 0;
    bool auto_scroll = false;
};
log_wheel__result log_display__wheel_step(int value, int amount, int line_height, bool down);

// Auto-scroll follows the vertical bar: on within one line of the end.
bool log_display__auto_scroll_at(int value, int amount, int line_height);

// The first row drawn: one above the first row in view.
int64_t log_display__first_row(int vertical_offset, int line_height);
