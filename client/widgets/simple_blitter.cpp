/*
 * Every setter goes through assign or assign_color under the lock and calls request_repaint only
 * on a change. request_repaint updates directly on the GUI thread and queues a single update from
 * other threads. paintEvent copies the state under the lock and lays the static text out again
 * only when the text, size or font family changed. It then refreshes the cached ideal height,
 * fills the frame and background, and draws the line at the inset.
 */
#include "client/widgets/simple_blitter.h"

#include "client/widgets/shown_text.h"
#include "foundation/encoding.h"

#include <QFontMetrics>
#include <QMetaObject>
#include <QPainter>
#include <QThread>

#include <cmath>
#include <stdexcept>

namespace
{
const char sample_text[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Fixes weight, slant and decorations so that only the family and size vary between the measured
// font and the drawn one.
QFont label_font(const QString& family, double points)
{
    QFont font(family);
    font.setPointSizeF(points);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    return font;
}

QWidget* checked_parent(QWidget* parent)
{
    // Runs in the base initialiser, so a missing parent throws before the QWidget base is built.
    if (!parent)
        throw std::runtime_error("SimpleBlitter::SimpleBlitter : no parent window");
    return parent;
}

// Assigns and reports whether anything changed; the caller repaints after
// releasing the lock.
template <typename T> bool assign(std::mutex& lock, T& field, const T& value)
{
    std::lock_guard<std::mutex> guard(lock);
    if (field == value)
        return false;
    field = value;
    return true;
}

bool assign_color(std::mutex& lock, QColor& field, const QColor& value)
{
    std::lock_guard<std::mutex> guard(lock);
    // Compares the packed 8-bit ARGB values, so colours that differ only in colour spec or in
    // precision beyond 8 bits count as equal.
    if (field.rgba() == value.rgba())
        return false;
    field = value;
    return true;
}
} // namespace

SimpleBlitter::SimpleBlitter(QWidget* parent, bool visible) : SimpleBlitter(parent, QRect(), visible) {}

SimpleBlitter::SimpleBlitter(QWidget* parent, const QRect& rect, bool visible)
    : QWidget(checked_parent(parent))
{
    setGeometry(rect);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Uses the default 14 points and 2-pixel inset; for example, a font height of 17 gives 17 +
    // 2*2 = 21.
    cached_ideal_height = measure_ideal_height(font_size, inset);
    setVisible(visible);
}

SimpleBlitter::~SimpleBlitter() = default;

uint32_t SimpleBlitter::measure_ideal_height(double points, uint32_t inset_px) const
{
    const QFontMetrics metrics(label_font(font().family(), points));
    return uint32_t(metrics.height()) + 2u * inset_px;
}

void SimpleBlitter::request_repaint()
{
    // On the GUI thread update() is called at once, since Qt already merges repeated updates into
    // one paint.
    if (QThread::currentThread() == thread()) {
        update();
        return;
    }
    // One queued repaint covers any number of changes before it runs; if the
    // label goes first, Qt drops the call with it.
    if (repaint_queued.exchange(true))
        return;
    // The lambda runs on the label's thread. The flag is cleared before update(), so a change made
    // after that point queues a new repaint.
    QMetaObject::invokeMethod(
        this,
        [this] {
            repaint_queued = false;
            update();
        },
        Qt::QueuedConnection);
}

void SimpleBlitter::set_text(const std::wstring& value)
{
    // Converted to UTF-8 so that all three overloads store and compare the same form.
    set_text(ss_wide_to_utf8(value));
}
void SimpleBlitter::set_text(const char* utf8)
{
    // A null pointer is taken as empty text.
    set_text(std::string(utf8 ? utf8 : ""));
}
void SimpleBlitter::set_text(const std::string& utf8)
{
    if (assign(lock, text, utf8))
        request_repaint();
}

std::string SimpleBlitter::get_text() const
{
    std::lock_guard<std::mutex> guard(lock);
    return text;
}

void SimpleBlitter::set_inset(uint32_t pixels)
{
    if (assign(lock, inset, pixels))
        request_repaint();
}

uint32_t SimpleBlitter::get_inset() const
{
    std::lock_guard<std::mutex> guard(lock);
    return inset;
}

void SimpleBlitter::set_font_size(double points)
{
    // QFont cannot take these, and a NaN would count as a change every time.
    if (!std::isfinite(points) || points <= 0.0)
        return;
    if (assign(lock, font_size, points))
        request_repaint();
}

double SimpleBlitter::get_font_size() const
{
    std::lock_guard<std::mutex> guard(lock);
    return font_size;
}

uint32_t SimpleBlitter::ideal_height() const
{
    std::lock_guard<std::mutex> guard(lock);
    return cached_ideal_height;
}

void SimpleBlitter::set_bgcolor(const QColor& color)
{
    if (assign_color(lock, bg_color, color))
        request_repaint();
}

QColor SimpleBlitter::get_bgcolor() const
{
    std::lock_guard<std::mutex> guard(lock);
    return bg_color;
}

void SimpleBlitter::set_fgcolor(const QColor& color)
{
    if (assign_color(lock, fg_color, color))
        request_repaint();
}

QColor SimpleBlitter::get_fgcolor() const
{
    std::lock_guard<std::mutex> guard(lock);
    return fg_color;
}

void SimpleBlitter::set_centered(bool value)
{
    if (assign(lock, centered, value))
        request_repaint();
}

bool SimpleBlitter::get_centered() const
{
    std::lock_guard<std::mutex> guard(lock);
    return centered;
}

void SimpleBlitter::paintEvent(QPaintEvent*)
{
    // A copy of the state, so that no other thread waits while text is laid out.
    std::string shown_text;
    uint32_t shown_inset;
    double points;
    bool centre;
    QColor frame, background, foreground;
    {
        std::lock_guard<std::mutex> guard(lock);
        shown_text = text;
        shown_inset = inset;
        points = font_size;
        centre = centered;
        frame = frame_color;
        background = bg_color;
        foreground = fg_color;
    }
    const QString family = font().family();
    // Inset and colours are not part of this key, because they only move or tint the prepared
    // line.
    if (!laid_out_valid || laid_out.text != shown_text || laid_out.points != points ||
        laid_out.family != family) {
        laid_out.text = shown_text;
        laid_out.points = points;
        laid_out.family = family;
        laid_out.font = label_font(family, points);
        const QFontMetrics metrics(laid_out.font);
        laid_out.height = metrics.height();
        // A label may name a server's rule or address: drawn and measured in
        // the order stored, and as plain text whatever it holds.
        const QString line =
            shown_text__drawn(QString::fromUtf8(shown_text.data(), qsizetype(shown_text.size())));
        // The width is measured on the drawn form, override and marks included, so centring
        // matches what is painted.
        laid_out.width = metrics.horizontalAdvance(line);
        laid_out.line = QStaticText(line);
        laid_out.line.setTextFormat(Qt::PlainText);
        // Prepared once with the identity transform, so later paints draw the cached layout
        // without laying it out again.
        laid_out.line.prepare(QTransform(), laid_out.font);
        laid_out_valid = true;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // Recomputed on every paint because the inset can change without a relayout; for example,
        // height 17 and inset 3 give 23.
        cached_ideal_height = uint32_t(laid_out.height) + 2u * shown_inset;
    }

    QPainter painter(this);
    const int64_t w = width();
    const int64_t h = height();
    painter.fillRect(rect(), frame);
    const int64_t band = shown_inset;
    // When the inset is half the width or height or more, only the frame colour shows.
    if (w - 2 * band > 0 && h - 2 * band > 0)
        painter.fillRect(QRect(int(band), int(band), int(w - 2 * band), int(h - 2 * band)), background);

    // The text stands at the inset even when no inner area is left; the
    // label's edges cut whatever falls outside.
    if (shown_text.empty())
        return;
    // When the line is wider than the label, centring gives a negative x and both sides are cut by
    // the label's edges. For example, a label 100 wide and a text 140 wide give x = 50 - 70 = -20.
    const int x = centre ? int(w / 2 - laid_out.width / 2) : int(band);
    painter.setFont(laid_out.font);
    painter.setPen(foreground);
    painter.drawStaticText(QPoint(x, int(band)), laid_out.line);
}
