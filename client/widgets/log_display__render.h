#pragma once
// Measuring and drawing one log row with Qt: each chunk of the line either
// changes the pen or font or draws its text. Lines come from the server, so
// every value a chunk carries is clamped to something drawable here, and how
// much of one row is looked at is bounded (the store keeps no more). A row is
// measured by adding up its characters' advances, and drawn by laying out
// only the characters that fall inside the view's width; each piece drawn
// reads left to right in the order stored.
#include "client/widgets/log_display__advances.h"
#include "client/widgets/log_display__row_store.h"
#include "foundation/logbuf.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPointF>

#include <functional>
#include <string>

class QPainter;

// The most chunks and characters of one row that are measured or drawn.
constexpr int log_render__max_chunks = log_display__row_max_chunks;
constexpr int log_render__max_chars = log_display__row_max_chars;
// Characters that take no room (combining marks) all stand at one place: of a
// run of them, no more than this many are laid out; more would only stack
// beyond the row's band.
constexpr int log_render__max_stacked = 32;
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

    log_render__pass(const QFont& base_font, const QColor& base_color, named_lookup named,
                     log_display__advances& advances);

    struct extent {
        qreal width = 0;
        qreal height = 0;
    };
    extent measure(const logbuf& line);
    // The width of a text in the view's font.
    qreal measure_text(const QString& text);
    // top_left is the row's corner; only the characters that reach into
    // [left_edge, right_edge] are laid out and drawn. lead is drawn first, in
    // the colour the row starts with.
    void draw(QPainter& painter, const logbuf& line, QPointF top_left, qreal left_edge, qreal right_edge,
              const QString& lead = QString());
    // The characters laid out by the draws of this pass.
    uint64_t laid_out = 0;

  private:
    extent walk(const logbuf& line, QPainter* painter, QPointF top_left, qreal left_edge, qreal right_edge,
                const QString& lead);
    // Draws what of the text falls between the edges, the text starting at x;
    // returns where the text ends, or right_edge (or beyond) when it reaches
    // past it.
    // The first `length` characters of text are looked at.
    qreal draw_text(QPainter& painter, const std::wstring& text, size_t length, qreal x, qreal baseline,
                    qreal left_edge, qreal right_edge);
    qreal advance_of(const QString& text);
    log_display__advance_table& table();

    QFont base_font_;
    QColor base_color_;
    named_lookup named_;
    log_display__advances& advances_;
    QFont font_;
    QColor color_;
    log_display__advance_table* table_ = nullptr;
    bool drawn_before_ = false;
};
