/*
 * Draws a live performance graph from per-CPU, average and memory histories that are fed by
 * CPU-stats callbacks. client__cpu_graph__Impl renders into a canvas that only grows, holding an
 * optional memory gauge, per-CPU bars, a plot image (with grid and lines) that scrolls, a key,
 * titles and time labels. The widget registers `OnCpuStats` through `slot` at construction and
 * unregisters it in the destructor. Samples from other threads are queued to the GUI thread, where
 * `handle_sample` stores them and, when asked and visible, redraws. The widget keeps `shown`, a
 * copy of the screen: after a single new sample `show_changes` scrolls it and the screen by one
 * spacing, then repaints only what differs from the canvas.
 */
#include "client/process_view/cpu_graph.h"

#include "client/config/client_config.h"
#include "client/process_view/cpu_graph_damage.h"
#include "client/widgets/laid_out_texts.h"
#include "client/widgets/ui_helpers.h"

#include <QFontMetrics>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{

// Used for any CPU index past the configured colour list.
const QColor fallback_cpu_color(255, 0, 0);

double finite_or_zero(double v)
{
    // Keeps NaN or infinite percentages out of the gauge text and its fill height.
    return std::isfinite(v) ? v : 0.0;
}

// A font of the face of `font` at the configured size, normal weight; kept
// when only the fraction differs.
void bring_to_size(QFont& font, unsigned points)
{
    // When size and weight already match, the other styles are left untouched.
    if (int(font.pointSizeF()) == int(points) && font.weight() == QFont::Normal)
        return;
    font.setPointSize(int(points));
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
}

// Sizes below 0 count as 0, so a short host never makes a negative box.
void fill(QPainter& painter, int64_t x, int64_t y, int64_t w, int64_t h, const QColor& colour)
{
    if (w <= 0 || h <= 0)
        return;
    // The int64 arguments are narrowed to int only after the size check.
    painter.fillRect(QRect(int(x), int(y), int(w), int(h)), colour);
}

void framed_box(QPainter& painter, int64_t x, int64_t y, int64_t w, int64_t h, const QColor& fg,
                const QColor& inner)
{
    // This draws a two-pixel frame in `fg` around `inner`; when w or h is 4 or less, only the
    // frame colour shows.
    fill(painter, x, y, w, h, fg);
    fill(painter, x + 2, y + 2, w - 4, h - 4, inner);
}

void centred_text(QPainter& painter, const QRect& area, const QString& text, const QColor& colour,
                  laid_out_texts& texts)
{
    if (text.isEmpty() || area.width() < 0 || area.height() < 0)
        return;
    const laid_out_texts::text& t = texts.of(painter.font(), text);
    // Centred by halves. For example, text 30 wide in an area at x 10 of width 100 starts at 10 +
    // 50 − 15 = 45. Vertical centring uses the line height, and the baseline is offset by the
    // ascent.
    const int left = area.x() + area.width() / 2 - t.width / 2;
    const int top = area.y() + area.height() / 2 - texts.height() / 2;
    painter.setPen(colour);
    texts.draw(painter, QPoint(left, top + texts.ascent()), t);
}

// A title over part of the strip, left out where it would run into the
// titles beside it.
void fitting_title(QPainter& painter, const QRect& area, const QString& text, const QColor& colour,
                   laid_out_texts& texts)
{
    if (area.width() >= texts.of(painter.font(), text).width)
        centred_text(painter, area, text, colour, texts);
}

// One pixel, dropped when outside the image.
inline void put(QImage& image, int64_t x, int64_t y, QRgb colour)
{
    if (x < 0 || y < 0 || x >= image.width() || y >= image.height())
        return;
    // Writes straight into the scan line as 32-bit pixels; the only image drawn on here, the plot
    // image, is Format_RGB32.
    reinterpret_cast<QRgb*>(image.scanLine(int(y)))[x] = colour;
}

