/*
 * Parses colour text and runs a one-line colour strip made of a label, a line edit and three
 * sliders. Typed or programmatic text goes through color_picker__parse, which parse_and_mark also
 * uses to mark the field good or bad. The parsed colour is then pushed onto the sliders with their
 * signals blocked. A slider move instead runs refresh(true), which reads the colour back, repaints
 * the strip, rewrites the field and calls on_change. The sliders are the only store of the current
 * colour.
 */
#include "client/widgets/color_picker.h"

#include "client/net/client_log.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/logbuf.h"
#include "foundation/text.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>

namespace
{

constexpr int text_field_width = 100;
const wchar_t text_field_tooltip[] =
    L"RGB tuples or HTML color-codes can be entered here.\r\n\r\n(red, green, blue)\r\n#RRGGBB";

QString qs(const CStdStr<wchar_t>& text)
{
    return QString::fromStdWString(text);
}

// True when the "(" at the front closes only at the very last character.
bool enclosed_in_parentheses(const CStdStr<wchar_t>& text)
{
    if (text.size() < 2 || text.front() != L'(' || text.back() != L')')
        return false;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'(')
            ++depth;
        else if (text[i] == L')')
            --depth;
        // If the depth falls to 0 before the last character, the first "(" closed early, as in
        // "(1)(2)" at index 2; a stray ")" that makes the depth negative fails the same way.
        if (depth <= 0 && i + 1 < text.size())
            return false;
    }
    return depth == 0;
}

int hex_digit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

bool parse_html(const CStdStr<wchar_t>& digits, QColor& out)
{
    // At most six digits are allowed. Shorter codes are padded with 0 on the right: "F0" becomes
    // F00000, which is red 240, green 0, blue 0, and a bare "#" gives black.
    if (digits.size() > 6)
        return false;
    CStdStr<wchar_t> padded = digits;
    while (padded.size() < 6)
        padded.push_back(L'0');
    int value[6] = {};
    for (size_t i = 0; i < 6; ++i) {
        value[i] = hex_digit(padded[i]);
        if (value[i] < 0)
            return false;
    }
    out = QColor(value[0] * 16 + value[1], value[2] * 16 + value[3], value[4] * 16 + value[5]);
    return true;
}

bool parse_tuple(const CStdStr<wchar_t>& text, QColor& out)
{
    // Parts are split on commas and trimmed. More than three parts fails, fewer leave the rest at
    // 0, and an empty part counts as 0, so "1,,3" gives (1, 0, 3).
    auto parts = ss_trim_all(ss_split(text, L",", false, -1));
    if (parts.size() > 3)
        return false;
    int rgb[3] = {};
    for (size_t i = 0; i < parts.size(); ++i) {
        int value = 0;
        for (wchar_t c : parts[i]) {
            if (c < L'0' || c > L'9')
                return false;
            value = value * 10 + (c - L'0');
            // The value is checked after every digit, so it never exceeds 2559 and cannot
            // overflow; "300" fails at its third digit. A sign or any other non-digit fails the
            // whole tuple.
            if (value > 255)
                return false;
        }
        rgb[i] = value;
    }
    out = QColor(rgb[0], rgb[1], rgb[2]);
    return true;
}

void set_widget_colors(QWidget& widget, const QColor& background, const QColor& foreground)
{
    QPalette palette = widget.palette();
    for (auto role : {QPalette::Window, QPalette::Button, QPalette::Base})
        palette.setColor(role, background);
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        palette.setColor(role, foreground);
    widget.setPalette(palette);
    widget.setAutoFillBackground(true);
}

} // namespace

bool color_picker__parse(const CStdStr<wchar_t>& text, QColor& out)
{
    // Black is written first, so every failing path leaves out black.
    out = QColor(0, 0, 0);
    CStdStr<wchar_t> t = text;
    // Each pass trims blanks and strips one enclosing pair until the length stops changing. For
    // example, " ((1,2,3)) " goes from 11 to 7, then to 5, then stays at 5, ending as 1,2,3.
    for (;;) {
        const size_t before = t.size();
        t = ss_trim(t);
        if (enclosed_in_parentheses(t))
            t = t.substr(1, t.size() - 2);
        if (t.size() == before)
            break;
    }
    t = ss_trim(t);
    QColor parsed;
    // A leading # selects the HTML form and anything else the tuple form; parsed is copied to out
    // only on success.
    const bool ok =
        !t.empty() && t.front() == L'#' ? parse_html(t.substr(1), parsed) : parse_tuple(t, parsed);
    if (ok)
        out = parsed;
    return ok;
}

