/*
 * Keeps a cell's picture, caption, colours and flags in a state object shared by the owner and its
 * child window. Setters change the state and ask the window to repaint. The window's paintEvent
 * copies the state into a look and draws through nana__image__paint. The window refers to the
 * state by reference, and the state watches the window through a QPointer, so refresh is skipped
 * once the parent has deleted the window. Operations that need the window go through ready, which
 * throws before init.
 */
#include "client/widgets/image_widget.h"

#include "client/widgets/image_painter.h"
#include "client/widgets/image_picture.h"
#include "foundation/encoding.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

// Outside the unnamed namespace: the state, which has linkage, points to it.
class nana__image__window : public QWidget
{
  public:
    nana__image__window(QWidget* parent, nana__image__Impl& state) : QWidget(parent), impl(state) {}

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    // Must outlive the window, which is why the owner's destructor deletes the window.
    nana__image__Impl& impl;
};

struct nana__image__Impl {
    bool row_hovered = false;
    bool mouse_over = false;
    bool selected = false;
    QString caption;
    QImage picture;
    QColor background{0, 0, 0};
    QColor foreground{0, 0, 0};
    QFont font;
    // The parent may delete the window first.
    QPointer<nana__image__window> window;

    void refresh()
    {
        if (window)
            window->update();
    }
};

void nana__image__window::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    nana__image__look look;
    look.background = impl.background;
    look.foreground = impl.foreground;
    look.font = impl.font;
    look.selected = impl.selected;
    // The tint shows for a hover the list reports through set_hovered as well as for the mouse
    // over this window itself.
    look.hovered = impl.row_hovered || impl.mouse_over;
    nana__image__paint(painter, rect(), impl.picture, impl.caption, look);
}

void nana__image__window::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    impl.mouse_over = true;
    update();
}

void nana__image__window::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    impl.mouse_over = false;
    update();
}

nana__image::nana__image() : impl(std::make_unique<nana__image__Impl>()) {}

nana__image::nana__image(QWidget* parent) : nana__image()
{
    init(parent);
}

nana__image::~nana__image()
{
    // Deleted here because the parent may outlive this object, and the window would otherwise keep
    // a reference to freed state.
    if (impl->window)
        delete impl->window.data();
}

void nana__image::init(QWidget* parent)
{
    // Once made, the window and all it shows stay: the hover follows the
    // window's own enter and leave events, so there is no tracking to reset.
    if (impl->window)
        return;
    if (!parent)
        throw std::runtime_error("nana__image::init : no parent window");
    auto* window = new nana__image__window(parent, *impl);
    // Fits paint, which fills the whole rectangle with the background before drawing anything
    // else.
    window->setAttribute(Qt::WA_OpaquePaintEvent);
    window->setAttribute(Qt::WA_Hover);
    // Starts with no area; the owner places it through move or size.
    window->setGeometry(QRect());
    impl->window = window;
    // The background starts as the colour of the parent's background role.
    impl->background = parent->palette().color(parent->backgroundRole());
    impl->font = window->font();
    window->show();
    impl->refresh();
}

// The name passed goes into the message, so set_text before init throws "nana__image::set_text :
// not initialised".
nana__image__Impl& nana__image::ready(const char* operation) const
{
    if (!impl->window)
        throw std::runtime_error(std::string("nana__image::") + operation + " : not initialised");
    return *impl;
}

QWidget& nana__image::events()
{
    return *ready("events").window;
}

QPoint nana__image::pos() const
{
    // Unlike the operations that go through ready, the read-only queries give zero before init
    // instead of throwing.
    return impl->window ? impl->window->pos() : QPoint(0, 0);
}

QSize nana__image::size() const
{
    return impl->window ? impl->window->size() : QSize(0, 0);
}

void nana__image::size(const QSize& new_size)
{
    ready("size").window->resize(new_size);
}

void nana__image::move(const QRect& rect)
{
    // move and focus do nothing before init.
    if (impl->window)
        impl->window->setGeometry(rect);
}

void nana__image::focus()
{
    if (impl->window)
        impl->window->setFocus();
}

QColor nana__image::get_bgcolor() const
{
    // Before init this reads black, which matches the state's defaults.
    return impl->window ? impl->background : QColor(0, 0, 0);
}

QColor nana__image::get_fgcolor() const
{
    return impl->window ? impl->foreground : QColor(0, 0, 0);
}

void nana__image::set_bgcolor(const QColor& color)
{
    // A colour set before init is dropped, and init sets the background from the parent anyway.
    if (!impl->window)
        return;
    impl->background = color;
    impl->refresh();
}

void nana__image::set_fgcolor(const QColor& color)
{
    if (!impl->window)
        return;
    impl->foreground = color;
    impl->refresh();
}

void nana__image::redraw()
{
    ready("redraw").refresh();
}

void nana__image::set_selected(bool selected)
{
    nana__image__Impl& state = ready("set_selected");
    state.selected = selected;
    state.refresh();
}

void nana__image::set_text(const std::wstring& caption)
{
    nana__image__Impl& state = ready("set_text");
    state.caption = QString::fromStdWString(caption);
    state.refresh();
}

void nana__image::set_text(const std::string& utf8)
{
    // Converted to a wide string so that both overloads store the caption the same way.
    set_text(std::wstring(ss_utf8_to_wide(utf8)));
}

void nana__image::set_hovered(bool hovered)
{
    nana__image__Impl& state = ready("set_hovered");
    if (state.row_hovered == hovered)
        return;
    state.row_hovered = hovered;
    state.refresh();
}

void nana__image::set_font(const QFont& font)
{
    nana__image__Impl& state = ready("set_font");
    // Point sizes count as equal within double epsilon. A font that differs only in weight or
    // style returns early and is not stored.
    const bool same_size =
        std::fabs(font.pointSizeF() - state.font.pointSizeF()) < std::numeric_limits<double>::epsilon();
    if (same_size && font.family() == state.font.family())
        return;
    state.font = font;
    state.refresh();
}

void nana__image::set_image(const std::vector<uint8_t>& data, int32_t width, int32_t height)
{
    nana__image__Impl& state = ready("set_image");
    // A wrong size or length still replaces the picture, with the black or null image that decode
    // returns.
    state.picture = nana__image__decode(data, width, height);
    state.refresh();
}
