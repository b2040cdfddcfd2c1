#pragma once
// The log view's rows: every stored line kept compressed, the rows that pass
// the filter, the widths of those rows and the line limit. Lines arrive from
// any thread, so everything here runs under the store lock. The view's widget
// side (measuring with its font, drawing, scrolling) derives from this class
// and supplies the measurement; the store itself needs no window and no Qt.
#include "foundation/log_filter.h"
#include "foundation/logbuf.h"
#include "foundation/network_packet.h"
#include "foundation/std_str.h"
#include "foundation/sync.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The most of one row that is drawn, and so kept: characters and chunks. A
// longer row is cut, the cut marked by log_display__cut_mark.
inline constexpr int log_display__row_max_chars = 16384;
inline constexpr int log_display__row_max_chunks = 256;
inline constexpr const wchar_t* log_display__cut_mark = L" \u2026[cut]";
// Drawn before a row that continues the line above it (after a line break
// inside one line), so it never passes for a line of its own.
inline constexpr const wchar_t* log_display__continuation_mark = L"\u21b3 ";

// A row's text is drawn in pieces of a few dozen characters, each where the
// one before it ends as laid out: no piece is drawn over the next, whatever
// the text, and only the pieces in view are laid out. A piece takes `chars`
// characters of its chunk; the characters of a piece that is not drawn (the
// marks past a stack's limit) take no room.
struct log_display__piece {
    float width = 0;
    uint16_t chars = 0;
    bool drawn = true;
};

// One stored row; only the width of the measured size is used, every row is
// one line height tall. A row is measured lazily, on the GUI thread, a slice
// of time at a time: storing it lays nothing out. Its pieces are measured from
// its start on, as far as a draw or a measuring slice got, in the font of the
// generation pieces_for; its width is whole once measured_for is the current
// generation, and until then is an estimate (0 for a row never measured, the
// width in the font before scaled to the new one after a font change).
struct log_display__row {
    logbuf__compressed line;
    std::vector<log_display__piece> pieces;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pieces_for = 0;
    uint32_t measured_for = 0;
    bool continuation = false;
    bool visible = false;
    // For a continuation row, the colour chunk its line left at the break
    // before it: the row is drawn in that colour even when the rows above it
    // are out of view or trimmed. Shared by the rows of one line.
    std::shared_ptr<const logbuf::abstracted> start_color;
};

// The widths of the visible rows, so that trimming keeps the content width
// without scanning every row.
struct log_display__extent {
    uint32_t width = 0;
    uint32_t height = 0;
};

// What happened to the visible rows, counted: those dropped from the front
// (trimming) shift the others' indices by as many; a reshape (filter,
// clearing, a new font) changes which row stands where.
struct log_display__visible_changes {
    uint64_t dropped = 0;
    uint64_t reshaped = 0;
};

struct log_display__width_index {
    std::multiset<uint32_t> widths;
    uint32_t content_width = 0;
    uint32_t content_height = 0; // the number of visible rows
};

class log_display__row_store
{
  public:
    static constexpr int32_t default_line_limit = 10000;

    log_display__row_store() = default;
    virtual ~log_display__row_store() = default;
    log_display__row_store(const log_display__row_store&) = delete;
    log_display__row_store& operator=(const log_display__row_store&) = delete;

    // Stores the line as one row per line break, trims to the limit and marks
    // the view dirty. With continue_formatting, each continuation row starts
    // with the last colour, font face and font size seen before the break.
    // Rows that the limit would trim at once are never built.
    void add_line(const logbuf& line, bool continue_formatting);
    // Limits at or above 2^31 keep at most 2^31 - 1 rows.
    void set_max_lines(uint32_t limit);
    uint32_t max_lines();
    void clear_rows();
    uint32_t count();
    uint32_t visible_count();
    void set_filter(const CStdStr<wchar_t>& expression);
    void set_filter(const std::string& utf8_expression);
    CStdStr<wchar_t> get_filter();
    bool has_filter();
    // Every stored row, hidden ones included, each followed by CR LF.
    CStdStr<wchar_t> get_text();

    // The visible row at index; raises std::runtime_error outside the list.
    const log_display__row& _at(int32_t index);
    // Re-collects the widths of the visible rows, measuring none.
    void rebuild_width_index();

    // Measures rows whose width is not yet whole in the view's font: first
    // the visible rows from index first_in_view on (count of them), then the
    // others, newest first, until should_stop says so. True while rows are
    // left to measure. Called on the GUI thread only.
    using stop_predicate = std::function<bool()>;
    bool measure_rows(size_t first_in_view, size_t count_in_view, const stop_predicate& should_stop);
    // The widest visible row and the number of visible rows.
    log_display__extent content_extent();

    // Trimmed visible rows since the last call, counted while auto-scroll was
    // off; the GUI thread moves the vertical bar up by as many lines.
    int64_t take_pending_scroll_rows();

    // Any thread.
    void mark_dirty()
    {
        dirty.exchange(true);
        on_dirty();
    }

    CLockVar<bool> auto_scroll{true};
    CLockVar<bool> dirty{true};
    // Re-entrant; taken before the dirty and auto-scroll locks, after the
    // widget's paint lock.
    CriticalSection_Wrapper store_lock;

  protected:
    // Measures the row in the view's font, going on from the pieces measured
    // before, the continuation mark included: its whole width, or nothing
    // when should_stop said so before its end. Called under the store lock.
    virtual std::optional<uint32_t> measure_row(const logbuf& line, log_display__row& row,
                                                const stop_predicate& should_stop) = 0;
    // A new font: every row is measured again, lazily; until then each counts
    // its width scaled by scale (the new font's width of a sample over the
    // old one's). Under the store lock.
    void remeasure_rows(double scale);
    // After every mark_dirty, on the marking thread: the view sees to a repaint.
    virtual void on_dirty() {}

    // The members below are guarded by store_lock.
    log_filter filter;
    Network_Packet work_buffer;
    log_display__width_index widths;
    std::deque<log_display__row> rows;
    // The rows that pass the filter, in the order of rows. A deque keeps the
    // addresses of the other rows when the oldest is dropped.
    std::deque<log_display__row*> visible_rows;
    int32_t line_limit = default_line_limit;
    int64_t pending_scroll_rows = 0;
    // Moves on with every change of the font rows are measured in; a row
    // measured in an older one is measured again. 0 is no generation.
    uint32_t measure_generation = 1;
    // Rows may be waiting to be measured.
    bool unmeasured = false;
    log_display__visible_changes visible_changes;

  private:
    void store_row(const logbuf& working_line, bool keep_style_without_text, bool has_text, bool continuation,
                   std::shared_ptr<const logbuf::abstracted> start_color);
    // color_before: the colour chunk in effect where line begins, when it
    // continues a line whose start was never stored.
    void add_rows(const logbuf& line, bool continue_formatting, bool first_continues,
                  const logbuf::abstracted* color_before);
    void trim();
    void refilter();
    bool passes_filter(const logbuf& line);
    void insert_width(uint32_t width);
    void set_width(log_display__row& row, uint32_t width);
    // False when should_stop stopped it before the row's end.
    bool measure_one(log_display__row& row, const stop_predicate& should_stop);
};
