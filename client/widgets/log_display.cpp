/*
 * Passes each public call of the log view to a log_display__Impl made in the constructor. The impl
 * holds the rows, filter, colours and drawing. This class owns the impl and passes on resizes.
 */
#include "client/widgets/log_display.h"

#include "client/widgets/log_display__impl.h"

#include <QResizeEvent>

log_display::log_display(QWidget* parent) : QWidget(parent)
{
    // Qt fills the view's own background wherever the impl's children do not cover it.
    setAutoFillBackground(true);
    // Made after the QWidget base exists, because the impl creates the canvas and the bars as
    // children of this widget.
    impl_ = std::make_unique<log_display__Impl>(this);
}

log_display::~log_display()
{
    // Reset here so the impl deletes its timers and children while the view is still whole, before
    // the QWidget destructor deletes any remaining children.
    impl_.reset();
}

void log_display::add_line(const logbuf& line, bool continue_formatting)
{
    impl_->add_line(line, continue_formatting);
}

void log_display::set_max_lines(uint32_t limit)
{
    impl_->set_max_lines(limit);
}

uint32_t log_display::max_lines()
{
    return impl_->max_lines();
}

void log_display::clear()
{
    impl_->clear();
}

uint32_t log_display::count()
{
    return impl_->count();
}

void log_display::set_filter(const CStdStr<wchar_t>& expression)
{
    impl_->set_filter(expression);
}

void log_display::set_filter(const std::string& utf8_expression)
{
    impl_->set_filter(utf8_expression);
}

CStdStr<wchar_t> log_display::get_filter()
{
    return impl_->get_filter();
}

bool log_display::has_filter()
{
    return impl_->has_filter();
}

CStdStr<wchar_t> log_display::get_text()
{
    return impl_->get_text();
}

void log_display::redraw()
{
    // Only marks the impl dirty; nothing is painted at once.
    impl_->mark_dirty();
}

void log_display::set_bgcolor(const QColor& color)
{
    impl_->set_bgcolor(color);
}

void log_display::set_bgcolor__ref(const QColor* color)
{
    impl_->set_bgcolor__ref(color);
}

void log_display::set_color__named(const std::wstring& name, const QColor& color)
{
    impl_->set_color__named(name, color);
}

void log_display::set_color__named(const std::wstring& name, const QColor* color)
{
    impl_->set_color__named(name, color);
}

QColor log_display::get_color__named(const std::wstring& name)
{
    return impl_->get_color__named(name);
}

void log_display::set_font(const QFont& font)
{
    impl_->set_font(font);
}

void log_display::set_active(bool active)
{
    impl_->set_active(active);
}

bool log_display::is_active()
{
    return impl_->is_active();
}

void log_display::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Guards against a resize while impl_ is unset, either before the constructor has set it or
    // after the destructor has reset it.
    if (impl_)
        impl_->layout();
}