// Cuts the segment to the rectangle [0, w − 1] × [0, h − 1] (Liang–Barsky);
// false when nothing of it is inside. Far-away end points then cost nothing.
bool clip_segment(double& x0, double& y0, double& x1, double& y1, double w, double h)
{
    // t0 and t1 bound the kept part of the segment. Each edge the segment enters raises t0, and
    // each edge it leaves lowers t1. For example, (−10,5) to (10,5) in a 10×10 image gives t0 =
    // 10/20 = 0.5 and t1 = 19/20 = 0.95, so the segment becomes (0,5) to (9,5).
    double t0 = 0, t1 = 1;
    const double dx = x1 - x0, dy = y1 - y0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x0, (w - 1) - x0, y0, (h - 1) - y0};
    for (int i = 0; i < 4; ++i) {
        // The segment runs parallel to this edge: it is wholly outside when q < 0, and otherwise
        // this edge does not cut it.
        if (p[i] == 0) {
            if (q[i] < 0)
                return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1)
            return false;
    }
    // The new start point is computed into temporaries so that the end point can still use the
    // original x0 and y0.
    const double ax = x0 + t0 * dx, ay = y0 + t0 * dy;
    x1 = x0 + t1 * dx;
    y1 = y0 + t1 * dy;
    x0 = ax;
    y0 = ay;
    return true;
}

void draw_line(QImage& image, int64_t ax, int64_t ay, int64_t bx, int64_t by, QRgb colour)
{
    double x0 = double(ax), y0 = double(ay), x1 = double(bx), y1 = double(by);
    if (!clip_segment(x0, y0, x1, y1, image.width(), image.height()))
        return;
    // Bresenham's line between the rounded clipped ends, with `put` still dropping any pixel that
    // rounding pushes outside.
    int64_t x = std::llround(x0), y = std::llround(y0);
    const int64_t ex = std::llround(x1), ey = std::llround(y1);
    // dy is kept negative, so the single error term err = dx + dy handles all eight directions.
    const int64_t dx = std::llabs(ex - x), dy = -std::llabs(ey - y);
    const int64_t sx = x < ex ? 1 : -1, sy = y < ey ? 1 : -1;
    int64_t err = dx + dy;
    for (;;) {
        put(image, x, y, colour);
        if (x == ex && y == ey)
            break;
        const int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

void vertical_line(QImage& image, int64_t x, QRgb colour)
{
    if (x < 0 || x >= image.width())
        return;
    // Paints the whole height of column x.
    for (int y = 0; y < image.height(); ++y)
        reinterpret_cast<QRgb*>(image.scanLine(y))[x] = colour;
}

void horizontal_line(QImage& image, int64_t y, int64_t from, QRgb colour)
{
    if (y < 0 || y >= image.height())
        return;
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(int(y)));
    // Paints from `from`, clamped to 0, to the right edge. The grid passes left + 1, so a scroll
    // pass touches only the freshly cleared columns.
    for (int64_t x = std::max<int64_t>(0, from); x < image.width(); ++x)
        row[x] = colour;
}

} // namespace

// `clock` gives the wall time the time labels are computed from. Both fonts start as the widget's
// font and are resized in `draw`.
client__cpu_graph__Impl::client__cpu_graph__Impl(QUM__client_config& config, const QFont& base_font)
    : clock([] { return std::time(nullptr); }), config(config), title_font(base_font),
      timestamp_font(base_font)
{
}

void client__cpu_graph__Impl::clear_histories()
{
    average_history.clear();
    memory_history.clear();
    cpu_history.clear();
}

void client__cpu_graph__Impl::add_sample(const std::vector<double>& loads, uint64_t total, uint64_t used)
{
    // An empty sample adds nothing here; `handle_sample` treats empty loads as a reset before
    // calling this.
    const size_t n = loads.size();
    if (n == 0)
        return;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Only the first cpu_graph__max_cpu_histories CPUs get a history of their own, each
        // created on first use. The average still sums all n loads.
        if (i < cpu_graph__max_cpu_histories) {
            if (cpu_history.size() < i + 1)
                cpu_history.resize(i + 1);
            if (!cpu_history[i])
                cpu_history[i] = std::make_unique<cpu_graph__history>();
            cpu_history[i]->push_sample(loads[i]);
        }
        sum += loads[i];
    }
    average_history.push_sample(sum / double(n));
    // A total under 1 KiB would divide by zero.
    const uint64_t total_kib = total / 1024;
    // Memory is computed in KiB. For example, 1 GiB used of 2 GiB gives 1048576 / 2097152 × 100 =
    // 50.
    memory_history.push_sample(total_kib == 0 ? 0.0 : double(used / 1024) / double(total_kib) * 100.0);
}

