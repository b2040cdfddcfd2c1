#pragma once
// The graph's geometry as plain numbers, apart from any drawing: where the
// title strip, the plot, the per-CPU bars, the memory gauge and the time
// labels go in an area W × H, how a percentage becomes a pixel row, and where
// the grid lines and time labels stand. Every size is clamped at 0.
#include <cstdint>
#include <ctime>
#include <vector>

#include <QString>

inline constexpr int32_t cpu_graph__gauge_width = 100;
inline constexpr int32_t cpu_graph__bar_width = 15;

// Distance from the band's top of a percentage in a band of height h:
// trunc((100 − v) / 100 × h); 100 % is the top row, 0 % one row below the
// band, above 100 % negative. A value that is not finite counts as 0; the
// result is clamped to ±(|h| + 1) · 1000 so no conversion overflows.
int32_t cpu_graph__value_to_height(double v, int32_t h);

struct cpu_graph__layout_input {
    int32_t width = 0, height = 0;
    bool titles = false, timestamps = false, gauge = false, bars = false;
    int32_t title_text_height = 0;     // "CPU" in the title font
    int32_t timestamp_text_height = 0; // "1234567890" in the label font
    uint64_t ncpu = 0;
};

struct cpu_graph__layout {
    int32_t title_h = 0;
    int32_t h1 = 0;     // everything below the title strip
    int32_t ts_h = 0;   // the time band
    int32_t plot_h = 0; // h1 − ts_h
    bool gauge = false; // drawn: on and h1 > 0
    int32_t gauge_x = 0;
    bool bars = false; // drawn: on, ncpu > 0 and h1 > 0
    int32_t bars_x = 0;
    // May be negative when the gauge and bars do not fit: then there is no plot.
    int64_t plot_w = 0;
    // Right edge of the plot for the time labels (counts the bars only with ncpu > 0).
    int64_t label_base = 0;
};

cpu_graph__layout cpu_graph__compute_layout(const cpu_graph__layout_input& in);

// The rows of the horizontal grid: n + 1 lines at trunc(k / n × (plot_h − 1)),
// by real division; n of 0 counts as 1.
std::vector<int32_t> cpu_graph__horizontal_grid(uint32_t dividers, int32_t plot_h);

class CDateTime;
// "hh:mm:ss AM" on the 12-hour clock (00:30 is 12:30:00 AM, 13:05 is 01:05:00 PM).
QString cpu_graph__clock_text(const CDateTime& when);

struct cpu_graph__time_label {
    int64_t x = 0; // centre of the text
    QString text;
};
// Labels every 10 s of local time, 40 × spacing pixels apart, the newest
// sample (at x = base) standing for `now`; from 10 s ahead down to the left
// edge.
std::vector<cpu_graph__time_label> cpu_graph__time_labels(int64_t base, uint32_t spacing, std::time_t now);
