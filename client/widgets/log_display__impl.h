#pragma once
// The log view's state: the row store plus what draws it. Rows arrive on any
// thread under the store lock; everything else here runs on the GUI thread.
// Layout happens in the 100 ms tick and on resize. A picture of the rows in
// view is drawn aside, in slices of time, and shown only once it is whole;
// the canvas's paint shows the last whole picture. A picture under way is
// finished before the next one is begun, so one that takes longer than a
// tick still shows. The tick comes 100 ms after the view was marked dirty and
// not otherwise: an unchanging log costs no wake-ups.
#include "client/widgets/log_display__layout.h"
#include "client/widgets/log_display__piece_widths.h"
#include "client/widgets/log_display__row_store.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointer>

#include <atomic>
#include <map>
#include <memory>
#include <string>

class QObject;
class QPainter;
class QScrollBar;
class QTimer;
class QWheelEvent;
class QWidget;
class log_display;

struct log_display__named_color {
    QColor own{255, 255, 255};
    // Someone else's colour, read at every draw; null: own.
    const QColor* in_use = nullptr;
};

class log_display__Impl : public log_display__row_store
{
  public:
    explicit log_display__Impl(log_display* view);
    ~log_display__Impl() override;

    // Paint lock, then store lock.
    void clear();

    void on_timer();
    void layout();
    void paint(QPainter& painter, const QSize& canvas_size);
    // Begins the picture of the rows in view afresh.
    void draw();
    // Draws on the picture from where the last draw stopped for time.
    void draw_on();
    // A picture is not drawn whole yet; it is drawn on after the events waiting.
    bool drawing();
    // Draws the picture under way on for a slice, or begins the one asked
    // for; the canvas shows it once it is whole.
    void continue_drawing();
    // Wheel events over the canvas and the bars; one line per 120 units.
    void on_wheel(QWheelEvent* event);
    void wheel_step(bool down);
    void on_vertical_changed(int value);
    void on_horizontal_changed(int value);

    void set_font(const QFont& font);
    QFont font();
    int line_height();
    void set_active(bool active_now);
    bool is_active();
    void set_bgcolor(const QColor& color);
    void set_bgcolor__ref(const QColor* color);
    void set_color__named(const std::wstring& name, const QColor& color);
    void set_color__named(const std::wstring& name, const QColor* color);
    QColor get_color__named(const std::wstring& name);

    void force_horizontal_bar(bool force);
    void force_vertical_bar(bool force);
    void force_bars(bool horizontal, bool vertical);
    void set_bar_size(uint32_t size);
    uint32_t bar_size() const { return bar_size_; }

    int horizontal_offset();
    int vertical_offset();
    QWidget* canvas() const { return canvas_; }
    QScrollBar* vertical_bar() const { return vertical_bar_; }
    QScrollBar* horizontal_bar() const { return horizontal_bar_; }
    // How often the layout and the draw ran, for the batching checks.
    uint64_t layout_count = 0;
    uint64_t draw_count = 0;
    // How many characters the draws laid out, for the checks that only what
    // is in view is.
    uint64_t laid_out_chars = 0;

    // Measures rows not yet measured in the view's font for a slice of time,
    // the rows in view first; while rows are left, the next slice comes after
    // the events waiting. Widths that change the content's lay the bars out
    // again.
    void measure_slice();
    // Rows are waiting to be measured.
    bool measuring();
    // The most the GUI thread spends at once measuring rows, or drawing
    // them, before it looks at its events again (tests that look only at
    // pictures lift it).
    void set_slice_ms(int ms) { slice_ms_ = ms; }

  protected:
    std::optional<uint32_t> measure_row(const logbuf& line, log_display__row& row,
                                        const stop_predicate& should_stop) override;
    void on_dirty() override;

  private:
    void apply_pending_scroll();
    // Asks for a new picture; one under way is finished first.
    void request_draw();
    // One slice of drawing: true when a picture became whole and is shown.
    bool draw_step();
    // Stops a slice once its time is up.
    stop_predicate slice_deadline() const;
    // One slice of measure_slice; true when the content's extent changed.
    bool measure_rows_for_a_slice();
    // The pieces of a row measured in an older font go.
    void start_pieces(log_display__row& row);
    void draw_rows(bool afresh);

    log_display* view_;
    std::unique_ptr<QTimer> timer_;
    std::unique_ptr<QTimer> measure_timer_;
    std::unique_ptr<QTimer> draw_timer_;
    int slice_ms_ = 15;
    // The tick is started or its start is queued; any thread.
    std::atomic<bool> tick_armed_{false};
    bool force_horizontal_ = false;
    bool force_vertical_ = false;
    uint32_t bar_size_ = 15;
    // Guarded by store_lock: rows are measured on the adding thread.
    QFont font_;
    int line_height_ = 0;
    log_display__piece_widths piece_widths_;

    QWidget* canvas_ = nullptr;
    QScrollBar* vertical_bar_ = nullptr;
    QScrollBar* horizontal_bar_ = nullptr;
    std::unique_ptr<QObject> wheel_filter_;
    // The picture under way, and the last whole one, which the canvas shows.
    QImage back_buffer_;
    QImage shown_;
    bool needs_draw_ = true;
    // Asked for while a picture was under way: begun once it is whole.
    bool draw_after_ = false;
    bool in_layout_ = false;
    int wheel_accumulated_ = 0;

    // The paint lock is the active flag's lock; it guards the flag, the
    // offsets, overflows, background and named colours.
    CLockVar<bool> active_{true};
    int horizontal_offset_ = 0;
    int vertical_offset_ = 0;
    int horizontal_overflow_ = 0;
    int vertical_overflow_ = 0;
    QColor background_{220, 220, 220};
    const QColor* background_in_use_ = &background_;
    std::map<std::wstring, log_display__named_color> named_colors_;
    // Rows without a colour chunk start in it.
    QColor text_color_{0, 0, 0};
    // Where a picture stopped for time: the place of the row (its visible
    // index when the picture was begun), the start of its first piece not
    // drawn, the colour the row began with, the changes to the visible rows
    // counted then and the offsets it is drawn at. Under the paint lock; no
    // row while the picture is whole.
    struct resume_point {
        int64_t row = -1;
        qreal from_x = 0;
        QColor color;
        bool carried = false;
        log_display__visible_changes changes;
        int horizontal_offset = 0;
        int vertical_offset = 0;
    };
    resume_point resume_;
};
