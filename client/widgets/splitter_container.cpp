/*
 * Splits a parent widget into panes separated by draggable bars. splitter_container forwards to
 * splitter_container__Impl, which owns one nana_splitter per bar. Each nana_splitter keeps its
 * position as a fraction of the parent's extent and owns a bar widget that reports presses, moves
 * and releases back to the Impl. An event filter on the parent calls relayout on every resize,
 * which turns fractions into positions, clamps them and sets each pane to the rectangle between
 * its bars. Panes are laid out only after attach has made bars; clear removes the filter and the
 * bars.
 */
#include "client/widgets/splitter_container.h"

#include "client/widgets/splitter_container__geometry.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace
{

const std::vector<QColor>& splitter__colours_normal()
{
    // The last colour forms the bar's core; the dragging set differs only there, with red in place
    // of cyan.
    static const std::vector<QColor> colours{QColor(0, 0, 0), QColor(255, 255, 255), QColor(0, 200, 255)};
    return colours;
}

const std::vector<QColor>& splitter__colours_dragging()
{
    static const std::vector<QColor> colours{QColor(0, 0, 0), QColor(255, 255, 255), QColor(200, 0, 0)};
    return colours;
}

class splitter_bar_widget : public QWidget
{
  public:
    splitter_bar_widget(QWidget* parent, splitter_container__Impl* owner, nana_splitter* splitter)
        : QWidget(parent), owner_(owner), splitter_(splitter)
    {
        // Mouse tracking delivers moves even with no button pressed, but on_move ignores them
        // unless some bar is dragging.
        setMouseTracking(true);
    }

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const auto& colours = splitter_->dragging ? owner_->colours_dragging : owner_->colours_normal;
        // Each colour fills a rectangle inset 2 pixels further than the one before it. On a
        // 6-pixel bar, black covers 0–5 and white covers 2–3, while the third rectangle at inset 4
        // has width -2 and is skipped.
        for (size_t k = 0; k < colours.size(); ++k) {
            const int inset = static_cast<int>(2 * k);
            const QRect r(inset, inset, width() - 2 * inset, height() - 2 * inset);
            if (r.width() > 0 && r.height() > 0)
                painter.fillRect(r, colours[k]);
        }
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        owner_->on_press(splitter_);
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        // The position is local to this bar; on_move converts it to the parent's coordinates.
        owner_->on_move(splitter_, event->position().toPoint());
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        owner_->on_release();
        event->accept();
    }

  private:
    splitter_container__Impl* owner_;
    nana_splitter* splitter_;
};

// Lays the panes out again whenever the parent changes size.
class splitter_resize_filter : public QObject
{
  public:
    explicit splitter_resize_filter(splitter_container__Impl* owner) : owner_(owner) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            owner_->relayout();
        // Returns false so that the resize still reaches the parent itself.
        return false;
    }

  private:
    splitter_container__Impl* owner_;
};

} // namespace

// nana_splitter

nana_splitter::nana_splitter(splitter_container__Impl* owner, QWidget* parent, int position, bool is_vertical,
                             int bar_thickness, double initial_fraction)
    : owner_(owner), parent_(parent)
{
    // The bar is a child of the parent widget, not of this object, and the destructor deletes it
    // explicitly.
    bar_ = new splitter_bar_widget(parent_, owner_, this);
    bar_->setGeometry(0, 0, 0, 0);
    init__internal(position, is_vertical, static_cast<uint32_t>(std::max(bar_thickness, 0)),
                   initial_fraction);
}

nana_splitter::~nana_splitter()
{
    if (!bar_)
        return;
    // A grab the bar still holds is released before the bar is deleted, so the mouse is not left
    // grabbed by a widget that is gone.
    if (QWidget::mouseGrabber() == bar_)
        bar_->releaseMouse();
    delete bar_.data();
}

