#include "client/widgets/log_display__row_store.h"

#include "foundation/encoding.h"
#include "foundation/text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace
{

bool is_text_chunk(const logbuf::abstracted& chunk)
{
    return chunk.type_id() == logbuf::kind__text || chunk.type_id() == logbuf::kind__format;
}

bool is_color_chunk(const logbuf::abstracted& chunk)
{
    const auto id = chunk.type_id();
    return id == logbuf::kind__color || id == logbuf::kind__color_named || id == logbuf::kind__color_ptr;
}

// The style that a continuation row starts with: the last colour, font face
// and font size chunk seen before the break, in this order.
struct remembered_style {
    const logbuf::abstracted* color = nullptr;
    const logbuf::abstracted* face = nullptr;
    const logbuf::abstracted* size = nullptr;

    void note(const logbuf::abstracted& chunk)
    {
        if (is_color_chunk(chunk))
            color = &chunk;
        else if (chunk.type_id() == logbuf::kind__fontface)
            face = &chunk;
        else if (chunk.type_id() == logbuf::kind__fontsize)
            size = &chunk;
    }
    std::vector<std::unique_ptr<logbuf::abstracted>> copies() const
    {
        std::vector<std::unique_ptr<logbuf::abstracted>> out;
        for (const auto* c : {color, face, size})
            if (c)
                out.push_back(c->clone());
        return out;
    }
};

const std::wstring& text_of(const logbuf::abstracted& chunk)
{
    if (chunk.type_id() == logbuf::kind__text)
        return static_cast<const logbuf::text&>(chunk).content;
    return static_cast<const logbuf::format&>(chunk).content;
}

// One pass over the text: find_first_of would search the set of two for
// every character of a line of 128 Ki.
bool has_break(const std::wstring& text)
{
    return std::any_of(text.begin(), text.end(), [](wchar_t c) { return c == L'\r' || c == L'\n'; });
}

size_t breaks_in(const std::wstring& normalised)
{
    return static_cast<size_t>(std::count(normalised.begin(), normalised.end(), L'\n'));
}

// The line from the row `skip` breaks in, behind the style carried to it, or
// nothing when the line has no more than `keep` rows; color_before is the
// colour chunk in effect where the tail begins.
bool tail_of(const logbuf& line, int64_t keep, bool continue_formatting, logbuf& tail,
             const logbuf::abstracted*& color_before)
{
    const auto& chunks = line.chunks();
    size_t breaks = 0;
    for (const auto& c : chunks)
        if (is_text_chunk(*c) && has_break(text_of(*c)))
            breaks += breaks_in(ss_normalize_newlines(text_of(*c)));
    if (static_cast<int64_t>(breaks) + 1 <= keep)
        return false;
    size_t to_skip = breaks + 1 - static_cast<size_t>(std::max<int64_t>(keep, 1));
    remembered_style style;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = *chunks[i];
        if (!is_text_chunk(chunk)) {
            style.note(chunk);
            continue;
        }
        if (!has_break(text_of(chunk)))
            continue;
        const std::wstring normalised = ss_normalize_newlines(text_of(chunk));
        const size_t n = breaks_in(normalised);
        if (n < to_skip) {
            to_skip -= n;
            continue;
        }
        size_t at = 0;
        for (; to_skip > 0; --to_skip)
            at = normalised.find(L'\n', at) + 1;
        if (continue_formatting)
            for (auto& c : style.copies())
                tail.append(*c);
        color_before = style.color;
        tail.append(logbuf::text(normalised.substr(at)));
        for (size_t j = i + 1; j < chunks.size(); ++j)
            tail.append(*chunks[j]);
        return true;
    }
    return false;
}

// The most text a row being built copies: what a row keeps and one more.
constexpr size_t kept_row_chars = size_t(log_display__row_max_chars) + 1;

// The part of a row that is drawn, with the cut marked; the row itself when
// it is short enough.
const logbuf& drawn_part(const logbuf& line, logbuf& cut)
{
    size_t chars = 0;
    for (const auto& c : line.chunks())
        if (is_text_chunk(*c))
            chars += text_of(*c).size();
    if (chars <= size_t(log_display__row_max_chars) &&
        line.chunks().size() <= size_t(log_display__row_max_chunks))
        return line;
    const std::wstring mark = log_display__cut_mark;
    size_t chars_left = size_t(log_display__row_max_chars) - mark.size();
    size_t chunks_left = size_t(log_display__row_max_chunks) - 1;
    for (const auto& c : line.chunks()) {
        if (chunks_left == 0 || chars_left == 0)
            break;
        --chunks_left;
        if (!is_text_chunk(*c)) {
            cut.append(*c);
            continue;
        }
        const std::wstring& text = text_of(*c);
        if (text.size() <= chars_left) {
            cut.append(*c);
            chars_left -= text.size();
        } else {
            cut.append(logbuf::text(text.substr(0, chars_left)));
            chars_left = 0;
        }
    }
    cut.append(logbuf::text(mark));
    return cut;
}

} // namespace

