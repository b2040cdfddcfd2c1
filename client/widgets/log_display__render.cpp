#include "client/widgets/log_display__render.h"

#include "client/widgets/shown_text.h"

#include <QChar>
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

// Marks that stand where the letter before them stands.
bool takes_no_room(wchar_t c)
{
    const auto u = static_cast<uint32_t>(c);
    // No mark comes before U+0300: most text needs no look-up.
    if (u < 0x300 || u > 0x10FFFF)
        return false;
    const QChar::Category k = QChar::category(char32_t(u));
    return k == QChar::Mark_NonSpacing || k == QChar::Mark_Enclosing;
}

// Whether the character at i belongs with the one before it, so a piece
// should not end between them.
bool continues_cluster(const wchar_t* p, size_t i)
{
    const auto u = static_cast<uint32_t>(p[i]);
    if (i > 0 && p[i - 1] == 0x200D)
        return true;
    if (u == 0x200C || u == 0x200D)
        return true;
    if (u < 0x300 || u > 0x10FFFF)
        return false;
    const QChar::Category k = QChar::category(char32_t(u));
    return k == QChar::Mark_NonSpacing || k == QChar::Mark_Enclosing || k == QChar::Mark_SpacingCombining;
}

} // namespace

log_render__cut log_render__next_piece(const wchar_t* p, size_t n, int& stacked)
{
    if (n == 0)
        return {0, false};
    // The rest of a run of marks past the limit goes undrawn, as one piece.
    if (stacked >= log_render__max_stacked && takes_no_room(p[0])) {
        size_t i = 0;
        while (i < n && i < 0xFFFF && takes_no_room(p[i]))
            ++i;
        return {i, false};
    }
    size_t end = std::min(n, log_render__piece_chars);
    if (end < n && continues_cluster(p, end)) {
        size_t j = end;
        while (j > 0 && continues_cluster(p, j))
            --j;
        if (j > 0)
            end = j;
    }
    size_t i = 0;
    for (; i < end; ++i) {
        if (takes_no_room(p[i])) {
            if (stacked >= log_render__max_stacked)
                break;
            ++stacked;
        } else {
            stacked = 0;
        }
    }
    return {i, true};
}

QString log_render__piece_text(const wchar_t* p, size_t n)
{
    return shown_text__drawn(p, n);
}

log_render__pass::log_render__pass(const QFont& base_font, const QColor& base_color, named_lookup named,
                                   log_display__piece_widths& widths)
    : base_font_(base_font), base_color_(base_color), named_(std::move(named)), widths_(widths)
{
}

log_display__piece_widths::table& log_render__pass::widths_of_font()
{
    if (!table_)
        table_ = &widths_.of(font_);
    return *table_;
}

const QFontMetricsF& log_render__pass::metrics()
{
    if (!metrics_)
        metrics_.emplace(font_);
    return *metrics_;
}

log_render__pass::extent log_render__pass::measure(const logbuf& line,
                                                   std::vector<log_display__piece>& pieces,
                                                   const QString& lead, const stop_predicate& should_stop)
{
    const extent e = walk(line, pieces, nullptr, {}, lead, should_stop);
    if (e.whole)
        pieces.shrink_to_fit();
    return e;
}

qreal log_render__pass::measure_text(const QString& text)
{
    font_ = base_font_;
    metrics_.reset();
    table_ = nullptr;
    return metrics().horizontalAdvance(shown_text__drawn(text));
}

log_render__pass::drawn log_render__pass::draw(QPainter& painter, const logbuf& line,
                                               std::vector<log_display__piece>& pieces, QPointF top_left,
                                               qreal band_height, qreal left_edge, qreal right_edge,
                                               const QString& lead, const stop_predicate& should_stop,
                                               qreal from_x)
{
    const drawing d{&painter, band_height, left_edge, right_edge, from_x};
    const extent e = walk(line, pieces, &d, top_left, lead, should_stop);
    return {e.whole, e.stopped_at};
}

std::optional<QColor> log_render__pass::color_of(const logbuf::abstracted& chunk) const
{
    switch (chunk.type_id()) {
    case logbuf::kind__color:
        return log_render__color(static_cast<const logbuf::color&>(chunk).value, base_color_);
    case logbuf::kind__color_ptr: {
        const auto* v = static_cast<const logbuf::color_ptr&>(chunk).value;
        return v ? log_render__color(*v, base_color_) : base_color_;
    }
    case logbuf::kind__color_named:
        return named_ ? named_(static_cast<const logbuf::color_named&>(chunk).name) : QColor(Qt::black);
    default:
        return std::nullopt;
    }
}

void log_render__pass::carry_color_of(const logbuf::abstracted& chunk)
{
    if (const auto c = color_of(chunk))
        carry_color(*c);
}

void log_render__pass::draw_clipped(const drawing& d, qreal x, qreal width, qreal top, qreal baseline,
                                    const QString& text)
{
    // Whole pixels, split where the next piece starts: the columns of two
    // neighbours never overlap, and pieces end to end leave no gap.
    const int from = static_cast<int>(std::lround(std::clamp(x, -1e9, 1e9)));
    const int to = static_cast<int>(std::lround(std::clamp(x + width, -1e9, 1e9)));
    if (to <= from)
        return;
    // A letter no font of the view's family has is drawn in a fallback
    // font, and so are the marks and punctuation around it: that font's
    // underscore can lie wholly below the band, whose height is the view's
    // font's. The clip reaches one descent of the view's font below the band,
    // into the row below where its own letters leave room (that row is drawn
    // after, over it); never above, where a stack of marks would reach.
    if (!below_band_)
        below_band_ = std::ceil(std::max<qreal>(QFontMetricsF(base_font_).descent(), 0));
    d.painter->setClipRect(QRect(from, static_cast<int>(std::lround(top)), to - from,
                                 static_cast<int>(std::lround(d.band_height + *below_band_))));
    d.painter->drawText(QPointF(x, baseline), text);
}