void nana_splitter::init__internal(int position, bool is_vertical, uint32_t bar_thickness,
                                   double initial_fraction)
{
    vertical = is_vertical;
    thickness = bar_thickness;
    dragging = false;
    fraction = initial_fraction;
    bar_->setCursor(vertical ? Qt::SizeVerCursor : Qt::SizeHorCursor);
    // With update_fraction set, the fraction is recomputed from the pixel position.
    // splitter__fraction_for also receives the previous fraction, which is how attach's even
    // spread survives a parent with no extent.
    set_position(position, true);
    bar_->show();
}

uint32_t nana_splitter::extent() const
{
    const QSize s = parent_size();
    return static_cast<uint32_t>(std::max(vertical ? s.height() : s.width(), 0));
}

void nana_splitter::set_position(int position, bool update_fraction)
{
    const QRect r = splitter__bar_rect(position, vertical, thickness, parent_size());
    if (update_fraction)
        fraction = splitter__fraction_for(position, extent(), fraction);
    // Geometry is set only when it changes, which avoids redundant moves on every relayout.
    if (bar_ && bar_->geometry() != r)
        bar_->setGeometry(r);
}

int nana_splitter::position() const
{
    // The pixel position comes from the fraction, so after a resize each bar keeps its proportion
    // of the parent.
    return splitter__position_of(fraction, extent());
}

double nana_splitter::fraction_of(int position) const
{
    return static_cast<double>(position) / static_cast<double>(extent());
}

QSize nana_splitter::parent_size() const
{
    return parent_ ? parent_->size() : QSize(0, 0);
}

void nana_splitter::apply_fraction()
{
    // Passing false keeps the fraction as it is, rather than rounding it again from the pixel
    // position on every resize.
    set_position(position(), false);
}

void nana_splitter::begin_drag()
{
    if (!bar_)
        return;
    // Only a visible bar grabs the mouse; a hidden one still enters the dragging state.
    if (bar_->isVisible())
        bar_->grabMouse();
    dragging = true;
    bar_->update();
}

void nana_splitter::end_drag()
{
    dragging = false;
    if (!bar_)
        return;
    if (QWidget::mouseGrabber() == bar_)
        bar_->releaseMouse();
    dragging = false;
    bar_->update();
}

// splitter_container__Impl

splitter_container__Impl::splitter_container__Impl()
    : colours_normal(splitter__colours_normal()), colours_dragging(splitter__colours_dragging())
{
}

splitter_container__Impl::~splitter_container__Impl()
{
    clear();
}

void splitter_container__Impl::attach(QWidget& parent, uint64_t count, bool vertical, int thickness)
{
    const QSize size = parent.size();
    // clear first removes the previous parent's filter and bars, so attach may be called again.
    clear();
    const uint32_t extent = static_cast<uint32_t>(std::max(vertical ? size.height() : size.width(), 0));
    // The bars are spaced evenly; for example, a width of 400 and 3 bars give a step of 100 and
    // positions 100, 200 and 300.
    const double step = static_cast<double>(extent) / static_cast<double>(count + 1);
    for (uint64_t i = 1; i <= count; ++i) {
        // Without an extent no position can give the fraction back; the bars
        // then keep an even spread until the parent has a size.
        const double even = static_cast<double>(i) / static_cast<double>(count + 1);
        auto bar = std::make_unique<nana_splitter>(this, &parent, static_cast<int>(std::trunc(i * step)),
                                                   vertical, thickness, even);
        splitters.push_back(std::move(bar));
    }
    // The filter is installed only when at least one bar exists, so with count 0 the parent is
    // neither filtered nor laid out.
    if (!splitters.empty()) {
        resize_handle = std::make_unique<splitter_resize_filter>(this);
        parent.installEventFilter(resize_handle.get());
        relayout();
    }
}

void splitter_container__Impl::set_pane(int index, QWidget* widget)
{
    if (index < 0)
        return;
    // An index past the end grows the list with null entries, which relayout skips.
    if (panes.size() <= static_cast<size_t>(index))
        panes.resize(static_cast<size_t>(index) + 1, nullptr);
    panes[static_cast<size_t>(index)] = widget;
    if (widget)
        widget->show();
}