QColor client__cpu_graph__Impl::cpu_color(size_t k) const
{
    return k < config.graph__cpu_colors__cache.size() ? config.graph__cpu_colors__cache[k]
                                                      : fallback_cpu_color;
}

void client__cpu_graph__Impl::draw(int32_t W, int32_t H)
{
    if (W <= 0 || H <= 0)
        return;
    // 1. The canvas only grows. The key follows the area: compare with the
    // canvas as found, or a pass that grows it would keep the old key.
    const QSize found = canvas_image.isNull() ? QSize(0, 0) : canvas_image.size();
    // The new canvas takes the larger of the old and requested sizes in each dimension. For
    // example, 300×200 followed by 200×300 gives 300×300, filled black.
    if (canvas_image.isNull() || W > canvas_image.width() || H > canvas_image.height()) {
        const int cw = canvas_image.isNull() ? 0 : canvas_image.width();
        const int ch = canvas_image.isNull() ? 0 : canvas_image.height();
        QImage grown(std::max(W, cw), std::max(H, ch), QImage::Format_RGB32);
        grown.fill(Qt::black);
        canvas_image = std::move(grown);
    }
    const bool size_changed = QSize(W, H) != found;
    // Captured before step 9 clears `dirty`, so that a full rebuild still forces the key to be
    // rebuilt in step 13.
    const bool was_dirty = dirty;
    const uint32_t s = client_config__plot_spacing(config);
    spacing_drawn = int32_t(s);
    // Stays empty unless step 13 draws the key this pass.
    key_on_canvas = QRect();
    const QColor bg = config.graph__bg_color__cache;
    // `fg` contrasts with the background and `inner` with `fg`. These are the frame and fill
    // colours of every box.
    const QColor fg = nana__contrast_color(bg);
    const QColor inner = nana__contrast_color(fg);
    const bool titles = config.graph__checkbox_show_titles.value;
    const bool timestamps = config.graph__checkbox_bottom_timestamps.value;

    cpu_graph__layout_input in;
    in.width = W;
    in.height = H;
    in.titles = titles;
    in.timestamps = timestamps;
    in.gauge = config.graph__checkbox_show_MEM_instantaneous.value;
    in.bars = config.graph__checkbox_show_CPU_instantaneous.value;
    in.ncpu = cpu_history.size();
    // Font heights are measured only for the parts that are shown.
    if (titles) {
        bring_to_size(title_font, client_config__font_size(config.graph__title_font_size));
        in.title_text_height = QFontMetrics(title_font).height();
    }
    if (timestamps) {
        bring_to_size(timestamp_font, client_config__font_size(config.graph__timestamp_font_size));
        in.timestamp_text_height = QFontMetrics(timestamp_font).height();
    }
    // Kept in `last_layout`, which `show_changes` reads through `layout()` to find the plot on
    // screen.
    const cpu_graph__layout L = cpu_graph__compute_layout(in);
    last_layout = L;
    const size_t ncpu = cpu_history.size();

    {
        QPainter painter(&canvas_image);
        // Clears only W×H; a canvas that grew earlier may be larger than this pass.
        painter.fillRect(QRect(0, 0, W, H), bg);

        // 6. Time labels under the plot. Only whole labels: one cut by the
        // graph's edge or by the bars reads as another time.
        time_labels.clear();
        if (timestamps) {
            painter.setFont(timestamp_font);
            painter.setPen(fg);
            const int top = L.title_h + L.plot_h;
            const int64_t right = std::min<int64_t>(L.label_base + 1, W);
            for (const auto& label : cpu_graph__time_labels(L.label_base, s, clock())) {
                const laid_out_texts::text& t = timestamp_texts.of(timestamp_font, label.text);
                const int width = t.width;
                const int64_t left = label.x - width / 2;
                // A label that would cross the left edge or reach past `right` is dropped whole.
                // The kept ones are recorded in `time_labels`.
                if (left < 0 || left + width > right)
                    continue;
                time_labels.push_back(QRect(int(left), top, width, timestamp_texts.height()));
                timestamp_texts.draw(painter, QPoint(int(left), top + timestamp_texts.ascent()), t);
            }
        }
        if (titles)
            painter.setFont(title_font);

        // 8a. The memory gauge.
        if (L.gauge) {
            framed_box(painter, L.gauge_x, L.title_h, cpu_graph__gauge_width, L.h1, fg, inner);
            const QRect C(L.gauge_x + 4, L.title_h + 4, cpu_graph__gauge_width - 8, std::max(0, L.h1 - 8));
            if (C.height() > 0) {
                // The two gauge images are reallocated only when the content size changes, but
                // they are refilled every pass.
                if (gauge_empty.size() != C.size()) {
                    gauge_empty = QImage(C.size(), QImage::Format_RGB32);
                    gauge_full = QImage(C.size(), QImage::Format_RGB32);
                }
                const QColor mem_colour = config.graph__checkbox_plot_mem__color__cache;
                gauge_empty.fill(inner);
                gauge_full.fill(mem_colour);
                if (!memory_history.empty()) {
                    const double pct = finite_or_zero(memory_history[0]);
                    const QString text = QString::number(pct, 'f', 2) + QStringLiteral("%");
                    QFont mem_font = painter.font();
                    bring_to_size(mem_font, client_config__font_size(config.graph__mem_font_size));
                    // "100.00%" must show whole in the gauge: a smaller size rather than cut digits.
                    while (mem_font.pointSize() > 1 && gauge_texts.of(mem_font, text).width > C.width())
                        mem_font.setPointSize(mem_font.pointSize() - 1);
                    // The same text is drawn on both images, each in the contrast colour of its
                    // own fill.
                    for (QImage* image : {&gauge_empty, &gauge_full}) {
                        QPainter p(image);
                        p.setFont(mem_font);
                        centred_text(p, image->rect(), text,
                                     nana__contrast_color(image == &gauge_empty ? inner : mem_colour),
                                     gauge_texts);
                    }
                    if (L.h1 > 4) {
                        // e is the row where the filled part starts, capped at the content height.
                        // Rows above it come from the empty image and the rest from the full one,
                        // so the digits change colour at the level line. A negative e skips both.
                        const int32_t e = std::min(cpu_graph__value_to_height(pct, C.height()), C.height());
                        if (e >= 0) {
                            painter.drawImage(QRect(C.x(), C.y(), C.width(), e), gauge_empty,
                                              QRect(0, 0, C.width(), e));
                            painter.drawImage(QRect(C.x(), C.y() + e, C.width(), C.height() - e), gauge_full,
                                              QRect(0, e, C.width(), C.height() - e));
                        }
                    }
                } else {
                    // Before any sample arrives, the interior is plain and has no text.
                    painter.fillRect(C, inner);
                }
            }
            if (titles)
                centred_text(painter, QRect(L.gauge_x, 0, cpu_graph__gauge_width, L.title_h),
                             QStringLiteral("MEM"), fg, title_texts);
        }

        // 8b. One bar per CPU.
        if (L.bars) {
            const int64_t x0 = L.bars_x;
            const int32_t content = std::max(0, L.h1 - 8);
            for (size_t k = 0; k < ncpu; ++k) {
                // Bar k sits at bars_x + k × bar_width; bars wholly outside the canvas width are
                // skipped.
                const int64_t x = x0 + int64_t(cpu_graph__bar_width) * int64_t(k);
                if (x + cpu_graph__bar_width <= 0 || x >= W)
                    continue;
                framed_box(painter, x, L.title_h, cpu_graph__bar_width, L.h1, fg, inner);
                if (L.h1 > 4 && cpu_history[k] && !cpu_history[k]->empty()) {
                    const int32_t e = cpu_graph__value_to_height((*cpu_history[k])[0], content);
                    // The bar's colour fills 7 px wide, inset 4 px, from row e down to the bottom
                    // of the content.
                    if (e >= 0)
                        fill(painter, x + 4, L.title_h + 4 + e, 7, int64_t(content) - e, cpu_color(k));
                }
            }
            // The "CPU" title spans all bars, its width clipped to W.
            if (titles)
                centred_text(painter,
                             QRect(int(x0), 0,
                                   int(std::min<int64_t>(int64_t(cpu_graph__bar_width) * int64_t(ncpu), W)),
                                   L.title_h),
                             QStringLiteral("CPU"), fg, title_texts);
        }
    }

    // 9. The plot image: rebuilt, scrolled, or no room for it.
    int64_t left = 0;
    const QRgb bg_rgb = bg.rgb();
    // If the plot size is unchanged, the plot image is either refilled (when dirty, or with fewer
    // than 4 CPUs) or scrolled by one spacing. A changed size makes a new image.
    if (plot_w == L.plot_w && plot_h == L.plot_h) {
        if (dirty || ncpu < 4) {
            dirty = false;
            plot_image.fill(bg_rgb);
            ++full_rebuilds;
        } else {
            // A scroll redraws only from `left` rightwards. For example, with plot_w 200 and s 5,
            // left is 189: lines run 199→194→189, vertical grid lines fall at 199 and 194, and
            // horizontal grid lines start at 190.
            left = L.plot_w - 1 - 2 * int64_t(s);
            // Rows move left by `shift`, clamped to the width, and the freed right-hand columns
            // are filled with the background.
            const int shift = int(std::min<int64_t>(s, L.plot_w));
            for (int y = 0; y < plot_image.height(); ++y) {
                auto* row = reinterpret_cast<QRgb*>(plot_image.scanLine(y));
                const int keep = plot_image.width() - shift;
                if (keep > 0)
                    std::memmove(row, row + shift, size_t(keep) * sizeof(QRgb));
                std::fill(row + std::max(0, keep), row + plot_image.width(), bg_rgb);
            }
            ++scrolls;
        }
    } else {
        // There is no room for a plot. It is marked dirty so the next pass with room rebuilds, and
        // this pass ends with no plot, key or plot titles.
        if (L.plot_w < 1 || L.plot_h < 1) {
            dirty = true;
            return;
        }
        plot_w = L.plot_w;
        plot_h = L.plot_h;
        plot_image = QImage(int(plot_w), int(plot_h), QImage::Format_RGB32);
        plot_image.fill(bg_rgb);
        ++full_rebuilds;
    }

    // 10. Grid.
    const QRgb grid = config.graph__grid_color__cache.rgb();
    // Vertical grid lines run every s pixels leftwards from the right edge while they stay right
    // of `left`; do-while always draws the rightmost line.
    if (config.graph__checkbox_show_grid__vertical.value && left < plot_w) {
        int64_t x = plot_w - 1;
        do {
            vertical_line(plot_image, x, grid);
            x -= s;
        } while (x > left);
    }
    if (config.graph__checkbox_show_grid__horizontal.value)
        for (int32_t y :
             cpu_graph__horizontal_grid(client_config__horizontal_dividers(config), int32_t(plot_h)))
            horizontal_line(plot_image, y, left + 1, grid);

    // 11. Lines.
    draw_plot_lines(left, s);

    // 12. The plot onto the canvas.
    for (int y = 0; y < plot_image.height(); ++y) {
        const int cy = L.title_h + y;
        if (cy < 0 || cy >= canvas_image.height())
            continue;
        std::memcpy(canvas_image.scanLine(cy), plot_image.constScanLine(y),
                    size_t(std::min(plot_image.width(), canvas_image.width())) * sizeof(QRgb));
    }

    // 13. Key and titles.
    QPainter painter(&canvas_image);
    painter.setFont(title_font);
    const int32_t pw = int32_t(plot_w);
    // The key goes onto the canvas rather than the plot image, so scrolling the plot never drags
    // it along.
    if (config.graph__checkbox_show_key.value && ncpu > 0) {
        const QSize plot_area{int(plot_w), int(plot_h)};
        // The key is rebuilt after a full rebuild, or when the canvas size, CPU count or plot area
        // differs. Otherwise the cached image is drawn again.
        if (was_dirty || size_changed || key_cpu_count != ncpu || key_plot_area != plot_area)
            rebuild_key(plot_area);
        if (!key_image.isNull()) {
            painter.drawImage(QPoint(0, L.title_h), key_image);
            key_on_canvas = QRect(QPoint(0, L.title_h), key_image.size());
        }
        if (titles && L.plot_h >= 1) {
            const int kw = key_image.isNull() ? 0 : key_image.width();
            // "Key" is centred over the key's width and the graph title over the rest.
            // `fitting_title` drops either one when it is too wide.
            if (kw > 0)
                fitting_title(painter, QRect(0, 0, kw, L.title_h), QStringLiteral("Key"), fg, title_texts);
            fitting_title(painter, QRect(kw, 0, pw - kw, L.title_h), QStringLiteral("Performance Graph"), fg,
                          title_texts);
        }
    } else if (titles && L.plot_h >= 1) {
        fitting_title(painter, QRect(0, 0, pw, L.title_h), QStringLiteral("Performance Graph"), fg,
                      title_texts);
    }
}