namespace
{

// The marks right before at in its text, as many as next_piece would have
// counted there: where a walk goes on from pieces measured before.
int marks_before(const wchar_t* p, size_t at)
{
    int n = 0;
    while (at > 0 && n < log_render__max_stacked && takes_no_room(p[at - 1])) {
        --at;
        ++n;
    }
    return n;
}

} // namespace

log_render__pass::extent log_render__pass::walk(const logbuf& line, std::vector<log_display__piece>& pieces,
                                                const drawing* draw, QPointF top_left, const QString& lead,
                                                const stop_predicate& should_stop)
{
    QPainter* const painter = draw ? draw->painter : nullptr;
    font_ = base_font_;
    metrics_.reset();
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
    const auto stop_at = [&out, &should_stop](qreal at) {
        if (!should_stop || !should_stop())
            return false;
        out.whole = false;
        out.stopped_at = at;
        return true;
    };
    if (!lead.isEmpty()) {
        const QString shown = shown_text__drawn(lead);
        const qreal advance = metrics().horizontalAdvance(shown);
        if (painter && x >= draw->from_x) {
            if (stop_at(x))
                return out;
            draw_clipped(*draw, x, advance, top_left.y(), top_left.y() + metrics().ascent(), shown);
            laid_out += uint64_t(lead.size());
        }
        x += advance;
        out.width += advance;
    }
    size_t known = 0; // the next of the row's measured pieces
    int chunks_left = log_render__max_chunks;
    int chars_left = log_render__max_chars;
    for (const auto& chunk_ptr : line.chunks()) {
        if (chunks_left-- <= 0 || chars_left <= 0)
            break;
        const logbuf::abstracted& chunk = *chunk_ptr;
        switch (chunk.type_id()) {
        case logbuf::kind__color:
        case logbuf::kind__color_ptr:
            color_ = *color_of(chunk);
            break;
        case logbuf::kind__color_named:
            // Looked up only to draw: measuring needs no colour.
            if (painter)
                color_ = *color_of(chunk);
            break;
        case logbuf::kind__fontsize: {
            const double points = log_render__font_points(static_cast<const logbuf::fontsize&>(chunk).size,
                                                          points_of(base_font_));
            font_ = plain_font(font_);
            font_.setPointSizeF(points);
            metrics_.reset();
            table_ = nullptr;
            break;
        }
        case logbuf::kind__fontface: {
            const std::wstring& face = static_cast<const logbuf::fontface&>(chunk).face;
            if (face.size() > log_render__max_face_chars)
                break;
            font_ = plain_font(font_);
            font_.setFamily(QString::fromStdWString(face));
            metrics_.reset();
            table_ = nullptr;
            break;
        }
        case logbuf::kind__text:
        case logbuf::kind__format: {
            // Past the edge, or once stopped, nothing more is drawn, but the
            // colour chunks still count: the next row starts with the colour
            // this one leaves.
            if ((painter && x >= draw->right_edge) || !out.whole)
                break;
            const std::wstring& text = text_of(chunk);
            const size_t take = std::min<size_t>(text.size(), static_cast<size_t>(chars_left));
            chars_left -= static_cast<int>(std::max<size_t>(take, 1));
            out.height = std::max(out.height, metrics().height());
            const qreal baseline = top_left.y() + metrics().ascent();
            bool pen_set = false;
            int stacked = 0;
            bool stacked_known = true;
            const wchar_t* const p = text.data();
            for (size_t at = 0; at < take;) {
                if (painter && x >= draw->right_edge)
                    break;
                log_display__piece piece;
                if (known < pieces.size() && (pieces[known].chars == 0 || pieces[known].chars > take - at))
                    pieces.resize(known); // out of step with the line: measured again from here
                if (known < pieces.size()) {
                    piece = pieces[known++];
                    stacked_known = false;
                } else {
                    if (stop_at(x))
                        break;
                    if (!stacked_known) {
                        stacked = marks_before(p, at);
                        stacked_known = true;
                    }
                    const log_render__cut cut = log_render__next_piece(p + at, take - at, stacked);
                    piece.chars = static_cast<uint16_t>(cut.chars);
                    piece.drawn = cut.drawn;
                    piece.width = cut.drawn
                                      ? float(widths_of_font().of(log_render__piece_text(p + at, cut.chars)))
                                      : 0.0f;
                    pieces.push_back(piece);
                    ++known;
                }
                if (painter && piece.drawn && x + piece.width > draw->left_edge && x >= draw->from_x) {
                    if (stop_at(x))
                        break;
                    if (!pen_set) {
                        painter->setFont(font_);
                        painter->setPen(color_);
                        pen_set = true;
                    }
                    draw_clipped(*draw, x, piece.width, top_left.y(), baseline,
                                 log_render__piece_text(p + at, piece.chars));
                    laid_out += piece.chars;
                }
                x += piece.width;
                out.width += piece.width;
                at += piece.chars;
            }
            break;
        }
        default:
            break;
        }
    }
    return out;
}
