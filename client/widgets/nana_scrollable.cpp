/*
 * Builds the scrollable panel from three nested widgets: an outer panel holding two scroll bars, a
 * viewport inside it, and the content panel inside the viewport. Every change ends in update: a
 * new content size, a new step, a forced bar, a moved bar or a resize of the outer panel. update
 * hands the sizes and the current bar values to nana_scrollable__layout and applies the result to
 * the bars, the viewport and the content panel, or passes the offsets to the layout callback. An
 * event filter on the outer panel collects wheel turns into whole notches, each scrolling by the
 * scroll step. nana_scrollable forwards each call to its Impl.
 */
#include "client/widgets/nana_scrollable.h"

#include "client/widgets/nana_scrollable__geometry.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>

namespace
{

// Qt reports one standard wheel notch as 120 units of angleDelta.
constexpr int wheel_units_per_step = 120;

// A panel that paints a two-colour gradient over its whole area when given one.
class nana_scrollable__panel : public QWidget
{
  public:
    // The auto-filled background paints the palette's Window colour whenever no gradient is set,
    // which set_background relies on.
    explicit nana_scrollable__panel(QWidget* parent) : QWidget(parent) { setAutoFillBackground(true); }

    // Stores the colours and the direction; paintEvent then fills over the palette background
    // until set_background clears the flag.
    void set_gradient(const QColor& first, const QColor& second, bool vertical)
    {
        first_ = first;
        second_ = second;
        vertical_ = vertical;
        has_gradient_ = true;
        update();
    }
    // Clearing the flag makes paintEvent draw nothing, so the palette colour set here is what
    // shows.
    void set_background(const QColor& color)
    {
        has_gradient_ = false;
        QPalette p = palette();
        p.setColor(QPalette::Window, color);
        setPalette(p);
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!has_gradient_)
            return;
        QPainter painter(this);
        const QRectF r = rect();
        // The gradient runs from top to bottom when vertical and from left to right otherwise,
        // across the whole widget.
        QLinearGradient g(r.topLeft(), vertical_ ? r.bottomLeft() : r.topRight());
        g.setColorAt(0, first_);
        g.setColorAt(1, second_);
        painter.fillRect(r, g);
    }

  private:
    QColor first_;
    QColor second_;
    bool vertical_ = true;
    bool has_gradient_ = false;
};

// Watches the outer panel. A resize relays the content, a wheel turn scrolls it, and a show
// repaints the panels. Returning false lets Qt deliver the event as usual; true ends it here.
class nana_scrollable__outer_filter : public QObject
{
  public:
    explicit nana_scrollable__outer_filter(nana_scrollable__Impl* owner) : owner_(owner) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Resize:
            owner_->update();
            return false;
        case QEvent::Wheel:
            owner_->on_wheel(static_cast<QWheelEvent*>(event));
            // Consumed, so the outer panel itself never handles the same turn a second time.
            return true;
        case QEvent::Show:
            // Repainting brings the content back after an expose without
            // hiding it, which would take the focus from a field being edited.
            owner_->inner->update();
            owner_->viewport->update();
            return false;
        default:
            return false;
        }
    }

  private:
    nana_scrollable__Impl* owner_;
};

// Used for the viewport and the outer panel, so any area that neither the content panel nor a bar
// covers shows black.
void set_black(QWidget* w)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Window, Qt::black);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

} // namespace

