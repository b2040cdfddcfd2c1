/*
 * Turns the graph's settings and area into pixel positions, and its clock into label texts, using
 * arithmetic clamped so that extreme sizes and values stay in range. compute_layout stacks the
 * title strip, plot and time band from the top, then takes the gauge and the bars off the right of
 * the width. Time labels are placed leftwards from label_base, one second every four times the
 * spacing.
 */
#include "client/process_view/cpu_graph_layout.h"

#include "foundation/date_time.h"

#include <algorithm>
#include <cmath>

int32_t cpu_graph__value_to_height(double v, int32_t h)
{
    if (!std::isfinite(v))
        v = 0;
    // The limit depends on h alone; for h of 200 it is 201000.
    const double limit = (std::fabs(double(h)) + 1.0) * 1000.0;
    // Clamp the value first: (100 − 1e300) / 100 × h is still finite, but
    // 1e308-sized loads would overflow to infinity.
    v = std::clamp(v, -1e12, 1e12);
    // For v of 25 and h of 200: (100 − 25) / 100 × 200 = 150, so the value stands 150 rows below
    // the top.
    const double e = std::trunc((100.0 - v) / 100.0 * double(h));
    return int32_t(std::clamp(e, -limit, limit));
}

cpu_graph__layout cpu_graph__compute_layout(const cpu_graph__layout_input& in)
{
    cpu_graph__layout out;
    const int32_t W = std::max(0, in.width), H = std::max(0, in.height);
    out.title_h = in.titles ? std::max(0, in.title_text_height) : 0;
    out.h1 = std::max(0, H - out.title_h);
    out.ts_h = in.timestamps ? std::max(0, in.timestamp_text_height) : 0;
    out.plot_h = std::max(0, out.h1 - out.ts_h);
    int64_t plot_w = W;
    int64_t base = W;
    if (in.gauge)
        base -= cpu_graph__gauge_width;
    if (in.bars && in.ncpu > 0)
        base -= int64_t(cpu_graph__bar_width) * int64_t(in.ncpu);
    // The newest sample stands on the plot's last column.
    out.label_base = base - 1;
    // Unlike label_base, plot_w and the gauge and bar positions change only when h1 > 0. With
    // width 800, the gauge on and 4 CPUs: gauge_x 700, plot_w and bars_x 640, label_base 639.
    if (out.h1 > 0) {
        if (in.gauge) {
            out.gauge = true;
            out.gauge_x = W - cpu_graph__gauge_width;
            plot_w -= cpu_graph__gauge_width;
        }
        if (in.bars && in.ncpu > 0) {
            out.bars = true;
            plot_w -= int64_t(cpu_graph__bar_width) * int64_t(in.ncpu);
            // A plot_w below INT32_MIN is clamped so that narrowing it to int32_t cannot wrap.
            out.bars_x = int32_t(std::max<int64_t>(plot_w, INT32_MIN));
        }
    }
    out.plot_w = plot_w;
    return out;
}

std::vector<int32_t> cpu_graph__horizontal_grid(uint32_t dividers, int32_t plot_h)
{
    const uint32_t n = std::max<uint32_t>(1, dividers);
    std::vector<int32_t> rows;
    if (plot_h < 1)
        return rows;
    rows.reserve(n + 1);
    // For 4 dividers and plot_h 101 the rows are 0, 25, 50, 75 and 100; the last lies on the
    // plot's bottom row.
    for (uint32_t k = 0; k <= n; ++k)
        rows.push_back(int32_t(double(k) * double(plot_h - 1) / double(n)));
    return rows;
}

QString cpu_graph__clock_text(const CDateTime& when)
{
    // The second modulo also brings a negative hour into 0 to 23.
    const int hour = ((when.hour % 24) + 24) % 24;
    const int twelve = hour % 12 == 0 ? 12 : hour % 12;
    return QString::fromStdWString(CDateTime::Pad2(twelve) + L":" + CDateTime::Pad2(when.minute) + L":" +
                                   CDateTime::Pad2(when.second) + (hour < 12 ? L" AM" : L" PM"));
}

std::vector<cpu_graph__time_label> cpu_graph__time_labels(int64_t base, uint32_t spacing, std::time_t now)
{
    const int64_t s = std::max<uint32_t>(1, spacing);
    std::vector<cpu_graph__time_label> labels;
    CDateTime when;
    // Starting 10 s ahead at base + 40 × spacing, ten steps of one second and 4 × spacing pixels
    // each bring now exactly to base.
    when.FromTime(int64_t(now) + 10, false);
    for (int64_t p = base + 40 * s; p >= -40 * s; p -= 4 * s) {
        if (when.second % 10 == 0)
            labels.push_back({p, cpu_graph__clock_text(when)});
        when.AddSeconds(-1);
    }
    return labels;
}
