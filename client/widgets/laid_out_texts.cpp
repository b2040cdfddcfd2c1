#include "client/widgets/laid_out_texts.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPoint>

namespace
{
// Time labels bring a new text every second or so: the kept ones are let go
// at this many rather than piling up.
constexpr qsizetype texts_kept = 256;
} // namespace

const laid_out_texts::text& laid_out_texts::of(const QFont& font, const QString& s)
{
    if (!has_font_ || font != font_) {
        font_ = font;
        has_font_ = true;
        const QFontMetrics metrics(font_);
        ascent_ = metrics.ascent();
        height_ = metrics.height();
        texts_.clear();
    }
    auto it = texts_.constFind(s);
    if (it != texts_.constEnd())
        return it.value();
    if (texts_.size() >= texts_kept)
        texts_.clear();
    text t;
    t.width = QFontMetrics(font_).horizontalAdvance(s);
    t.line = QStaticText(s);
    t.line.setTextFormat(Qt::PlainText);
    t.line.prepare(QTransform(), font_);
    return texts_.insert(s, t).value();
}

void laid_out_texts::draw(QPainter& painter, const QPoint& baseline, const text& t) const
{
    painter.drawStaticText(QPoint(baseline.x(), baseline.y() - ascent_), t.line);
}
