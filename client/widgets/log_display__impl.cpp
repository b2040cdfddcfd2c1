#include "client/widgets/log_display__impl.h"

#include "client/widgets/log_display.h"
#include "client/widgets/log_display__render.h"
#include "client/widgets/ui_helpers.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

constexpr int refresh_interval_ms = 100;
constexpr int wheel_units_per_step = 120;
const wchar_t* const line_height_sample = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class log_display__canvas : public QWidget
{
  public:
    log_display__canvas(QWidget* parent, log_display__Impl* owner) : QWidget(parent), owner_(owner)
    {
        setAutoFillBackground(false);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        owner_->paint(painter, size());
    }

  private:
    log_display__Impl* owner_;
};

// Wheel turns over the canvas and the bars scroll by the view's own rule; a
// bar would otherwise scroll three steps by itself.
class log_display__wheel_filter : public QObject
{
  public:
    explicit log_display__wheel_filter(log_display__Impl* owner) : owner_(owner) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        owner_->on_wheel(static_cast<QWheelEvent*>(event));
        return true;
    }

  private:
    log_display__Impl* owner_;
};

int measured_line_height(const QFont& font)
{
    const QFontMetricsF fm(font);
    const qreal h = fm.boundingRect(QString::fromWCharArray(line_height_sample)).height();
    return std::max(1, static_cast<int>(std::ceil(std::max(h, fm.height()))));
}

uint32_t to_pixels(qreal v)
{
    if (!(v > 0))
        return 0;
    return static_cast<uint32_t>(std::min<qreal>(std::ceil(v), std::numeric_limits<uint32_t>::max()));
}

} // namespace

log_display__Impl::log_display__Impl(log_display* view) : view_(view)
{
    canvas_ = new log_display__canvas(view_, this);
    vertical_bar_ = new QScrollBar(Qt::Vertical, view_);
    horizontal_bar_ = new QScrollBar(Qt::Horizontal, view_);
    vertical_bar_->hide();
    horizontal_bar_->hide();
    nana__opaque_scroll_bar(*vertical_bar_);
    nana__opaque_scroll_bar(*horizontal_bar_);
    vertical_bar_->setRange(0, 0);
    horizontal_bar_->setRange(0, 0);

    wheel_filter_ = std::make_unique<log_display__wheel_filter>(this);
    for (QObject* o : {static_cast<QObject*>(canvas_), static_cast<QObject*>(vertical_bar_),
                       static_cast<QObject*>(horizontal_bar_), static_cast<QObject*>(view_)})
        o->installEventFilter(wheel_filter_.get());

    {
        CriticalSection_EntryWrapper guard(store_lock);
        font_ = QFont();
        line_height_ = measured_line_height(font_);
    }
    back_buffer_ = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);

    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(refresh_interval_ms);
    timer_->setSingleShot(true);
    QObject::connect(timer_.get(), &QTimer::timeout, view_, [this] { on_timer(); });
    measure_timer_ = std::make_unique<QTimer>();
    measure_timer_->setSingleShot(true);
    measure_timer_->setInterval(0);
    QObject::connect(measure_timer_.get(), &QTimer::timeout, view_, [this] { measure_slice(); });
    draw_timer_ = std::make_unique<QTimer>();
    draw_timer_->setSingleShot(true);
    draw_timer_->setInterval(0);
    QObject::connect(draw_timer_.get(), &QTimer::timeout, view_, [this] { continue_drawing(); });

    QObject::connect(vertical_bar_, &QScrollBar::valueChanged, view_,
                     [this](int v) { on_vertical_changed(v); });
    QObject::connect(horizontal_bar_, &QScrollBar::valueChanged, view_,
                     [this](int v) { on_horizontal_changed(v); });
    mark_dirty();
    layout();
}

log_display__Impl::~log_display__Impl()
{
    timer_->stop();
    timer_.reset();
    measure_timer_->stop();
    measure_timer_.reset();
    draw_timer_->stop();
    draw_timer_.reset();
    // The children go before the state they call into.
    delete canvas_;
    delete vertical_bar_;
    delete horizontal_bar_;
    view_->removeEventFilter(wheel_filter_.get());
}

void log_display__Impl::start_pieces(log_display__row& row)
{
    if (row.pieces_for == measure_generation)
        return;
    row.pieces.clear();
    row.pieces_for = measure_generation;
}