void log_display__row_store::add_line(const logbuf& line, bool continue_formatting)
{
    CriticalSection_EntryWrapper guard(store_lock);
    logbuf tail;
    const logbuf::abstracted* color_before = nullptr;
    if (tail_of(line, line_limit, continue_formatting, tail, color_before))
        add_rows(tail, continue_formatting, true, color_before);
    else
        add_rows(line, continue_formatting, false, nullptr);
    mark_dirty();
}

void log_display__row_store::add_rows(const logbuf& line, bool continue_formatting, bool first_continues,
                                      const logbuf::abstracted* color_before)
{
    const auto& chunks = line.chunks();
    bool continuation = first_continues;
    // The colour chunk in effect at the break being cut, and its copy that
    // the next row starts with (copied once per colour, not per row: a line
    // may hold millions of breaks).
    const logbuf::abstracted* color_now = color_before;
    const logbuf::abstracted* color_copied = nullptr;
    std::shared_ptr<const logbuf::abstracted> row_color;
    auto color_at_break = [&] {
        if (color_now != color_copied) {
            color_copied = color_now;
            row_color = color_now ? std::shared_ptr<const logbuf::abstracted>(color_now->clone()) : nullptr;
        }
        return row_color;
    };
    std::shared_ptr<const logbuf::abstracted> start_color = first_continues ? color_at_break() : nullptr;

    // A line is cut at its first line break; the rest, behind the carried
    // style, is walked again as the next row. The rest of the text being cut
    // is kept once, normalised, and walked by offset, so a line with many
    // breaks costs time in proportion to its length and no stack.
    std::vector<std::unique_ptr<logbuf::abstracted>> carried;
    std::wstring rest_text; // normalised text of the chunk being cut
    size_t rest_offset = 0;
    bool have_rest = false;
    size_t next_chunk = 0;

    for (;;) {
        logbuf working;
        remembered_style style;
        bool has_text = false;
        bool was_cut = false;
        // A row keeps no more text than is drawn: of a longer text only one
        // character more is copied, so the cut is still seen and marked.
        size_t kept = 0;
        auto keep_text = [&](const std::wstring& text, size_t from, size_t count) {
            const size_t room = kept_row_chars - std::min(kept, kept_row_chars);
            const size_t take = std::min(count, room);
            working.append(logbuf::text(text.substr(from, take)));
            kept += take;
        };

        for (auto& c : carried) {
            working.append(*c);
            style.note(*working.chunks().back());
        }
        carried.clear();

        // Appends the text before the first break at from, stores that row and
        // sets up the continuation; false when there is no break.
        auto cut_at_break = [&](const std::wstring& normalised, size_t from, size_t chunk_after) {
            const size_t lf = normalised.find(L'\n', from);
            if (lf == std::wstring::npos)
                return false;
            keep_text(normalised, from, lf - from);
            // The first part keeps its style chunks even without text.
            store_row(working, true, true, continuation, continuation ? start_color : nullptr);
            continuation = true;
            start_color = color_at_break();
            trim();
            if (continue_formatting)
                carried = style.copies();
            if (&normalised != &rest_text)
                rest_text = normalised;
            rest_offset = lf + 1;
            have_rest = true;
            next_chunk = chunk_after;
            return true;
        };

        if (have_rest) {
            have_rest = false;
            if (cut_at_break(rest_text, rest_offset, next_chunk)) {
                was_cut = true;
            } else {
                if (rest_offset < rest_text.size())
                    has_text = true;
                keep_text(rest_text, rest_offset, rest_text.size() - rest_offset);
            }
        }

        for (size_t i = next_chunk; i < chunks.size() && !was_cut; ++i) {
            const auto& chunk = *chunks[i];
            if (is_text_chunk(chunk)) {
                const std::wstring& text = text_of(chunk);
                if (has_break(text)) {
                    std::wstring normalised = ss_normalize_newlines(text);
                    if (cut_at_break(normalised, 0, i + 1)) {
                        was_cut = true;
                        break;
                    }
                }
                if (kept + text.size() <= kept_row_chars) {
                    working.append(chunk);
                    kept += text.size();
                } else {
                    keep_text(text, 0, text.size());
                }
                if (!text.empty())
                    has_text = true;
            } else if (is_color_chunk(chunk) || chunk.type_id() == logbuf::kind__fontface ||
                       chunk.type_id() == logbuf::kind__fontsize) {
                if (is_color_chunk(chunk))
                    color_now = &chunk;
                working.append(chunk);
                style.note(*working.chunks().back());
            }
        }
        if (was_cut)
            continue;
        store_row(working, false, has_text, continuation, continuation ? start_color : nullptr);
        trim();
        break;
    }
}

