#pragma once
// A panel that shows a content area larger than itself: callers put their
// widgets on the content panel of a declared size; bars show as needed, move
// the content, and the wheel scrolls it vertically wherever the pointer is
// over the panel. Content and surroundings can be painted with a gradient.
#include <QColor>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>

class QScrollBar;
class QWheelEvent;
class QWidget;
class nana_scrollable__Impl;

class nana_scrollable
{
  public:
    nana_scrollable(QWidget* parent, const QRect& rect);
    // Closes the panels; widgets created on the content panel go with it, so
    // a caller that holds its own must destroy them first or hold them by
    // QPointer.
    ~nana_scrollable();
    nana_scrollable(const nana_scrollable&) = delete;
    nana_scrollable& operator=(const nana_scrollable&) = delete;

    void set_content_size(const QSize& size);
    void set_scroll_step(uint32_t step);
    // Negative scrolls up.
    void scroll_by(int delta);
    // For child widgets that take the wheel themselves: install a filter that
    // passes their wheel events here.
    void OnWheel(QWheelEvent* event);
    void force_scrollbar__vertical(bool force);
    void force_scrollbar__horizontal(bool force);
    void force_scrollbars();
    uint32_t scrollbar_size() const;
    QWidget& panel__outer();
    QWidget& panel__inner();
    void gradient(const QColor& first, const QColor& second, bool vertical);
    void background(const QColor& color);
    void gradient__surrounding(const QColor& first, const QColor& second, bool vertical);
    void background__surrounding(const QColor& color);

    nana_scrollable__Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<nana_scrollable__Impl> impl_;
};

class nana_scrollable__Impl
{
  public:
    using layout_function = std::function<void(int horizontal_offset, int vertical_offset,
                                               unsigned view_width, unsigned view_height)>;

    nana_scrollable__Impl(QWidget* parent, const QRect& rect);
    ~nana_scrollable__Impl();

    void update();
    // The caller then places its own content; an empty function makes the
    // next update raise std::bad_function_call.
    void set_layout_callback(layout_function fn);
    void scroll_by(int delta);
    void on_wheel(QWheelEvent* event);

    QWidget* outer = nullptr;
    QWidget* viewport = nullptr;
    QWidget* inner = nullptr;
    QScrollBar* scrollbar__horizontal = nullptr;
    QScrollBar* scrollbar__vertical = nullptr;
    const uint32_t scrollbar_size = 15;
    QSize content_size{0, 0};
    uint32_t scroll_step = 1;
    bool layout_callback_set = false;
    layout_function layout_callback;
    bool force__vertical = false;
    bool force__horizontal = false;
    int vertical_amount = 0;

  private:
    // The parent may delete the panels first.
    QPointer<QWidget> outer_alive_;
    std::unique_ptr<class QObject> outer_filter_;
    int wheel_accumulated_ = 0;
};
