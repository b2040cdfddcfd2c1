#pragma once
// Measuring and drawing one log row with Qt: each chunk of the line either
// changes the pen or font or draws its text. Lines come from the server, so
// every value a chunk carries is clamped to something drawable here, and how
// much of one row is looked at is bounded (the store keeps no more). A row's
// text is cut into pieces (log_display__piece) that are measured as Qt lays
// each out, once, from the row's start on as far as a draw or a measuring
// slice needs; drawing puts each piece where the one before it ends, clipped
// to its own extent, and lays out only the pieces that reach into the view.
// Each piece drawn reads left to right in the order stored.
#include "client/widgets/log_display__piece_widths.h"
#include "client/widgets/log_display__row_store.h"
#include "foundation/logbuf.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPointF>
#include <QString>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

class QPainter;

// The most chunks and characters of one row that are measured or drawn.
constexpr int log_render__max_chunks = log_display__row_max_chunks;
constexpr int log_render__max_chars = log_display__row_max_chars;
// Characters that take no room (combining marks) all stand at one place: of a
// run of them, no more than this many are laid out; more would only stack
// beyond the row's band.
constexpr int log_render__max_stacked = 32;
// The most characters of one piece. A piece ends early rather than part a
// letter from the marks that follow it, unless the whole piece is marks.
constexpr size_t log_render__piece_chars = 64;

// Where the next piece of a text ends: it takes `chars` characters from p
// (at least one, at most n), and is not drawn when they are marks past the
// stack limit. `stacked` carries the count of marks in a run from one piece
// to the next of the same text; start each text with 0.
struct log_render__cut {
    size_t chars = 0;
    bool drawn = true;
};
log_render__cut log_render__next_piece(const wchar_t* p, size_t n, int& stacked);
// The form in which a piece is measured and drawn: a code point that no text
// may hold as U+FFFD, then as shown_text__drawn.
QString log_render__piece_text(const wchar_t* p, size_t n);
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
                     log_display__piece_widths& widths);

    // Asked before each piece is laid out: true to stop there.
    using stop_predicate = std::function<bool()>;

    struct extent {
        qreal width = 0;
        qreal height = 0;
        // False when should_stop stopped the walk before the row's end,
        // at the start of the piece at stopped_at.
        bool whole = true;
        qreal stopped_at = 0;
    };
    // Measures the row, lead first, going on from its pieces measured before
    // (those from its start) and noting the rest, in the order drawn.
    extent measure(const logbuf& line, std::vector<log_display__piece>& pieces,
                   const QString& lead = QString(), const stop_predicate& should_stop = {});
    // The width of a text in the view's font, as drawn.
    qreal measure_text(const QString& text);
    // Where a draw of one row ended: whole, or stopped at the start of the
    // first piece it did not draw.
    struct drawn {
        bool whole = true;
        qreal stopped_at = 0;
    };
    // top_left is the row's corner and band_height its height; only the
    // pieces that reach into [left_edge, right_edge] and start at from_x or
    // after are laid out and drawn, each where the one before it ends and
    // clipped to its own extent, so no glyph's ink falls on the next piece.
    // pieces are the row's measured from its start: the pieces past them are
    // measured here and noted. should_stop is asked before a piece is
    // measured or drawn; the row is then drawn only that far, and a draw
    // with from_x where it stopped goes on from there. lead is drawn first,
    // in the colour the row starts with.
    drawn draw(QPainter& painter, const logbuf& line, std::vector<log_display__piece>& pieces,
               QPointF top_left, qreal band_height, qreal left_edge, qreal right_edge,
               const QString& lead = QString(), const stop_predicate& should_stop = {},
               qreal from_x = -std::numeric_limits<qreal>::infinity());
    // The colour the next row drawn starts with, and whether a row left it.
    QColor carried_color() const { return drawn_before_ ? color_ : base_color_; }
    bool carries_color() const { return drawn_before_; }
    // A draw going on from another pass: its next row starts with this colour.
    void carry_color(const QColor& color)
    {
        color_ = color;
        drawn_before_ = true;
    }
    // The next row drawn starts in the colour of a colour chunk (one its line
    // left before it); any other chunk changes nothing.
    void carry_color_of(const logbuf::abstracted& chunk);
    // The characters laid out by the draws of this pass.
    uint64_t laid_out = 0;

  private:
    struct drawing {
        QPainter* painter;
        qreal band_height;
        qreal left_edge;
        qreal right_edge;
        qreal from_x;
    };
    extent walk(const logbuf& line, std::vector<log_display__piece>& pieces, const drawing* draw,
                QPointF top_left, const QString& lead, const stop_predicate& should_stop);
    // Draws text at x on the baseline, clipped to [x, x + width) of the band.
    // The colour a colour chunk sets while drawing; nothing for other chunks.
    std::optional<QColor> color_of(const logbuf::abstracted& chunk) const;
    void draw_clipped(const drawing& d, qreal x, qreal width, qreal top, qreal baseline, const QString& text);
    const QFontMetricsF& metrics();
    log_display__piece_widths::table& widths_of_font();

    QFont base_font_;
    QColor base_color_;
    named_lookup named_;
    log_display__piece_widths& widths_;
    log_display__piece_widths::table* table_ = nullptr;
    QFont font_;
    QColor color_;
    std::optional<QFontMetricsF> metrics_;
    // How far below a row's band its pieces' ink may reach.
    std::optional<qreal> below_band_;
    bool drawn_before_ = false;
};