std::optional<uint32_t> log_display__Impl::measure_row(const logbuf& line, log_display__row& row,
                                                       const stop_predicate& should_stop)
{
    static const QString continuation_lead = QString::fromWCharArray(log_display__continuation_mark);
    start_pieces(row);
    log_render__pass pass(font_, text_color_, {}, piece_widths_);
    const auto e =
        pass.measure(line, row.pieces, row.continuation ? continuation_lead : QString(), should_stop);
    if (!e.whole)
        return std::nullopt;
    row.height = to_pixels(e.height);
    return to_pixels(e.width);
}

void log_display__Impl::measure_slice()
{
    // The bars follow the widths measured; the rows are drawn again only
    // when the canvas or the offsets moved.
    if (measure_rows_for_a_slice())
        layout();
}

log_display__row_store::stop_predicate log_display__Impl::slice_deadline() const
{
    QElapsedTimer clock;
    clock.start();
    // Never before the first piece: every slice moves on, however late it
    // began.
    return [clock, asked = false, ms = slice_ms_]() mutable {
        if (!asked) {
            asked = true;
            return false;
        }
        return clock.elapsed() >= ms;
    };
}

bool log_display__Impl::measure_rows_for_a_slice()
{
    size_t first = 0, count = 0;
    {
        CriticalSection_EntryWrapper guard(active_);
        const int lh = std::max(line_height(), 1);
        first = size_t(std::max<int64_t>(log_display__first_row(vertical_offset_, lh), 0));
        count = size_t(std::max(canvas_->height(), 0) / lh) + 3;
    }
    const log_display__extent before = content_extent();
    if (measure_rows(first, count, slice_deadline()))
        measure_timer_->start();
    const log_display__extent after = content_extent();
    return after.width != before.width || after.height != before.height;
}

bool log_display__Impl::measuring()
{
    CriticalSection_EntryWrapper guard(store_lock);
    return unmeasured;
}

void log_display__Impl::clear()
{
    CriticalSection_EntryWrapper paint_guard(active_);
    clear_rows();
}

void log_display__Impl::on_dirty()
{
    if (tick_armed_.exchange(true))
        return;
    if (QThread::currentThread() == view_->thread()) {
        timer_->start();
        return;
    }
    // Dropped with the view if it goes first.
    QMetaObject::invokeMethod(
        view_, [this] { timer_->start(); }, Qt::QueuedConnection);
}

void log_display__Impl::on_timer()
{
    // Before dirty is looked at: what is marked from here on starts the tick again.
    tick_armed_.store(false);
    if (!is_active())
        return;
    // Rows stored since (on any thread) are measured here, on the GUI thread.
    const bool widths_changed = measuring() && measure_rows_for_a_slice();
    if (!dirty.exchange(false)) {
        if (widths_changed)
            layout();
        return;
    }
    apply_pending_scroll();
    layout();
    request_draw();
}

void log_display__Impl::request_draw()
{
    // A picture under way is finished first: begun afresh at every tick, a
    // picture longer than a tick would never be whole while lines keep
    // coming.
    if (drawing()) {
        draw_after_ = true;
        return;
    }
    needs_draw_ = true;
    canvas_->update();
}

void log_display__Impl::continue_drawing()
{
    if (!drawing() && draw_after_) {
        draw_after_ = false;
        needs_draw_ = true;
        // A view out of sight (the other tab) draws once it is shown.
        if (!canvas_->isVisible()) {
            canvas_->update();
            return;
        }
    }
    // The canvas is painted again only for a whole picture.
    if (draw_step())
        canvas_->update();
}

bool log_display__Impl::draw_step()
{
    if (!is_active() || canvas_->width() <= 0 || canvas_->height() <= 0)
        return false;
    if (drawing()) {
        draw_on();
    } else if (needs_draw_ || shown_.size() != canvas_->size()) {
        needs_draw_ = false;
        draw();
    } else {
        return false;
    }
    if (drawing()) {
        draw_timer_->start();
        return false;
    }
    std::swap(shown_, back_buffer_);
    if (draw_after_ || shown_.size() != canvas_->size())
        draw_timer_->start();
    return true;
}