inline__color_picker::inline__color_picker(QWidget* parent, const CStdStr<wchar_t>& caption_text,
                                           uint32_t caption_width, const QColor& initial)
    : QWidget(parent), on_change([](const QColor&) {}), caption_width_(caption_width)
{
    if (parent)
        set_widget_colors(*this, parent->palette().color(QPalette::Window),
                          parent->palette().color(QPalette::WindowText));
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);
    for (auto& slider : sliders) {
        slider = new QSlider(Qt::Horizontal, this);
        slider->setRange(0, 255);
    }
    text_field_ = new QLineEdit(this);

    caption = caption_text;
    // Slider moves repaint the strip and rewrite the field; set_sliders blocks these signals, so
    // the program's own slider updates never trigger them.
    for (auto* slider : sliders)
        connect(slider, &QSlider::valueChanged, this, [this] { refresh(true); });
    set_sliders(initial);
    set_widget_colors(*this, QColor(0, 0, 0), QColor(255, 255, 255));
    parse_and_mark(ssformat(L"%u, %u, %u", unsigned(initial.red()), unsigned(initial.green()),
                            unsigned(initial.blue())));
    connect(text_field_, &QLineEdit::textChanged, this, [this] { OnText__changed(); });
    refresh(true);
    layout();
}

inline__color_picker::~inline__color_picker() = default;

QColor inline__color_picker::get_color() const
{
    return QColor(sliders[0]->value(), sliders[1]->value(), sliders[2]->value());
}

void inline__color_picker::set_color(const QColor& color)
{
    set_components(uint32_t(color.red()), uint32_t(color.green()), uint32_t(color.blue()));
}

void inline__color_picker::color(const CStdStr<wchar_t>& text)
{
    // Parentheses are removed anywhere in the text, not only at its ends, before the text is split
    // on commas.
    CStdStr<wchar_t> bare = text;
    bare.Replace(L"(", L"");
    bare.Replace(L")", L"");
    const auto parts = ss_split(bare, L",", false, -1);
    if (parts.size() != 3) {
        logbuf line = logbuf__ERROR(LOGBUF__HEADER());
        line.append(logbuf::text(std::wstring(L"RGB tuple is malformed")));
        client_log__write(line, true);
        set_components(0, 0, 0);
        return;
    }
    // A negative number wraps to a value far above 255 and so reads as bad.
    set_components(uint32_t(ss_to_int(parts[0])), uint32_t(ss_to_int(parts[1])),
                   uint32_t(ss_to_int(parts[2])));
}

void inline__color_picker::set_components(uint32_t red, uint32_t green, uint32_t blue)
{
    // Formatting and then parsing lets parse_and_mark judge the range. For example, (300, 0, 0)
    // fails: the sliders go to black, the field is marked bad and it still shows (300, 0, 0).
    const CStdStr<wchar_t> t = ssformat(L"(%u, %u, %u)", red, green, blue);
    const QColor p = parse_and_mark(t);
    set_sliders(p);
    {
        const QSignalBlocker block(text_field_);
        text_field_->setText(qs(t));
    }
    // The text path is run by hand because the setText above was blocked. It ends in
    // refresh(false) and on_change, and then on_change is called once more with the parsed colour.
    OnText__changed();
    on_change(p);
}

void inline__color_picker::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layout();
}

int inline__color_picker::fitted_caption_width() const
{
    const QString widest = qs(caption) + QStringLiteral(" | RGB(255, 255, 255)");
    // The width is the caption plus the longest readout, " | RGB(255, 255, 255)", plus the label's
    // margins and frame on both sides and 6 more pixels, and never less than caption_width_.
    return std::max(int(caption_width_), label_->fontMetrics().horizontalAdvance(widest) +
                                             2 * label_->margin() + 2 * label_->frameWidth() + 6);
}

void inline__color_picker::set_caption_width(uint32_t width)
{
    if (width == caption_width_)
        return;
    caption_width_ = width;
    layout();
}

void inline__color_picker::layout()
{
    const int h = height();
    // The label spans x 0 to x0, then comes the 100 px field, then the three sliders from x0 + 100
    // onward, all at the strip's full height.
    const int x0 = fitted_caption_width();
    nana__set_rect(*label_, 0, 0, x0, h);
    nana__set_rect(*text_field_, x0, 0, text_field_width, h);
    nana__arrange_row(*this, x0 + text_field_width, 0, h, {sliders[0], sliders[1], sliders[2]});
}