// All three panels start at rect until the first update places the viewport and the content panel.
nana_scrollable__Impl::nana_scrollable__Impl(QWidget* parent, const QRect& rect)
{
    outer = new nana_scrollable__panel(parent);
    outer->setGeometry(rect);
    // A QPointer becomes null if the parent deletes outer first, and the destructor checks it.
    outer_alive_ = outer;
    viewport = new QWidget(outer);
    viewport->setGeometry(rect);
    inner = new nana_scrollable__panel(viewport);
    inner->setGeometry(rect);
    // The content panel takes the parent's colours, while the viewport and the outer panel are set
    // to black below.
    inner->setPalette(parent ? parent->palette() : inner->palette());
    scrollbar__horizontal = new QScrollBar(Qt::Horizontal, outer);
    scrollbar__vertical = new QScrollBar(Qt::Vertical, outer);
    // The bars start hidden, with no size and an empty range; update alone decides when they
    // appear.
    scrollbar__horizontal->setGeometry(0, 0, 0, 0);
    scrollbar__vertical->setGeometry(0, 0, 0, 0);
    scrollbar__horizontal->hide();
    scrollbar__vertical->hide();
    for (QScrollBar* bar : {scrollbar__horizontal, scrollbar__vertical}) {
        bar->setRange(0, 0);
        // A value moved by the user relays the content. update blocks the bars' signals while it
        // sets values, so this never recurses.
        QObject::connect(bar, &QScrollBar::valueChanged, outer, [this] { update(); });
    }
    // Wheel turns that a child leaves unhandled reach the outer panel.
    outer_filter_ = std::make_unique<nana_scrollable__outer_filter>(this);
    outer->installEventFilter(outer_filter_.get());
    set_black(viewport);
    set_black(outer);
}

nana_scrollable__Impl::~nana_scrollable__Impl()
{
    // If the parent has already deleted outer, its child widgets went with it, so nothing here is
    // deleted twice.
    if (!outer_alive_)
        return;
    // Removed first, so the panel's events stop reaching this object while it is torn down.
    outer->removeEventFilter(outer_filter_.get());
    delete scrollbar__vertical;
    delete scrollbar__horizontal;
    delete inner;
    delete viewport;
    delete outer;
}

void nana_scrollable__Impl::set_layout_callback(layout_function fn)
{
    layout_callback = std::move(fn);
    layout_callback_set = true;
}

// A hidden bar counts as value 0, so a bar that reappears starts at the origin. For example, an
// outer panel of 200x100 with content of 150x300 and a bar size of 15 shows only the vertical bar.
// This leaves a view of 185x100, an amount of 200 and values from 0 to 199.
void nana_scrollable__Impl::update()
{
    nana_scrollable__input in;
    in.width = outer->width();
    in.height = outer->height();
    in.content_width = static_cast<uint32_t>(std::max(content_size.width(), 0));
    in.content_height = static_cast<uint32_t>(std::max(content_size.height(), 0));
    in.bar_size = scrollbar_size;
    in.scroll_step = scroll_step;
    in.force_horizontal = force__horizontal;
    in.force_vertical = force__vertical;
    in.layout_callback = layout_callback_set;
    in.horizontal_value = scrollbar__horizontal->isHidden() ? 0 : scrollbar__horizontal->value();
    in.vertical_value = scrollbar__vertical->isHidden() ? 0 : scrollbar__vertical->value();
    const nana_scrollable__result r = nana_scrollable__layout(in);

    // A hidden bar is given a range of 0 so its value reads 0. The page step is the view's extent,
    // never below 1.
    auto apply = [](QScrollBar* bar, const nana_scrollable__bar& b, int page) {
        // The values are final here; the update they would set off is this one.
        const QSignalBlocker block(bar);
        if (!b.shown) {
            bar->hide();
            bar->setRange(0, 0);
            return;
        }
        bar->setGeometry(b.rect);
        bar->setRange(0, nana_scrollable__last_value(b.amount));
        bar->setSingleStep(b.step);
        bar->setPageStep(std::max(page, 1));
        bar->setValue(b.value);
        bar->show();
    };
    apply(scrollbar__horizontal, r.horizontal, r.view_width);
    apply(scrollbar__vertical, r.vertical, r.view_height);
    // scroll_by works from this amount; a hidden vertical bar leaves it at 0, so scrolling then
    // returns 0.
    vertical_amount = r.vertical.shown ? r.vertical.amount : 0;

    viewport->setGeometry(r.viewport);
    inner->setGeometry(r.inner);
    // With a callback, the layout makes the content panel fill the viewport, and the callback
    // places the content itself using the offsets and the view size.
    if (layout_callback_set)
        layout_callback(r.horizontal.value, r.vertical.value, static_cast<unsigned>(r.view_width),
                        static_cast<unsigned>(r.view_height));
    viewport->show();
    inner->show();
}