void log_display__row_store::store_row(const logbuf& working_line, bool keep_style_without_text,
                                       bool has_text, bool continuation,
                                       std::shared_ptr<const logbuf::abstracted> start_color)
{
    // A row without text keeps no colour or font chunks.
    static const logbuf empty_line;
    logbuf cut;
    const logbuf& line = drawn_part((has_text || keep_style_without_text) ? working_line : empty_line, cut);

    log_display__row row;
    row.continuation = continuation;
    row.start_color = std::move(start_color);
    row.line.pack__with_packet(line, work_buffer);
    // Measured later, on the GUI thread: laying a row out can take tens of
    // milliseconds (a script changing at every character), and lines come in
    // floods.
    unmeasured = true;
    row.visible = passes_filter(line);
    rows.push_back(std::move(row));
    if (!rows.back().visible)
        return;
    visible_rows.push_back(&rows.back());
    insert_width(rows.back().width);
}

bool log_display__row_store::passes_filter(const logbuf& line)
{
    if (!filter.root)
        return true;
    return filter.matches(log_filter::lower_case(line.to_text()));
}

void log_display__row_store::insert_width(uint32_t width)
{
    widths.widths.insert(width);
    widths.content_width = std::max(widths.content_width, width);
    widths.content_height = static_cast<uint32_t>(visible_rows.size());
}

void log_display__row_store::trim()
{
    while (static_cast<int64_t>(rows.size()) > line_limit) {
        const log_display__row* oldest = &rows.front();
        if (!visible_rows.empty() && visible_rows.front() == oldest) {
            visible_rows.pop_front();
            ++visible_changes.dropped;
            if (!auto_scroll.get() && pending_scroll_rows < std::numeric_limits<int32_t>::max())
                ++pending_scroll_rows;
            auto it = widths.widths.find(oldest->width);
            if (it == widths.widths.end()) {
                rebuild_width_index();
            } else {
                widths.widths.erase(it);
                if (widths.widths.empty())
                    rebuild_width_index();
                else
                    widths.content_width = *widths.widths.rbegin();
            }
            widths.content_height = static_cast<uint32_t>(visible_rows.size());
        }
        rows.pop_front();
    }
}

void log_display__row_store::rebuild_width_index()
{
    CriticalSection_EntryWrapper guard(store_lock);
    widths.widths.clear();
    widths.content_width = 0;
    for (const log_display__row* row : visible_rows) {
        widths.widths.insert(row->width);
        widths.content_width = std::max(widths.content_width, row->width);
    }
    widths.content_height = static_cast<uint32_t>(visible_rows.size());
}

void log_display__row_store::remeasure_rows(double scale)
{
    ++visible_changes.reshaped;
    ++measure_generation;
    if (measure_generation == 0)
        measure_generation = 1;
    // Hidden rows too: shown again, they count this estimate until measured.
    for (auto& row : rows) {
        const double scaled = std::ceil(double(row.width) * scale);
        row.width = scaled > 0 ? uint32_t(std::min<double>(scaled, std::numeric_limits<uint32_t>::max())) : 0;
    }
    unmeasured = !rows.empty();
    rebuild_width_index();
}

void log_display__row_store::set_width(log_display__row& row, uint32_t width)
{
    if (row.visible && width != row.width) {
        auto it = widths.widths.find(row.width);
        if (it != widths.widths.end())
            widths.widths.erase(it);
        widths.widths.insert(width);
        widths.content_width = *widths.widths.rbegin();
    }
    row.width = width;
}

bool log_display__row_store::measure_one(log_display__row& row, const stop_predicate& should_stop)
{
    logbuf line;
    row.line.unpack__with_packet(line, work_buffer);
    const std::optional<uint32_t> width = measure_row(line, row, should_stop);
    if (!width)
        return false;
    row.measured_for = measure_generation;
    set_width(row, *width);
    return true;
}