void client__cpu_graph__Impl::draw_history(const cpu_graph__history& history, QRgb colour, int64_t left,
                                           uint32_t spacing)
{
    // The newest sample (index 0) sits at the right edge and each older one lies one spacing
    // further left. Drawing stops once the next x falls left of `left`.
    int64_t x = plot_w - 1;
    int64_t px = 0, py = 0;
    const int32_t h = int32_t(plot_h);
    for (size_t i = 0; i < history.size(); ++i) {
        const int64_t y = cpu_graph__value_to_height(history[i], h);
        if (i > 0)
            draw_line(plot_image, px, py, x, y, colour);
        px = x;
        py = y;
        x -= spacing;
        if (x < left)
            break;
    }
}

void client__cpu_graph__Impl::draw_plot_lines(int64_t left, uint32_t spacing)
{
    // The average line replaces the per-CPU lines; the memory line is drawn last, over them.
    if (config.graph__checkbox_CPU_average.value) {
        draw_history(average_history, config.graph__average_cpu_color__cache.rgb(), left, spacing);
    } else {
        for (size_t k = 0; k < cpu_history.size(); ++k)
            if (cpu_history[k])
                draw_history(*cpu_history[k], cpu_color(k).rgb(), left, spacing);
    }
    if (config.graph__checkbox_plot_mem.value)
        draw_history(memory_history, config.graph__checkbox_plot_mem__color__cache.rgb(), left, spacing);
}