// The new offset is set with signals blocked and followed by a single update. For example, a value
// of 190 with an amount of 200 and a delta of 20 clamps to 200 and then to the last value, 199.
void nana_scrollable__Impl::scroll_by(int delta)
{
    const int current = scrollbar__vertical->isHidden() ? 0 : scrollbar__vertical->value();
    const int next = nana_scrollable__scroll_by(current, vertical_amount, delta);
    if (next != current) {
        const QSignalBlocker block(scrollbar__vertical);
        scrollbar__vertical->setValue(next);
        scrollbar__vertical->update();
    }
    update();
}

void nana_scrollable__Impl::on_wheel(QWheelEvent* event)
{
    const QPoint d = event->angleDelta();
    // The horizontal delta is used when the vertical one is zero, so a sideways turn also scrolls
    // vertically. Small deltas add up across events, and a remainder carries over to the next
    // event.
    wheel_accumulated_ += d.y() != 0 ? d.y() : d.x();
    wheel_accumulated_ =
        std::clamp(wheel_accumulated_, -100 * wheel_units_per_step, 100 * wheel_units_per_step);
    // Capped at 2^24, so the conversion to int stays positive and in range.
    const int step = static_cast<int>(std::min<uint32_t>(scroll_step, 1u << 24));
    // Positive turns away from the user: up.
    while (wheel_accumulated_ >= wheel_units_per_step) {
        wheel_accumulated_ -= wheel_units_per_step;
        scroll_by(-step);
    }
    while (wheel_accumulated_ <= -wheel_units_per_step) {
        wheel_accumulated_ += wheel_units_per_step;
        scroll_by(step);
    }
    // Accepted, so the event does not propagate further.
    event->accept();
}

// nana_scrollable

nana_scrollable::nana_scrollable(QWidget* parent, const QRect& rect)
    : impl_(std::make_unique<nana_scrollable__Impl>(parent, rect))
{
}

// Destroying the Impl deletes the panels and the bars, unless the parent already has.
nana_scrollable::~nana_scrollable() = default;

// The layout is redone at once; a negative size counts as 0.
void nana_scrollable::set_content_size(const QSize& size)
{
    impl_->content_size = size;
    impl_->update();
}

// Sets both the vertical bar's single step and the distance one wheel notch scrolls. The layout
// uses 1 for the bar when step is 0.
void nana_scrollable::set_scroll_step(uint32_t step)
{
    impl_->scroll_step = step;
    impl_->update();
}

void nana_scrollable::scroll_by(int delta)
{
    impl_->scroll_by(delta);
}

void nana_scrollable::OnWheel(QWheelEvent* event)
{
    impl_->on_wheel(event);
}

// A forced bar shows even when the content fits.
void nana_scrollable::force_scrollbar__vertical(bool force)
{
    impl_->force__vertical = force;
    impl_->update();
}

void nana_scrollable::force_scrollbar__horizontal(bool force)
{
    impl_->force__horizontal = force;
    impl_->update();
}

void nana_scrollable::force_scrollbars()
{
    impl_->force__vertical = true;
    impl_->force__horizontal = true;
    impl_->update();
}

uint32_t nana_scrollable::scrollbar_size() const
{
    return impl_->scrollbar_size;
}

QWidget& nana_scrollable::panel__outer()
{
    return *impl_->outer;
}

QWidget& nana_scrollable::panel__inner()
{
    return *impl_->inner;
}

// The constructor creates inner and outer as nana_scrollable__panel, which these static_casts rely
// on.
void nana_scrollable::gradient(const QColor& first, const QColor& second, bool vertical)
{
    static_cast<nana_scrollable__panel*>(impl_->inner)->set_gradient(first, second, vertical);
}

void nana_scrollable::background(const QColor& color)
{
    static_cast<nana_scrollable__panel*>(impl_->inner)->set_background(color);
}

void nana_scrollable::gradient__surrounding(const QColor& first, const QColor& second, bool vertical)
{
    static_cast<nana_scrollable__panel*>(impl_->outer)->set_gradient(first, second, vertical);
}

void nana_scrollable::background__surrounding(const QColor& color)
{
    static_cast<nana_scrollable__panel*>(impl_->outer)->set_background(color);
}
