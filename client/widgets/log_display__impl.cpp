#include "client/widgets/log_display__impl.h"

#include "client/widgets/log_display.h"
#include "client/widgets/log_display__render.h"
#include "client/widgets/ui_helpers.h"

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
    // The children go before the state they call into.
    delete canvas_;
    delete vertical_bar_;
    delete horizontal_bar_;
    view_->removeEventFilter(wheel_filter_.get());
}

void log_display__Impl::measure_row(const logbuf& line, log_display__row& row)
{
    log_render__pass pass(font_, text_color_, {}, piece_widths_);
    const auto e = pass.measure(line, row.pieces);
    row.width = to_pixels(e.width);
    row.height = to_pixels(e.height);
}

uint32_t log_display__Impl::continuation_width()
{
    log_render__pass pass(font_, text_color_, {}, piece_widths_);
    return to_pixels(pass.measure_text(QString::fromWCharArray(log_display__continuation_mark)));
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
    if (!dirty.exchange(false))
        return;
    apply_pending_scroll();
    layout();
    request_draw();
}

void log_display__Impl::request_draw()
{
    needs_draw_ = true;
    canvas_->update();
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

    {
        CriticalSection_EntryWrapper guard(active_);
        horizontal_offset_ = r.horizontal.shown ? horizontal_bar_->value() : 0;
        vertical_offset_ = r.vertical.shown ? vertical_bar_->value() : 0;
        horizontal_overflow_ = r.horizontal.amount;
        vertical_overflow_ = r.vertical.amount;
    }
    canvas_->setGeometry(r.canvas.x, r.canvas.y, r.canvas.width, r.canvas.height);
    if (r.canvas.width == 0 || r.canvas.height == 0)
        back_buffer_ = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
    needs_draw_ = true;
}

void log_display__Impl::paint(QPainter& painter, const QSize& canvas_size)
{
    if (!is_active())
        return;
    if (canvas_size.width() <= 0 || canvas_size.height() <= 0) {
        back_buffer_ = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
        return;
    }
    if (back_buffer_.size() != canvas_size) {
        back_buffer_ = QImage(canvas_size, QImage::Format_ARGB32_Premultiplied);
        needs_draw_ = true;
    }
    if (needs_draw_) {
        needs_draw_ = false;
        draw();
    }
    painter.drawImage(0, 0, back_buffer_);
}

void log_display__Impl::draw()
{
    CriticalSection_EntryWrapper paint_guard(active_);
    if (!active_.value)
        return;
    CriticalSection_EntryWrapper store_guard(store_lock);
    ++draw_count;

    QPainter painter(&back_buffer_);
    painter.fillRect(back_buffer_.rect(), *background_in_use_);

    const int lh = std::max(line_height_, 1);
    const int64_t first = log_display__first_row(vertical_offset_, lh);
    const int64_t buffer_height = back_buffer_.height();
    log_render__pass pass(
        font_, text_color_, [this](const std::wstring& name) { return get_color__named(name); },
        piece_widths_);
    static const QString continuation_lead = QString::fromWCharArray(log_display__continuation_mark);
    logbuf line;
    for (int64_t i = first; i < static_cast<int64_t>(visible_rows.size()); ++i) {
        const int64_t top = i * lh - vertical_offset_;
        if (top > buffer_height)
            break;
        log_display__row& row = *visible_rows[static_cast<size_t>(i)];
        row.line.unpack__with_packet(line, work_buffer);
        if (row.measured_for != measure_generation) {
            // Only its pieces: the row's width stays as the width index holds it.
            log_render__pass(font_, text_color_, {}, piece_widths_).measure(line, row.pieces);
            row.measured_for = measure_generation;
        }
        // A row paints only its own band: a larger font or a stack of
        // combining marks cannot reach the rows above and below.
        painter.setClipRect(QRect(0, static_cast<int>(top), back_buffer_.width(), lh));
        pass.draw(painter, line, row.pieces, QPointF(-horizontal_offset_, static_cast<qreal>(top)), 0,
                  back_buffer_.width(), row.continuation ? continuation_lead : QString());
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
        font_ = font;
        line_height_ = measured_line_height(font_);
        ++measure_generation;
        rebuild_width_index(true);
    }
    mark_dirty();
    layout();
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