void log_display__Impl::apply_pending_scroll()
{
    const int64_t rows = take_pending_scroll_rows();
    if (rows <= 0)
        return;
    const int64_t shifted = vertical_bar_->value() - rows * line_height();
    vertical_bar_->setValue(static_cast<int>(std::max<int64_t>(shifted, 0)));
}

void log_display__Impl::layout()
{
    ++layout_count;
    const QRect canvas_before = canvas_->geometry();
    log_layout__input in;
    in.width = view_->width();
    in.height = view_->height();
    {
        CriticalSection_EntryWrapper guard(store_lock);
        in.content_width = widths.content_width;
        in.rows = widths.content_height;
        in.line_height = line_height_;
    }
    in.bar_size = static_cast<int>(std::min<uint32_t>(bar_size_, 1u << 16));
    in.force_horizontal = force_horizontal_;
    in.force_vertical = force_vertical_;
    in.auto_scroll = auto_scroll.get();
    in.horizontal_value = horizontal_bar_->value();
    in.vertical_value = vertical_bar_->value();
    const log_layout__result r = log_display__compute_layout(in);

    in_layout_ = true;
    auto apply = [](QScrollBar* bar, const log_layout__bar& b, int page) {
        if (!b.shown) {
            bar->hide();
            bar->setRange(0, 0);
            return;
        }
        bar->setGeometry(b.rect.x, b.rect.y, b.rect.width, b.rect.height);
        bar->setRange(0, b.amount);
        bar->setSingleStep(b.step);
        bar->setPageStep(std::max(page, 1));
        bar->setValue(b.value);
        bar->show();
    };
    apply(horizontal_bar_, r.horizontal, r.canvas.width);
    apply(vertical_bar_, r.vertical, r.canvas.height);
    in_layout_ = false;

    bool moved = false;
    {
        CriticalSection_EntryWrapper guard(active_);
        const int h = r.horizontal.shown ? horizontal_bar_->value() : 0;
        const int v = r.vertical.shown ? vertical_bar_->value() : 0;
        moved = h != horizontal_offset_ || v != vertical_offset_;
        horizontal_offset_ = h;
        vertical_offset_ = v;
        horizontal_overflow_ = r.horizontal.amount;
        vertical_overflow_ = r.vertical.amount;
    }
    canvas_->setGeometry(r.canvas.x, r.canvas.y, r.canvas.width, r.canvas.height);
    if (r.canvas.width == 0 || r.canvas.height == 0) {
        {
            CriticalSection_EntryWrapper guard(active_);
            resume_ = {};
        }
        back_buffer_ = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
        shown_ = QImage();
    }
    if (moved || canvas_->geometry() != canvas_before)
        request_draw();
}

void log_display__Impl::paint(QPainter& painter, const QSize& canvas_size)
{
    if (!is_active())
        return;
    if (canvas_size.width() <= 0 || canvas_size.height() <= 0) {
        {
            CriticalSection_EntryWrapper guard(active_);
            resume_ = {};
        }
        back_buffer_ = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
        shown_ = QImage();
        needs_draw_ = true;
        return;
    }
    draw_step();
    painter.drawImage(0, 0, shown_);
    // Around a picture of a smaller canvas, the background.
    QColor background;
    {
        CriticalSection_EntryWrapper guard(active_);
        background = *background_in_use_;
    }
    const QRect whole(QPoint(0, 0), canvas_size);
    if (shown_.width() < canvas_size.width())
        painter.fillRect(whole.adjusted(shown_.width(), 0, 0, 0), background);
    if (shown_.height() < canvas_size.height())
        painter.fillRect(QRect(0, shown_.height(), std::min(shown_.width(), canvas_size.width()),
                               canvas_size.height() - shown_.height()),
                         background);
}

void log_display__Impl::draw()
{
    draw_rows(true);
}

void log_display__Impl::draw_on()
{
    draw_rows(false);
}

bool log_display__Impl::drawing()
{
    CriticalSection_EntryWrapper guard(active_);
    return resume_.row >= 0;
}

