#pragma once
// A one-line colour field: a caption label, a text field and three sliders
// (red, green, blue) side by side. The strip previews its own colour: label,
// sliders and background take it, with black or white text for contrast.
//
// Every change applies at once: a slider move (mouse, keys, wheel, track
// click) or a change of the field's text refreshes the strip and calls
// `on_change`; values the program sets on the sliders start no refresh of
// their own, so the text a user is typing is never rewritten under them.
// The field takes an RGB tuple ("1, 2, 3", parentheses and blanks allowed,
// missing parts 0) or an HTML code ("#RRGGBB", short forms padded with 0 on
// the right); a malformed text turns it red and gives black. A pasted block
// keeps only its first non-blank line. GUI thread only.
#include "foundation/std_str.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>

class QLabel;
class QLineEdit;
class QSlider;

// The field's reading of a text: the colour, or false and black.
bool color_picker__parse(const CStdStr<wchar_t>& text, QColor& out);

class inline__color_picker : public QWidget
{
  public:
    // Starts as a function that does nothing: the refreshes of construction
    // reach no owner.
    std::function<void(const QColor&)> on_change;

    inline__color_picker(QWidget* parent, const CStdStr<wchar_t>& caption, uint32_t caption_width,
                         const QColor& initial);
    ~inline__color_picker() override;

    QColor get_color() const;
    void set_color(const QColor& color);
    // "r, g, b" as the settings store it (parentheses dropped, decimal or
    // "0x" hexadecimal); anything but three parts logs an error and gives
    // black. A component outside 0..255 gives black with the field marked bad.
    void color(const CStdStr<wchar_t>& text);

    QLabel& label() { return *label_; }
    QLineEdit& text_field() { return *text_field_; }
    QSlider& slider(int index) { return *sliders[size_t(index)]; }
    uint32_t caption_width() const { return caption_width_; }
    // The caption width is a floor: the label grows to show the readout of
    // the widest colour whole. Owners of several strips line them up by
    // giving each the widest of their fitted widths.
    int fitted_caption_width() const;
    void set_caption_width(uint32_t width);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void layout();
    void refresh(bool rewrite_text);
    // Parses and marks the field good or bad.
    QColor parse_and_mark(const CStdStr<wchar_t>& text);
    void set_sliders(const QColor& color);
    void OnText__changed();
    void set_components(uint32_t red, uint32_t green, uint32_t blue);

    CStdStr<wchar_t> caption;
    uint32_t caption_width_ = 0;
    QLabel* label_ = nullptr;
    std::array<QSlider*, 3> sliders{};
    QLineEdit* text_field_ = nullptr;
    QColor field_background;
    QColor field_foreground;
};

// Owns one strip on a window and hands its changes to its own `on_change`.
class nana__color_picker
{
  public:
    std::function<void(const QColor&)> on_change;

    nana__color_picker(QWidget* window, const std::wstring& title, uint32_t caption_width,
                       const QColor& initial);
    ~nana__color_picker();
    nana__color_picker(const nana__color_picker&) = delete;
    nana__color_picker& operator=(const nana__color_picker&) = delete;

    QColor get_color() const;
    void set_color(const QColor& color);
    void color(const CStdStr<wchar_t>& text);
    // The strip itself: the owner places and sizes it; every resize lays it
    // out again. Null once the window has destroyed it.
    inline__color_picker* handle() const { return picker.data(); }

  private:
    QPointer<inline__color_picker> picker;
};
