#pragma once
// Measuring and drawing one log row with Qt: each chunk of the line either
// changes the pen or font or draws its text. Lines come from the server, so
// every value a chunk carries is clamped to something drawable here, and how
// much of one row is looked at is bounded (the store keeps no more).
#include "client/widgets/log_display__row_store.h"
#include "foundation/logbuf.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPointF>

#include <functional>
#include <optional>
#include <string>

class QPainter;

// The most chunks and characters of one row that are measured or drawn.
constexpr int log_render__max_chunks = log_display__row_max_chunks;
constexpr int log_render__max_chars = log_display__row_max_chars;
// Font sizes in points that a row can ask for, and the longest face name.
constexpr double log_render__min_points = 1.0;
constexpr double log_render__max_points = 96.0;
constexpr size_t log_render__max_face_chars = 256;

// NaN gives the fallback; anything else, infinities too, is clamped.
double log_render__font_points(double requested, double fallback);
// Channels 0..255 and alpha 0..1; a NaN channel takes the fallback's.
QColor log_render__color(const logbuf::color_value& value, const QColor& fallback);

// One row's walk. Measuring starts from the view's font and colour; drawing
// starts each row from the view's font and the colour the row drawn before it
// left (the first row of a draw from the view's colour), so the rows after a
// line break inside one line keep that line's colour.
class log_render__pass
{
  public:
    using named_lookup = std::function<QColor(const std::wstring& name)>;

    log_render__pass(const QFont& base_font, const QColor& base_color, named_lookup named);

    struct extent {
        qreal width = 0;
        qreal height = 0;
    };
    extent measure(const logbuf& line);
    // The width of a text in the view's font.
    qreal measure_text(const QString& text);
    // top_left is the row's corner; text that starts beyond right_edge is not
    // drawn. lead is drawn first, in the colour the row starts with.
    void draw(QPainter& painter, const logbuf& line, QPointF top_left, qreal right_edge,
              const QString& lead = QString());

  private:
    extent walk(const logbuf& line, QPainter* painter, QPointF top_left, qreal right_edge,
                const QString& lead);
    const QFontMetricsF& metrics();

    QFont base_font_;
    QColor base_color_;
    named_lookup named_;
    QFont font_;
    QColor color_;
    std::optional<QFontMetricsF> metrics_;
    bool drawn_before_ = false;
};