void log_display__Impl::draw_rows(bool afresh)
{
    CriticalSection_EntryWrapper paint_guard(active_);
    if (!active_.value)
        return;
    CriticalSection_EntryWrapper store_guard(store_lock);
    if (!afresh && resume_.row < 0)
        return;
    // Rows added and trimmed since the picture was begun leave it as it is
    // (the rows it shows keep their places); any other change, or the rows
    // it has still to draw trimmed, begins it again.
    if (!afresh && (resume_.changes.reshaped != visible_changes.reshaped ||
                    resume_.row < int64_t(visible_changes.dropped - resume_.changes.dropped)))
        afresh = true;
    if (afresh && back_buffer_.size() != canvas_->size())
        back_buffer_ = QImage(canvas_->size(), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&back_buffer_);
    if (afresh) {
        ++draw_count;
        painter.fillRect(back_buffer_.rect(), *background_in_use_);
    }

    const int lh = std::max(line_height_, 1);
    // The picture is finished at the offsets it was begun at, whatever
    // moved meanwhile.
    const int horizontal = afresh ? horizontal_offset_ : resume_.horizontal_offset;
    const int vertical = afresh ? vertical_offset_ : resume_.vertical_offset;
    // Places are counted as when the picture was begun; rows trimmed since
    // stand that many indices lower now.
    const int64_t first = afresh ? log_display__first_row(vertical, lh) : resume_.row;
    const int64_t dropped = afresh ? 0 : int64_t(visible_changes.dropped - resume_.changes.dropped);
    const int64_t buffer_height = back_buffer_.height();
    log_render__pass pass(
        font_, text_color_, [this](const std::wstring& name) { return get_color__named(name); },
        piece_widths_);
    qreal from_x = -std::numeric_limits<qreal>::infinity();
    if (!afresh) {
        from_x = resume_.from_x;
        if (resume_.carried)
            pass.carry_color(resume_.color);
    }
    const log_display__visible_changes begun = afresh ? visible_changes : resume_.changes;
    resume_ = {};
    static const QString continuation_lead = QString::fromWCharArray(log_display__continuation_mark);
    // A picture of rows never laid out (after a font change, or of rows just
    // stored) can take long: their pieces are measured here as far as the
    // view reaches and drawn for a slice of time, and the picture is drawn
    // on from where it stopped after the events waiting.
    const stop_predicate out_of_time = slice_deadline();
    logbuf line;
    for (int64_t place = first; place - dropped < static_cast<int64_t>(visible_rows.size()); ++place) {
        const int64_t top = place * lh - vertical;
        if (top > buffer_height)
            break;
        if (place - dropped < 0)
            continue;
        log_display__row& row = *visible_rows[static_cast<size_t>(place - dropped)];
        row.line.unpack__with_packet(line, work_buffer);
        start_pieces(row);
        // A row that continues a line starts in the colour its line left,
        // drawn above it or not.
        if (row.continuation && row.start_color)
            pass.carry_color_of(*row.start_color);
        const QColor row_color = pass.carried_color();
        const bool carried = pass.carries_color();
        // Each piece paints only its own extent in its row's band (and a
        // descent below it): a larger font, a stack of combining marks or a
        // box wider than the piece cannot reach the row above, the rows
        // below or the piece beside it.
        const auto drawn =
            pass.draw(painter, line, row.pieces, QPointF(-horizontal, qreal(top)), lh, 0,
                      back_buffer_.width(), row.continuation ? continuation_lead : QString(), out_of_time,
                      place == first ? from_x : -std::numeric_limits<qreal>::infinity());
        if (!drawn.whole) {
            resume_ = {place, drawn.stopped_at, row_color, carried, begun, horizontal, vertical};
            break;
        }
    }
    laid_out_chars += pass.laid_out;
}

void log_display__Impl::on_wheel(QWheelEvent* event)
{
    const QPoint d = event->angleDelta();
    wheel_accumulated_ += d.y() != 0 ? d.y() : d.x();
    wheel_accumulated_ =
        std::clamp(wheel_accumulated_, -100 * wheel_units_per_step, 100 * wheel_units_per_step);
    // Positive turns away from the user: up.
    while (wheel_accumulated_ >= wheel_units_per_step) {
        wheel_accumulated_ -= wheel_units_per_step;
        wheel_step(false);
    }
    while (wheel_accumulated_ <= -wheel_units_per_step) {
        wheel_accumulated_ += wheel_units_per_step;
        wheel_step(true);
    }
    event->accept();
}