void client__cpu_graph__Impl::rebuild_key(const QSize& plot_area)
{
    ++key_rebuilds;
    // These record the values that `draw` compares to decide on the next rebuild.
    key_cpu_count = cpu_history.size();
    key_plot_area = plot_area;
    key_entries.clear();
    QFont key_font = title_font;
    key_font.setPointSize(int(client_config__font_size(config.graph__key_font_size)));
    key_font.setWeight(QFont::Normal);
    key_font.setItalic(false);
    key_font.setUnderline(false);
    key_font.setStrikeOut(false);
    const QFontMetrics metrics(key_font);

    struct entry {
        QColor colour;
        QString text;
    };
    std::vector<entry> entries;
    if (config.graph__checkbox_CPU_average.value)
        entries.push_back({config.graph__average_cpu_color__cache, QStringLiteral("Average")});
    else
        for (size_t k = 0; k < key_cpu_count; ++k)
            entries.push_back({cpu_color(k), QStringLiteral("CPU[%1]").arg(k)});
    if (config.graph__checkbox_plot_mem.value)
        entries.push_back({config.graph__checkbox_plot_mem__color__cache, QStringLiteral("mem usage")});

    // Columns top to bottom, then left to right, inside the frame's content
    // area and a gap apart; the box stays on the plot, so it never covers
    // the time labels under it or the bars beside it. Entries that find no
    // room there are left out.
    constexpr int64_t pad = 4;
    // The gap between columns is at least 6 px.
    const int64_t gap = std::max(6, metrics.averageCharWidth());
    const int64_t room_w = plot_area.width() - 2 * pad, room_h = plot_area.height() - 2 * pad;
    const int64_t h = metrics.height();
    std::vector<QRect> placed;
    int64_t col_x = 0, col_w = 0, y = 0, bottom = 0, right = 0;
    bool first = true;
    for (const entry& e : entries) {
        const int64_t w = metrics.horizontalAdvance(e.text);
        // Starts a new column when the next entry would pass the room's height, but never for the
        // first entry. For example, with room_h 40 and h 15, entries sit at y 0 and 15, and the
        // third opens a column at col_x + col_w + gap.
        if (!first && y + h > room_h) {
            col_x += col_w + gap;
            col_w = 0;
            y = 0;
        }
        // The first entry that does not fit ends the placing, so it and every entry after it are
        // left out.
        if (y + h > room_h || col_x + w > room_w)
            break;
        first = false;
        placed.push_back(QRect(int(pad + col_x), int(pad + y), int(w), int(h)));
        col_w = std::max(col_w, w);
        y += h;
        bottom = std::max(bottom, y);
        right = std::max(right, col_x + w);
    }
    // No room: a null key image makes `draw` skip the key and give its title a width of 0.
    if (placed.empty()) {
        key_image = QImage();
        return;
    }
    // The image is sized to the placed entries plus the padding on each side.
    key_image = QImage(int(right + 2 * pad), int(bottom + 2 * pad), QImage::Format_RGB32);
    const QColor fg = nana__contrast_color(config.graph__bg_color__cache);
    const QColor inner = nana__contrast_color(fg);
    QPainter painter(&key_image);
    framed_box(painter, 0, 0, key_image.width(), key_image.height(), fg, inner);
    painter.setFont(key_font);
    for (size_t i = 0; i < placed.size(); ++i) {
        painter.setPen(entries[i].colour);
        painter.drawText(QPoint(placed[i].x(), placed[i].y() + metrics.ascent()), entries[i].text);
        // Each drawn entry's rectangle and text are kept in `key_entries`.
        key_entries.push_back({placed[i], entries[i].text});
    }
}

