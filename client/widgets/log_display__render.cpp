#include "client/widgets/log_display__render.h"

#include "client/widgets/shown_text.h"

#include <QPainter>
#include <QString>

#include <algorithm>
#include <cmath>

double log_render__font_points(double requested, double fallback)
{
    if (std::isnan(requested))
        requested = fallback;
    if (std::isnan(requested))
        requested = log_render__min_points;
    return std::clamp(requested, log_render__min_points, log_render__max_points);
}

QColor log_render__color(const logbuf::color_value& value, const QColor& fallback)
{
    auto channel = [](double v, int fallback_channel) {
        if (std::isnan(v))
            return fallback_channel;
        return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0)));
    };
    double alpha = std::isnan(value.alpha) ? fallback.alphaF() : std::clamp(value.alpha, 0.0, 1.0);
    QColor out(channel(value.red, fallback.red()), channel(value.green, fallback.green()),
               channel(value.blue, fallback.blue()));
    out.setAlphaF(static_cast<float>(alpha));
    return out;
}

namespace
{

double points_of(const QFont& font)
{
    // A font set in pixels reports -1 points.
    return font.pointSizeF() > 0 ? font.pointSizeF() : 9.0;
}

QFont plain_font(QFont font)
{
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    return font;
}

} // namespace

log_render__pass::log_render__pass(const QFont& base_font, const QColor& base_color, named_lookup named)
    : base_font_(base_font), base_color_(base_color), named_(std::move(named))
{
}

const QFontMetricsF& log_render__pass::metrics()
{
    if (!metrics_)
        metrics_.emplace(font_);
    return *metrics_;
}

log_render__pass::extent log_render__pass::measure(const logbuf& line)
{
    return walk(line, nullptr, {}, 0, QString());
}

qreal log_render__pass::measure_text(const QString& text)
{
    return QFontMetricsF(base_font_).horizontalAdvance(text);
}

void log_render__pass::draw(QPainter& painter, const logbuf& line, QPointF top_left, qreal right_edge,
                            const QString& lead)
{
    walk(line, &painter, top_left, right_edge, lead);
}

log_render__pass::extent log_render__pass::walk(const logbuf& line, QPainter* painter, QPointF top_left,
                                                qreal right_edge, const QString& lead)
{
    font_ = base_font_;
    if (!painter || !drawn_before_)
        color_ = base_color_;
    metrics_.reset();
    if (painter) {
        drawn_before_ = true;
        // Each text is its own left-to-right paragraph: none takes its
        // direction from a right-to-left first letter.
        painter->setLayoutDirection(Qt::LeftToRight);
        painter->setFont(font_);
        painter->setPen(color_);
    }

    extent out;
    qreal x = top_left.x();
    if (!lead.isEmpty()) {
        const QFontMetricsF& fm = metrics();
        const qreal advance = fm.horizontalAdvance(lead);
        if (painter)
            painter->drawText(QPointF(x, top_left.y() + fm.ascent()), lead);
        x += advance;
        out.width += advance;
    }
    int chunks_left = log_render__max_chunks;
    int chars_left = log_render__max_chars;
    for (const auto& chunk_ptr : line.chunks()) {
        if (chunks_left-- <= 0 || chars_left <= 0)
            break;
        const logbuf::abstracted& chunk = *chunk_ptr;
        switch (chunk.type_id()) {
        case logbuf::kind__color:
            color_ = log_render__color(static_cast<const logbuf::color&>(chunk).value, base_color_);
            break;
        case logbuf::kind__color_ptr: {
            const auto* v = static_cast<const logbuf::color_ptr&>(chunk).value;
            color_ = v ? log_render__color(*v, base_color_) : base_color_;
            break;
        }
        case logbuf::kind__color_named:
            if (painter)
                color_ =
                    named_ ? named_(static_cast<const logbuf::color_named&>(chunk).name) : QColor(Qt::black);
            break;
        case logbuf::kind__fontsize: {
            const double points = log_render__font_points(static_cast<const logbuf::fontsize&>(chunk).size,
                                                          points_of(base_font_));
            font_ = plain_font(font_);
            font_.setPointSizeF(points);
            metrics_.reset();
            break;
        }
        case logbuf::kind__fontface: {
            const std::wstring& face = static_cast<const logbuf::fontface&>(chunk).face;
            if (face.size() > log_render__max_face_chars)
                break;
            font_ = plain_font(font_);
            font_.setFamily(QString::fromStdWString(face));
            metrics_.reset();
            break;
        }
        case logbuf::kind__text:
        case logbuf::kind__format: {
            // Past the edge nothing more is drawn, but the colour chunks still
            // count: the next row starts with the colour this one leaves.
            if (painter && x > right_edge)
                break;
            const CStdStr<wchar_t> text = chunk.plain_text();
            const size_t take = std::min<size_t>(text.size(), static_cast<size_t>(chars_left));
            chars_left -= static_cast<int>(std::max<size_t>(take, 1));
            const QString s =
                shown_text__stored_order(QString::fromWCharArray(text.data(), static_cast<qsizetype>(take)));
            const QFontMetricsF& fm = metrics();
            const qreal advance = fm.horizontalAdvance(s);
            out.height = std::max(out.height, fm.height());
            if (painter) {
                if (x + advance >= 0 && !s.isEmpty()) {
                    painter->setFont(font_);
                    painter->setPen(color_);
                    painter->drawText(QPointF(x, top_left.y() + fm.ascent()), s);
                }
            }
            x += advance;
            out.width += advance;
            break;
        }
        default:
            break;
        }
    }
    return out;
}
