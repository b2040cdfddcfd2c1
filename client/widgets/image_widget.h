#pragma once
// A list cell's icon widget: a thin window over nana__image__paint that keeps
// the picture, caption, colours and flags, and tints itself while the mouse is
// over it. Built without a parent, it waits for init; the operations that need
// the window throw until then. GUI thread only.
#include <QColor>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QWidget;
struct nana__image__Impl;

class nana__image
{
  public:
    nana__image();
    explicit nana__image(QWidget* parent);
    ~nana__image();
    nana__image(const nana__image&) = delete;
    nana__image& operator=(const nana__image&) = delete;

    // Creates the window once; a second call changes nothing.
    void init(QWidget* parent);

    // The window whose events the owner filters (installEventFilter).
    QWidget& events();
    QPoint pos() const;
    QSize size() const;
    void size(const QSize& new_size);
    void move(const QRect& rect);
    void focus();
    QColor get_bgcolor() const;
    QColor get_fgcolor() const;
    void set_bgcolor(const QColor& color);
    void set_fgcolor(const QColor& color);

    void redraw();
    void set_selected(bool selected);
    void set_text(const std::wstring& caption);
    void set_text(const std::string& utf8);
    // The list row is under the mouse; repaints only on a change.
    void set_hovered(bool hovered);
    // Repaints only when the family or the point size changes.
    void set_font(const QFont& font);
    // See nana__image__decode for what is accepted.
    void set_image(const std::vector<uint8_t>& data, int32_t width, int32_t height);

  private:
    nana__image__Impl& ready(const char* operation) const;

    std::unique_ptr<nana__image__Impl> impl;
};