// Forwards a slot that registers or clears the handler through the client's cpu-stats callback
// setter.
client__cpu_graph::client__cpu_graph(QWidget* parent, CQUM_Client& client, QUM__client_config& config)
    : client__cpu_graph(
          parent,
          [&client](CQUM_Client::cpu_stats_callback callback) { client.set_callback__cpu_stats(callback); },
          config)
{
}

client__cpu_graph::client__cpu_graph(QWidget* parent, callback_slot slot_, QUM__client_config& config)
    : QWidget(parent), slot(std::move(slot_)), impl(std::make_unique<client__cpu_graph__Impl>(config, font()))
{
    // Declares that `paintEvent` paints every pixel of the region it is given.
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (slot)
        slot([this](CQUM_Client__cpu_stats__data& record, bool redraw) { OnCpuStats(record, redraw); });
}

client__cpu_graph::~client__cpu_graph()
{
    // The network client outlives the graph; it must not call into a graph
    // that is gone.
    if (slot)
        slot(nullptr);
}

void client__cpu_graph::OnCpuStats(CQUM_Client__cpu_stats__data& record, bool redraw)
{
    // The queued call carries copies of loads, total and used, since `record` is not kept for it.
    if (QThread::currentThread() != thread()) {
        // Never clear or fill the histories beside a drawing pass: the copy is
        // handled on the GUI thread (dropped when the graph is gone by then).
        QMetaObject::invokeMethod(
            this,
            [this, loads = record.loads, total = record.total, used = record.used, redraw] {
                handle_sample(loads, total, used, redraw);
            },
            Qt::QueuedConnection);
        return;
    }
    handle_sample(record.loads, record.total, record.used, redraw);
}

