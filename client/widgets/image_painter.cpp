#include "client/widgets/image_painter.h"

#include <QPainter>

#include <algorithm>

namespace
{

const QColor selection_color(51, 153, 255);
const QColor hover_color(119, 136, 153);

int towards_white(int channel)
{
    return int(0.4 * channel + 0.6 * 255.0 + 0.5);
}

// A light fill of the tint framed by a one-pixel line of the tint itself, mixed
// half and half into what is already drawn. Each pixel is painted once, so
// the frame is not mixed twice.
void apply_tint(QPainter& painter, const QRect& area, const QColor& tint)
{
    const int w = area.width(), h = area.height();
    if (w <= 0 || h <= 0)
        return;
    const QColor fill(towards_white(tint.red()), towards_white(tint.green()), towards_white(tint.blue()));
    const int x = area.x(), y = area.y();
    painter.setOpacity(0.5);
    if (w > 2 && h > 2)
        painter.fillRect(QRect(x + 1, y + 1, w - 2, h - 2), fill);
    painter.fillRect(QRect(x, y, w, 1), tint);
    if (h > 1)
        painter.fillRect(QRect(x, y + h - 1, w, 1), tint);
    if (h > 2) {
        painter.fillRect(QRect(x, y + 1, 1, h - 2), tint);
        if (w > 1)
            painter.fillRect(QRect(x + w - 1, y + 1, 1, h - 2), tint);
    }
    painter.setOpacity(1.0);
}

} // namespace

const QColor& nana__image__selection_color()
{
    return selection_color;
}
const QColor& nana__image__hover_color()
{
    return hover_color;
}

void nana__image__paint(QPainter& painter, const QRect& target, const QImage& picture, const QString& caption,
                        const nana__image__look& look)
{
    if (target.isEmpty())
        return;
    painter.save();
    painter.setClipRect(target, Qt::IntersectClip);
    painter.fillRect(target, look.background);

    // The picture fills a square at the left whatever its own proportions.
    const int side = std::min(target.width(), target.height());
    if (!picture.isNull())
        painter.drawImage(QRect(target.topLeft(), QSize(side, side)), picture, picture.rect());

    if (look.selected)
        apply_tint(painter, target, selection_color);
    if (look.hovered)
        apply_tint(painter, target, hover_color);

    if (!caption.isEmpty() && target.width() > side) {
        painter.setFont(look.font);
        painter.setPen(look.foreground);
        painter.drawText(QRect(target.x() + side, target.y(), target.width() - side, target.height()),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, caption);
    }
    painter.restore();
}