std::vector<int> splitter_container__Impl::positions() const
{
    std::vector<int> out;
    for (const auto& s : splitters)
        out.push_back(s->position());
    return out;
}

void splitter_container__Impl::place_splitters()
{
    for (auto& s : splitters)
        s->apply_fraction();
}

void splitter_container__Impl::clamp_positions()
{
    if (splitters.empty())
        return;
    const auto changes = splitter__clamp(positions(), splitters.front()->extent());
    for (size_t i = 0; i < changes.size(); ++i)
        if (changes[i])
            splitters[i]->set_position(*changes[i], true);
}

void splitter_container__Impl::relayout()
{
    // The order matters: fractions become positions first, then clamping runs (it may rewrite
    // fractions), and only then do the panes follow the final positions.
    place_splitters();
    clamp_positions();
    if (splitters.empty()) {
        // Without bars, the first pane shrinks to an empty rectangle.
        if (!panes.empty() && panes[0])
            panes[0]->setGeometry(0, 0, 0, 0);
        return;
    }
    const auto& first = *splitters.front();
    // Trimmed using the first bar's direction and thickness, which every bar shares because attach
    // gives each the same values.
    const auto rects = splitter__trim_panes(pane_rectangles(), first.vertical, first.thickness);
    // Extra rectangles or extra panes, whichever list is longer, are left alone.
    for (size_t i = 0; i < rects.size() && i < panes.size(); ++i)
        if (panes[i])
            panes[i]->setGeometry(rects[i]);
}

void splitter_container__Impl::set_positions(const std::vector<double>& fractions)
{
    if (fractions.size() != splitters.size())
        throw std::runtime_error(
            "splitter_container__Impl:: number of positions does not match number of splitters");
    // Every fraction is checked before any is applied, so one bad entry leaves all bars unchanged.
    for (double f : fractions)
        if (!std::isfinite(f))
            throw std::runtime_error(
                "splitter_container__Impl::set_positions : fraction is not a finite number");
    for (size_t i = 0; i < fractions.size(); ++i)
        splitters[i]->fraction = std::clamp(fractions[i], 0.0, 1.0);
    clamp_positions();
    relayout();
}

void splitter_container__Impl::clear()
{
    // The filter is removed only while the parent is still alive.
    if (!splitters.empty() && resize_handle && splitters.front()->parent_alive())
        splitters.front()->parent()->removeEventFilter(resize_handle.get());
    resize_handle.reset();
    // Reset before the bars are destroyed so that on_press never compares against a pointer to a
    // deleted bar.
    last_pressed = nullptr;
    splitters.clear();
}

std::vector<QRect> splitter_container__Impl::pane_rectangles() const
{
    if (splitters.empty())
        return {QRect(0, 0, 0, 0)};
    const auto& first = *splitters.front();
    return splitter__pane_rectangles(positions(), first.vertical, first.parent_size());
}

QRect splitter_container__Impl::splitter_span(const nana_splitter* bar) const
{
    for (size_t i = 0; i < splitters.size(); ++i)
        if (splitters[i].get() == bar)
            return splitter__span(pane_rectangles(), i, bar->vertical);
    return {};
}

nana_splitter* splitter_container__Impl::dragging_bar() const
{
    for (const auto& s : splitters)
        if (s->dragging)
            return s.get();
    return nullptr;
}

void splitter_container__Impl::on_press(nana_splitter* bar)
{
    size_t pressed = 0;
    // A press on a bar that does not belong to this container is ignored.
    while (pressed < splitters.size() && splitters[pressed].get() != bar)
        ++pressed;
    if (pressed == splitters.size())
        return;
    std::optional<size_t> last;
    for (size_t i = 0; i < splitters.size(); ++i)
        if (splitters[i].get() == last_pressed)
            last = i;
    // splitter__press chooses which bar to drag from the positions, the pressed index, the
    // thickness and the last pressed bar. The dragged bar, r.drag, can therefore differ from the
    // one that was pressed.
    const auto r = splitter__press(positions(), pressed, bar->thickness, last);
    last_pressed = r.last_pressed ? splitters[*r.last_pressed].get() : nullptr;
    splitters[r.drag]->begin_drag();
}