void client__cpu_graph::handle_sample(const std::vector<double>& loads, uint64_t total, uint64_t used,
                                      bool redraw)
{
    // Empty loads reset all histories. Setting the count to 2 keeps `show_changes` from scrolling,
    // since it scrolls only after exactly one sample.
    if (loads.empty()) {
        impl->clear_histories();
        impl->dirty = true;
        // The plot starts over: nothing on screen moves along with it.
        samples_since_shown = 2;
        return;
    }
    impl->add_sample(loads, total, used);
    ++samples_since_shown;
    // Without a redraw the sample is only stored; the count tells the next show that more than one
    // sample has passed.
    if (!redraw)
        return;
    if (window()->isVisible()) {
        draw_at_size();
        show_changes();
    } else {
        // While hidden, the graph is only marked dirty; the next `paintEvent` draws it anew.
        impl->dirty = true;
    }
}

void client__cpu_graph::draw_at_size()
{
    if (width() > 0 && height() > 0) {
        impl->draw(width(), height());
        ++draws;
    }
}

void client__cpu_graph::show_all()
{
    samples_since_shown = 0;
    const QImage& canvas = impl->canvas();
    // `shown` becomes the widget-sized part of the canvas, or null when the canvas does not cover
    // the widget. A null `shown` makes the next `show_changes` come back here.
    if (canvas.width() >= width() && canvas.height() >= height() && width() > 0 && height() > 0)
        shown = canvas.copy(rect());
    else
        shown = QImage();
    update();
}

