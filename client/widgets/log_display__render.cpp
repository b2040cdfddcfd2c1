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

// The content of a text chunk, read in place.
const std::wstring& text_of(const logbuf::abstracted& chunk)
{
    if (chunk.type_id() == logbuf::kind__text)
        return static_cast<const logbuf::text&>(chunk).content;
    return static_cast<const logbuf::format&>(chunk).content;
}

// A direction control is drawn, and so measured, as the mark.
char32_t shown_code_point(char32_t c)
{
    return c <= 0xFFFF && shown_text__is_direction_control(char16_t(c)) ? char32_t(shown_text__mark) : c;
}

} // namespace

log_render__pass::log_render__pass(const QFont& base_font, const QColor& base_color, named_lookup named,
                                   log_display__advances& advances)
    : base_font_(base_font), base_color_(base_color), named_(std::move(named)), advances_(advances)
{
}

log_display__advance_table& log_render__pass::table()
{
    if (!table_)
        table_ = &advances_.of(font_);
    return *table_;
}

log_render__pass::extent log_render__pass::measure(const logbuf& line)
{
    return walk(line, nullptr, {}, 0, 0, QString());
}

qreal log_render__pass::advance_of(const QString& text)
{
    log_display__advance_table& t = table();
    qreal width = 0;
    log_display__each_code_point(text, [&](qsizetype, qsizetype, char32_t c) {
        width += t.advance(shown_code_point(c));
        return true;
    });
    return width;
}

qreal log_render__pass::measure_text(const QString& text)
{
    font_ = base_font_;
    table_ = nullptr;
    return advance_of(text);
}

void log_render__pass::draw(QPainter& painter, const logbuf& line, QPointF top_left, qreal left_edge,
                            qreal right_edge, const QString& lead)
{
    walk(line, &painter, top_left, left_edge, right_edge, lead);
}

qreal log_render__pass::draw_text(QPainter& painter, const std::wstring& text, size_t length, qreal x,
                                  qreal baseline, qreal left_edge, qreal right_edge)
{
    log_display__advance_table& t = table();
    const wchar_t* p = text.data();
    size_t i = 0;
    // What ends left of the view is only added up.
    while (i < length && x < left_edge) {
        const qreal a = t.advance(shown_code_point(char32_t(p[i])));
        if (x + a > left_edge)
            break;
        x += a;
        ++i;
    }
    bool drawn = false;
    auto draw_piece = [&](size_t from, size_t to, qreal at) {
        if (to <= from)
            return;
        if (!drawn) {
            painter.setFont(font_);
            painter.setPen(color_);
            drawn = true;
        }
        painter.drawText(QPointF(at, baseline),
                         shown_text__drawn(QString::fromWCharArray(p + from, qsizetype(to - from))));
        laid_out += to - from;
    };
    size_t start = i;
    qreal start_x = x;
    int stacked = 0;
    while (i < length) {
        const qreal a = t.advance(shown_code_point(char32_t(p[i])));
        if (a > 0) {
            if (x >= right_edge)
                break;
            stacked = 0;
        } else if (++stacked > log_render__max_stacked) {
            // The rest of the stack goes undrawn; the text after it is a piece of its own.
            draw_piece(start, i, start_x);
            while (i < length && t.advance(shown_code_point(char32_t(p[i]))) <= 0)
                ++i;
            start = i;
            start_x = x;
            stacked = 0;
            continue;
        }
        x += a;
        ++i;
    }
    draw_piece(start, i, start_x);
    return i < length ? std::max(x, right_edge) : x;
}

log_render__pass::extent log_render__pass::walk(const logbuf& line, QPainter* painter, QPointF top_left,
                                                qreal left_edge, qreal right_edge, const QString& lead)
{
    font_ = base_font_;
    table_ = nullptr;
    if (!painter || !drawn_before_)
        color_ = base_color_;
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
        const qreal advance = advance_of(lead);
        if (painter) {
            painter->drawText(QPointF(x, top_left.y() + table().metrics().ascent()), shown_text__drawn(lead));
            laid_out += uint64_t(lead.size());
        }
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
            table_ = nullptr;
            break;
        }
        case logbuf::kind__fontface: {
            const std::wstring& face = static_cast<const logbuf::fontface&>(chunk).face;
            if (face.size() > log_render__max_face_chars)
                break;
            font_ = plain_font(font_);
            font_.setFamily(QString::fromStdWString(face));
            table_ = nullptr;
            break;
        }
        case logbuf::kind__text:
        case logbuf::kind__format: {
            // Past the edge nothing more is drawn, but the colour chunks still
            // count: the next row starts with the colour this one leaves.
            if (painter && x >= right_edge)
                break;
            const std::wstring& text = text_of(chunk);
            const size_t take = std::min<size_t>(text.size(), static_cast<size_t>(chars_left));
            chars_left -= static_cast<int>(std::max<size_t>(take, 1));
            log_display__advance_table& t = table();
            out.height = std::max(out.height, t.metrics().height());
            if (painter) {
                x = draw_text(*painter, text, take, x, top_left.y() + t.metrics().ascent(), left_edge,
                              right_edge);
                break;
            }
            qreal advance = 0;
            for (size_t i = 0; i < take; ++i)
                advance += t.advance(shown_code_point(char32_t(text[i])));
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