void splitter_container__Impl::on_move(nana_splitter* bar, const QPoint& local)
{
    // The bar being dragged may not be the one under the pointer when two
    // bars overlap; the pointer is taken in the parent's coordinates.
    nana_splitter* dragged = dragging_bar();
    if (!dragged || !bar->bar())
        return;
    const QPoint p = local + bar->bar()->pos();
    const QSize size = dragged->parent_size();
    // A pointer that leaves the parent ends the drag, just as a release would.
    if (p.x() < 0 || p.y() < 0 || p.x() >= size.width() || p.y() >= size.height()) {
        dragged->end_drag();
        relayout();
        return;
    }
    const QRect span = splitter_span(dragged);
    const int along = dragged->vertical ? p.y() : p.x();
    const int from = dragged->vertical ? span.top() : span.left();
    const int to = dragged->vertical ? span.top() + span.height() : span.left() + span.width();
    // Clamped to the span between the neighbouring panes; std::max keeps the upper bound from
    // falling below the lower one.
    dragged->set_position(std::clamp(along, from, std::max(from, to)), true);
    relayout();
}

void splitter_container__Impl::on_release()
{
    // A release with no bar dragging, such as after the pointer left the parent, does nothing.
    if (nana_splitter* dragged = dragging_bar()) {
        dragged->end_drag();
        relayout();
    }
}

// splitter_container

splitter_container::splitter_container() : impl_(std::make_unique<splitter_container__Impl>()) {}

splitter_container::~splitter_container() = default;

void splitter_container::attach(QWidget& parent, uint64_t count, bool vertical, int thickness)
{
    impl_->attach(parent, count, vertical, thickness);
}

void splitter_container::set_pane(int index, QWidget* widget)
{
    impl_->set_pane(index, widget);
}

void splitter_container::update()
{
    impl_->update();
}

void splitter_container::set_positions(std::vector<double> fractions)
{
    impl_->set_positions(fractions);
}

void splitter_container::clear()
{
    impl_->clear();
}

std::vector<QRect> splitter_container::pane_rectangles() const
{
    return impl_->pane_rectangles();
}

QRect splitter_container::pane_rectangle(int index) const
{
    const auto rects = impl_->pane_rectangles();
    // An index outside the range gives an empty rectangle instead of throwing.
    if (index < 0 || static_cast<size_t>(index) >= rects.size())
        return QRect(0, 0, 0, 0);
    return rects[static_cast<size_t>(index)];
}

QRect splitter_container::splitter_span(const nana_splitter* bar) const
{
    return impl_->splitter_span(bar);
}

size_t splitter_container::count() const
{
    return impl_->splitters.size();
}

std::vector<std::unique_ptr<nana_splitter>>& splitter_container::splitters()
{
    return impl_->splitters;
}

void splitter_container::for_each(const std::function<void(nana_splitter*)>& fn)
{
    for (auto& s : impl_->splitters)
        fn(s.get());
}

// With no bars, the container is neither vertical nor horizontal.
bool splitter_container::is_vertical() const
{
    return !impl_->splitters.empty() && impl_->splitters.front()->vertical;
}

bool splitter_container::is_horizontal() const
{
    return !impl_->splitters.empty() && !impl_->splitters.front()->vertical;
}

uint16_t splitter_container::thickness() const
{
    // The thickness is read from the first bar and narrowed to 16 bits; it is 0 when there are no
    // bars.
    return impl_->splitters.empty() ? 0 : static_cast<uint16_t>(impl_->splitters.front()->thickness);
}