void client__cpu_graph::show_changes()
{
    const QImage& canvas = impl->canvas();
    const bool one_sample = samples_since_shown == 1;
    samples_since_shown = 0;
    // No usable copy of the screen: everything is shown again.
    if (shown.isNull() || shown.size() != size() || canvas.width() < width() || canvas.height() < height()) {
        show_all();
        return;
    }
    const cpu_graph__layout& L = impl->layout();
    // The plot's rectangle on the widget, with its width clamped to the widget.
    const QRect plot(0, L.title_h, int(std::clamp<int64_t>(L.plot_w, 0, width())), L.plot_h);
    const QRect key = impl->key_rect();
    const int32_t s = impl->spacing();
    // One sample on: the plot on screen moves as the plot image did, apart
    // from the key standing over it. Whatever then differs from the canvas
    // (the uncovered columns, and all of it where the plot was drawn anew
    // some other way) is repainted below.
    if (one_sample && plot == shown_plot && key == shown_key && s == shown_spacing)
        for (const QRect& part : cpu_graph__scroll_rects(plot, key)) {
            // Parts no wider than the spacing are skipped; the diff below repaints them.
            if (s >= part.width())
                continue;
            // The screen copy and the screen are scrolled alike. The new right-hand columns of
            // `shown` are then taken from the canvas.
            cpu_graph__scroll_left(shown, part, s);
            scroll(-s, 0, part);
            // Qt repaints the columns uncovered on its own.
            cpu_graph__copy_rect(shown, canvas, QRect(part.right() - s + 1, part.top(), s, part.height()));
        }
    // Remembered so that the next single sample scrolls only while the plot, key and spacing are
    // unchanged.
    shown_plot = plot;
    shown_key = key;
    shown_spacing = s;
    // Only the rectangles that still differ from the canvas are copied into `shown` and repainted.
    const QRegion changed = cpu_graph__changed_region(shown, canvas, rect());
    if (changed.isEmpty())
        return;
    for (const QRect& r : changed)
        cpu_graph__copy_rect(shown, canvas, r);
    update(changed);
}

void client__cpu_graph::apply_settings()
{
    // Settings may change any part, so the next draw rebuilds everything and the whole widget is
    // shown.
    impl->dirty = true;
    if (width() > 0 && height() > 0) {
        draw_at_size();
        show_all();
    }
}

void client__cpu_graph::paintEvent(QPaintEvent* event)
{
    const int W = width(), H = height();
    if (W <= 0 || H <= 0)
        return;
    // The canvas is drawn again when it is dirty or the widget size has changed.
    if (impl->dirty || last_area != QSize(W, H)) {
        last_area = QSize(W, H);
        draw_at_size();
        // Drawn anew for a paint of part of it: the rest shows the old
        // picture until painted too.
        if (!(QRegion(rect()) - event->region()).isEmpty()) {
            show_all();
        } else {
            // The paint covers the whole widget, so `shown` is set directly without queuing
            // another update.
            samples_since_shown = 0;
            shown = impl->canvas().copy(rect());
        }
    }
    // A copy per rectangle of the region, each clipped to itself: under a
    // clip of many rectangles the painter splits a tall copy over Qt's
    // thread pool, a wake-up of another thread at every sample.
    QPainter painter(this);
    for (const QRect& r : event->region()) {
        // Each rectangle is clipped to the widget before the canvas is copied.
        const QRect part = r & QRect(0, 0, W, H);
        painter.setClipRect(part);
        painter.drawImage(part.topLeft(), impl->canvas(), part);
    }
}