void log_display__Impl::wheel_step(bool down)
{
    const int value = vertical_bar_->value();
    const auto r = log_display__wheel_step(value, vertical_bar_->maximum(), line_height(), down);
    if (r.value != value)
        vertical_bar_->setValue(r.value);
    auto_scroll.exchange(r.auto_scroll);
    mark_dirty();
    request_draw();
}

void log_display__Impl::on_vertical_changed(int value)
{
    auto_scroll.exchange(log_display__auto_scroll_at(value, vertical_bar_->maximum(), line_height()));
    if (in_layout_)
        return;
    {
        CriticalSection_EntryWrapper guard(active_);
        vertical_offset_ = value;
    }
    mark_dirty();
    request_draw();
}

void log_display__Impl::on_horizontal_changed(int value)
{
    if (in_layout_)
        return;
    {
        CriticalSection_EntryWrapper guard(active_);
        horizontal_offset_ = value;
    }
    mark_dirty();
    request_draw();
}

void log_display__Impl::set_font(const QFont& font)
{
    {
        CriticalSection_EntryWrapper guard(store_lock);
        if (std::abs(font.pointSizeF() - font_.pointSizeF()) < 2.220446049250313e-16 &&
            font.family() == font_.family())
            return;
        const QString sample = QString::fromWCharArray(line_height_sample);
        const qreal before = QFontMetricsF(font_).horizontalAdvance(sample);
        font_ = font;
        line_height_ = measured_line_height(font_);
        const qreal after = QFontMetricsF(font_).horizontalAdvance(sample);
        // Measuring every row again can take long (tens of milliseconds for
        // a row changing script at every character): it is done in slices,
        // and until a row is measured its width is the old one scaled.
        remeasure_rows(before > 0 && after > 0 ? after / before : 1.0);
    }
    mark_dirty();
    layout();
    measure_timer_->start();
}

QFont log_display__Impl::font()
{
    CriticalSection_EntryWrapper guard(store_lock);
    return font_;
}

int log_display__Impl::line_height()
{
    CriticalSection_EntryWrapper guard(store_lock);
    return line_height_;
}

void log_display__Impl::set_active(bool active_now)
{
    CriticalSection_EntryWrapper guard(active_);
    const bool was = active_.value;
    active_.value = active_now;
    if (!was && active_now)
        mark_dirty();
}

bool log_display__Impl::is_active()
{
    return active_.get();
}

void log_display__Impl::set_bgcolor(const QColor& color)
{
    CriticalSection_EntryWrapper guard(active_);
    background_ = color;
    background_in_use_ = &background_;
}

void log_display__Impl::set_bgcolor__ref(const QColor* color)
{
    CriticalSection_EntryWrapper guard(active_);
    background_in_use_ = color ? color : &background_;
}

void log_display__Impl::set_color__named(const std::wstring& name, const QColor& color)
{
    CriticalSection_EntryWrapper guard(active_);
    auto& entry = named_colors_[name];
    entry.own = color;
    entry.in_use = nullptr;
}

void log_display__Impl::set_color__named(const std::wstring& name, const QColor* color)
{
    CriticalSection_EntryWrapper guard(active_);
    named_colors_[name].in_use = color;
}

QColor log_display__Impl::get_color__named(const std::wstring& name)
{
    CriticalSection_EntryWrapper guard(active_);
    auto it = named_colors_.find(name);
    if (it == named_colors_.end())
        return QColor(0, 0, 0);
    return it->second.in_use ? *it->second.in_use : it->second.own;
}

void log_display__Impl::force_horizontal_bar(bool force)
{
    force_horizontal_ = force;
    mark_dirty();
}

void log_display__Impl::force_vertical_bar(bool force)
{
    force_vertical_ = force;
    mark_dirty();
}

void log_display__Impl::force_bars(bool horizontal, bool vertical)
{
    force_horizontal_ = horizontal;
    force_vertical_ = vertical;
    mark_dirty();
}

void log_display__Impl::set_bar_size(uint32_t size)
{
    bar_size_ = size;
    mark_dirty();
}

int log_display__Impl::horizontal_offset()
{
    CriticalSection_EntryWrapper guard(active_);
    return horizontal_offset_;
}

int log_display__Impl::vertical_offset()
{
    CriticalSection_EntryWrapper guard(active_);
    return vertical_offset_;
}