void inline__color_picker::set_sliders(const QColor& color)
{
    const int values[3] = {color.red(), color.green(), color.blue()};
    for (size_t i = 0; i < 3; ++i) {
        // Each slider is blocked so these values do not run refresh(true), which would rewrite the
        // text the user is typing.
        const QSignalBlocker block(sliders[i]);
        sliders[i]->setValue(values[i]);
    }
}

QColor inline__color_picker::parse_and_mark(const CStdStr<wchar_t>& text)
{
    QColor parsed;
    const bool ok = color_picker__parse(text, parsed);
    const QColor background = ok ? color__good() : color__bad();
    const QColor foreground = nana__contrast_color(background);
    // The palette is reapplied only when the colours change, so typing that stays good or stays
    // bad does not reset it on every keystroke.
    if (background != field_background || foreground != field_foreground) {
        field_background = background;
        field_foreground = foreground;
        set_widget_colors(*text_field_, background, foreground);
    }
    return parsed;
}

void inline__color_picker::OnText__changed()
{
    const CStdStr<wchar_t> text = text_field_->text().toStdWString();
    CStdStr<wchar_t> first;
    // The first line that is not blank after trimming wins; if there is no such line, first stays
    // empty.
    for (const auto& line : ss_split(ss_normalize_newlines(text), L"\n", false, -1)) {
        const CStdStr<wchar_t> trimmed = ss_trim(line);
        if (!trimmed.empty()) {
            first = trimmed;
            break;
        }
    }
    if (text.find_first_of(L"\r\n") != CStdStr<wchar_t>::npos) {
        const QSignalBlocker block(text_field_);
        text_field_->setText(qs(first));
    }
    set_sliders(parse_and_mark(first));
    refresh(false);
}

void inline__color_picker::refresh(bool rewrite_text)
{
    const QColor col = get_color();
    const QColor k = nana__contrast_color(col);
    const CStdStr<wchar_t> readout = caption + ssformat(L" | RGB(%u, %u, %u)", unsigned(col.red()),
                                                        unsigned(col.green()), unsigned(col.blue()));
    set_widget_colors(*label_, col, k);
    label_->setText(qs(readout));
    label_->setToolTip(Qt::convertFromPlainText(qs(readout)));
    text_field_->setToolTip(Qt::convertFromPlainText(QString::fromWCharArray(text_field_tooltip)));
    for (auto* slider : sliders) {
        slider->setToolTip(Qt::convertFromPlainText(qs(readout)));
        set_widget_colors(*slider, col, k);
        // The style draws groove and handle in shades of the button colour:
        // in the strip's own colour they would vanish on a black row.
        QPalette palette = slider->palette();
        palette.setColor(QPalette::Button, k);
        slider->setPalette(palette);
    }
    // Slider moves and construction normalise the field to (r, g, b) and mark it again.
    if (rewrite_text) {
        const CStdStr<wchar_t> t =
            ssformat(L"(%u, %u, %u)", unsigned(col.red()), unsigned(col.green()), unsigned(col.blue()));
        {
            const QSignalBlocker block(text_field_);
            text_field_->setText(qs(t));
        }
        parse_and_mark(t);
    }
    set_widget_colors(*this, col, k);
    on_change(col);
}

nana__color_picker::nana__color_picker(QWidget* window, const std::wstring& title, uint32_t caption_width,
                                       const QColor& initial)
    : on_change([](const QColor&) {}),
      picker(new inline__color_picker(window, CStdStr<wchar_t>(title), caption_width, initial))
{
    // The strip's changes are forwarded through this object's own on_change, which the owner can
    // replace at any time.
    picker->on_change = [this](const QColor& color) { on_change(color); };
}

nana__color_picker::~nana__color_picker()
{
    // If the window has already destroyed the strip, the QPointer is null and this delete does
    // nothing.
    delete picker.data();
}

QColor nana__color_picker::get_color() const
{
    return picker ? picker->get_color() : QColor(0, 0, 0);
}

void nana__color_picker::set_color(const QColor& color)
{
    if (picker)
        picker->set_color(color);
}

void nana__color_picker::color(const CStdStr<wchar_t>& text)
{
    if (picker)
        picker->color(text);
}