bool log_display__row_store::measure_rows(size_t first_in_view, size_t count_in_view,
                                          const stop_predicate& should_stop)
{
    CriticalSection_EntryWrapper guard(store_lock);
    if (!unmeasured)
        return false;
    auto stale = [this](const log_display__row* row) { return row->measured_for != measure_generation; };
    // The rows in view first: the draw needs their pieces, and the user
    // scrolls from where they are.
    const size_t first = std::min(first_in_view, visible_rows.size());
    const size_t end = first + std::min(count_in_view, visible_rows.size() - first);
    for (size_t i = first; i < end; ++i)
        if (stale(visible_rows[i]) && !measure_one(*visible_rows[i], should_stop))
            return true;
    // Newest first: those the view follows, and those kept longest.
    for (auto it = visible_rows.rbegin(); it != visible_rows.rend(); ++it)
        if (stale(*it) && !measure_one(**it, should_stop))
            return true;
    // Hidden rows wait until the filter shows them.
    unmeasured = false;
    return false;
}

void log_display__row_store::refilter()
{
    ++visible_changes.reshaped;
    visible_rows.clear();
    for (auto& row : rows) {
        row.visible = true;
        if (filter.root) {
            logbuf line;
            row.line.unpack__with_packet(line, work_buffer);
            row.visible = passes_filter(line);
        }
        if (!row.visible)
            continue;
        visible_rows.push_back(&row);
        // A row hidden while the font changed is measured in the new one.
        if (row.measured_for != measure_generation)
            unmeasured = true;
    }
    rebuild_width_index();
}

void log_display__row_store::set_max_lines(uint32_t limit)
{
    CriticalSection_EntryWrapper guard(store_lock);
    // Kept signed, as the row count is compared with it; a larger limit would
    // turn negative and drop every row.
    line_limit = static_cast<int32_t>(std::min<uint32_t>(limit, std::numeric_limits<int32_t>::max()));
    trim();
    mark_dirty();
}

uint32_t log_display__row_store::max_lines()
{
    CriticalSection_EntryWrapper guard(store_lock);
    return static_cast<uint32_t>(line_limit);
}

void log_display__row_store::clear_rows()
{
    CriticalSection_EntryWrapper guard(store_lock);
    visible_rows.clear();
    rows.clear();
    widths = {};
    pending_scroll_rows = 0;
    unmeasured = false;
    ++visible_changes.reshaped;
    mark_dirty();
}

uint32_t log_display__row_store::count()
{
    CriticalSection_EntryWrapper guard(store_lock);
    return static_cast<uint32_t>(rows.size());
}

uint32_t log_display__row_store::visible_count()
{
    CriticalSection_EntryWrapper guard(store_lock);
    return static_cast<uint32_t>(visible_rows.size());
}

void log_display__row_store::set_filter(const CStdStr<wchar_t>& expression)
{
    CriticalSection_EntryWrapper guard(store_lock);
    const std::wstring before = filter.expression;
    filter.compile(expression);
    // Expressions that differ only in case or blanks compile alike.
    if (filter.expression == before)
        return;
    refilter();
    mark_dirty();
}

void log_display__row_store::set_filter(const std::string& utf8_expression)
{
    set_filter(ss_utf8_to_wide(utf8_expression));
}

CStdStr<wchar_t> log_display__row_store::get_filter()
{
    CriticalSection_EntryWrapper guard(store_lock);
    return filter.expression;
}

bool log_display__row_store::has_filter()
{
    CriticalSection_EntryWrapper guard(store_lock);
    return !filter.expression.empty();
}

CStdStr<wchar_t> log_display__row_store::get_text()
{
    CriticalSection_EntryWrapper guard(store_lock);
    CStdStr<wchar_t> out;
    for (const auto& row : rows) {
        out += row.line.to_text__with_packet(work_buffer);
        out += L"\r\n";
    }
    return out;
}

const log_display__row& log_display__row_store::_at(int32_t index)
{
    CriticalSection_EntryWrapper guard(store_lock);
    if (index < 0 || static_cast<size_t>(index) >= visible_rows.size())
        throw std::runtime_error("log_display__Impl::_at >> index out of bounds");
    return *visible_rows[static_cast<size_t>(index)];
}

log_display__extent log_display__row_store::content_extent()
{
    CriticalSection_EntryWrapper guard(store_lock);
    return {widths.content_width, widths.content_height};
}

int64_t log_display__row_store::take_pending_scroll_rows()
{
    CriticalSection_EntryWrapper guard(store_lock);
    return std::exchange(pending_scroll_rows, 0);
}
