/*
 * Tests log_display__row_store through test_store, whose measure_row makes every row 10 high and
 * its text length times char_width wide, counting and logging each measurement. add_line splits a
 * line into rows at its breaks, can carry style into continuation rows, trims the oldest rows to
 * the limit and applies the filter. Rows are read back through _at, visible_count, count, get_text
 * and content_extent. A row is measured only when measure_rows reaches it. The last test adds
 * lines from four threads while a fifth switches the filter.
 */
#include "client/widgets/log_display__row_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Every character is char_width pixels wide, so widths follow the text.
class test_store : public log_display__row_store
{
  public:
    // Counts calls that measured, not those the predicate stopped.
    int measured = 0;
    // The text lengths of the rows measured, in order.
    std::vector<size_t> order;
    // Raised to 14 later to stand for a wider font.
    uint32_t char_width = 7;
    // The view's font changed; estimates scaled by scale until measured.
    void font_change(double scale)
    {
        // remeasure_rows is called here with store_lock held.
        CriticalSection_EntryWrapper guard(store_lock);
        remeasure_rows(scale);
    }
    // The plain text of every visible row, oldest first.
    std::vector<std::wstring> visible_texts()
    {
        std::vector<std::wstring> out;
        // _at indexes visible rows only, so rows the filter hides are left out.
        for (uint32_t i = 0; i < visible_count(); ++i)
            out.push_back(_at(static_cast<int32_t>(i)).line.to_text());
        return out;
    }
    std::vector<uint8_t> kinds_of_row(int32_t index)
    {
        logbuf line;
        // The stored row is packed; unpacking it gives the chunks whose kinds the tests compare.
        _at(index).line.unpack(line);
        std::vector<uint8_t> out;
        for (const auto& c : line.chunks())
            out.push_back(c->type_id());
        return out;
    }

    // Measures every row waiting, as the view's slices do in time.
    void measure_all()
    {
        // measure_rows returns true while rows still wait. With no rows in view and a predicate
        // that never stops, the loop runs until every row is measured.
        while (measure_rows(0, 0, [] { return false; })) {
        }
    }

  protected:
    std::optional<uint32_t> measure_row(const logbuf& line, log_display__row& row,
                                        const stop_predicate& should_stop) override
    {
        // The slice is out of time: the row stays unmeasured for a later call.
        if (should_stop())
            return std::nullopt;
        ++measured;
        order.push_back(line.to_text().size());
        row.height = 10;
        // "widest row" has 10 characters, so it is 70 wide at 7.
        return static_cast<uint32_t>(line.to_text().size() * char_width);
    }
};

logbuf text_line(const std::wstring& text)
{
    logbuf line;
    line.append(logbuf::text(text));
    return line;
}

using rows = std::vector<std::wstring>;

} // namespace

TEST(log_display__row_store, splits_a_line_at_every_kind_of_line_break)
{
    struct split_case {
        std::wstring text;
        rows expected;
    };
    // \r\n and \n\r are each one break, and a lone \r is one. So "x\r\r\ny" breaks twice, with an
    // empty row between. A trailing break leaves an empty last row, and empty text is still one
    // row.
    const split_case cases[] = {
        {L"a\r\nb", {L"a", L"b"}},      {L"a\n\rb", {L"a", L"b"}},      {L"a\rb", {L"a", L"b"}},
        {L"a\n\nb", {L"a", L"", L"b"}}, {L"abc\n", {L"abc", L""}},      {L"", {L""}},
        {L"plain", {L"plain"}},         {L"\r\n\r\n", {L"", L"", L""}}, {L"x\r\r\ny", {L"x", L"", L"y"}},
    };
    for (const auto& c : cases) {
        test_store store;
        store.add_line(text_line(c.text), true);
        EXPECT_EQ(store.visible_texts(), c.expected) << "text of " << c.text.size() << " characters";
        EXPECT_EQ(store.count(), c.expected.size());
    }
}

TEST(log_display__row_store, continuation_rows_carry_the_last_style_only_when_asked)
{
    logbuf line;
    line.append(logbuf::color(1, 2, 3))
        .append(logbuf::color_named(L"NORMAL"))
        .append(logbuf::fontsize(12.0))
        .append(logbuf::fontface(L"Mono"))
        .append(logbuf::text(L"a\nb"))
        .append(logbuf::color(9, 9, 9))
        .append(logbuf::text(L"c"));

    using K = logbuf::kind;
    // With carrying on, the continuation row starts with the last colour chunk, then face, then
    // size, whatever order they came in. The overridden first colour is not carried.
    test_store carried;
    carried.add_line(line, true);
    ASSERT_EQ(carried.count(), 2u);
    // The first row keeps everything before the break, and is stored once.
    EXPECT_EQ(carried.kinds_of_row(0),
              (std::vector<uint8_t>{K::kind__color, K::kind__color_named, K::kind__fontsize,
                                    K::kind__fontface, K::kind__text}));
    // Last colour (the named one), face, size; then the rest of the text and the chunks after it.
    EXPECT_EQ(carried.kinds_of_row(1),
              (std::vector<uint8_t>{K::kind__color_named, K::kind__fontface, K::kind__fontsize, K::kind__text,
                                    K::kind__color, K::kind__text}));
    EXPECT_EQ(carried.visible_texts(), (rows{L"a", L"bc"}));

    test_store plain;
    plain.add_line(line, false);
    // Without carrying, the continuation holds only what follows the break.
    EXPECT_EQ(plain.kinds_of_row(1), (std::vector<uint8_t>{K::kind__text, K::kind__color, K::kind__text}));
}

TEST(log_display__row_store, a_row_without_text_keeps_no_style)
{
    logbuf line;
    line.append(logbuf::color(1, 2, 3)).append(logbuf::text(L"")).append(logbuf::fontsize(30));
    // A row whose text is empty keeps none of its line's style chunks, and an empty logbuf still
    // adds a row.
    test_store store;
    store.add_line(line, true);
    store.add_line(logbuf(), true);
    ASSERT_EQ(store.count(), 2u);
    EXPECT_TRUE(store.kinds_of_row(0).empty());
    EXPECT_TRUE(store.kinds_of_row(1).empty());
}

TEST(log_display__row_store, many_line_breaks_cost_linear_time_and_no_stack)
{
    // A server line that would recurse once per break.
    std::wstring text;
    for (int i = 0; i < 50000; ++i)
        text += L"x\n";
    // 50,000 breaks give 50,001 rows: 50,000 of "x" and an empty last one. The limit keeps the
    // newest 50 (49 of "x", then the empty one), and only those are measured.
    test_store store;
    store.set_max_lines(50);
    store.add_line(text_line(text), true);
    EXPECT_EQ(store.count(), 50u);
    // Rows the limit would trim at once are never built.
    store.measure_all();
    EXPECT_EQ(store.measured, 50);
    EXPECT_EQ(store.visible_texts().back(), L"");
    EXPECT_EQ(store.visible_texts().front(), L"x");
}

TEST(log_display__row_store, trims_the_oldest_rows_to_the_limit)
{
    test_store store;
    store.set_max_lines(2000);
    // Rows "0" to "1999" fill the limit. "one" drops "0", and the three rows of "a\nb\nc" drop "1"
    // to "3", so "4" comes first.
    for (int i = 0; i < 2000; ++i)
        store.add_line(text_line(std::to_wstring(i)), false);
    EXPECT_EQ(store.count(), 2000u);

    store.add_line(text_line(L"one"), false);
    EXPECT_EQ(store.count(), 2000u);
    EXPECT_EQ(store.visible_texts().front(), L"1");

    store.add_line(text_line(L"a\nb\nc"), false);
    EXPECT_EQ(store.count(), 2000u);
    EXPECT_EQ(store.visible_texts().front(), L"4");
    EXPECT_EQ(store.visible_texts().back(), L"c");

    // A limit of 0 removes every row, and the width falls to 0.
    store.set_max_lines(0);
    EXPECT_EQ(store.count(), 0u);
    EXPECT_EQ(store.visible_count(), 0u);
    EXPECT_EQ(store.content_extent().width, 0u);
}

TEST(log_display__row_store, a_limit_past_the_signed_range_keeps_every_row)
{
    // Limits from 0x80000000 up are kept as 0x7FFFFFFF, and the one row stays.
    for (uint32_t limit : {0x80000000u, 0xFFFFFFFFu}) {
        test_store store;
        store.add_line(text_line(L"a"), false);
        store.set_max_lines(limit);
        EXPECT_EQ(store.count(), 1u) << limit;
        EXPECT_EQ(store.max_lines(), 0x7FFFFFFFu);
    }
}

TEST(log_display__row_store, filter_hides_rows_but_count_and_text_cover_all)
{
    test_store store;
    store.add_line(text_line(L"an error here"), false);
    store.add_line(text_line(L"fine"), false);

    // The filter hides rows from visible_count and content_extent. count and get_text still cover
    // every stored row, each followed by \r\n.
    store.set_filter(CStdStr<wchar_t>(L"nothing-matches"));
    EXPECT_EQ(store.visible_count(), 0u);
    EXPECT_EQ(store.count(), 2u);
    EXPECT_EQ(store.get_text(), L"an error here\r\nfine\r\n");
    EXPECT_EQ(store.content_extent().width, 0u);
    EXPECT_TRUE(store.has_filter());

    // Matching ignores case, and set_filter takes narrow or wide strings.
    store.set_filter(std::string("ERROR"));
    EXPECT_EQ(store.visible_texts(), (rows{L"an error here"}));
    // Rows stored later are filtered as they arrive.
    store.add_line(text_line(L"ERROR again"), false);
    EXPECT_EQ(store.visible_count(), 2u);

    // The same expression after regeneration changes nothing.
    store.dirty.exchange(false);
    // "  Error " is kept trimmed and lower-cased as "error", equal to the filter in place, so
    // dirty stays cleared.
    store.set_filter(CStdStr<wchar_t>(L"  Error "));
    EXPECT_FALSE(store.dirty.get());
    EXPECT_EQ(store.get_filter(), L"error");

    // An empty expression removes the filter, and all three rows show again.
    store.set_filter(CStdStr<wchar_t>(L""));
    EXPECT_FALSE(store.has_filter());
    EXPECT_EQ(store.visible_count(), 3u);
}

TEST(log_display__row_store, content_width_follows_trimming_and_clearing)
{
    test_store store;
    store.set_max_lines(3);
    // The widths are 70, 14 and 28, and the height counts rows, not pixels. The fourth row trims
    // "widest row", and the width falls to that of "abcd", 28.
    store.add_line(text_line(L"widest row"), false);
    store.add_line(text_line(L"ab"), false);
    store.add_line(text_line(L"abcd"), false);
    store.measure_all();
    EXPECT_EQ(store.content_extent().width, 70u);
    EXPECT_EQ(store.content_extent().height, 3u);
    store.add_line(text_line(L"a"), false);
    store.measure_all();
    EXPECT_EQ(store.content_extent().width, 28u);
    EXPECT_EQ(store.content_extent().height, 3u);
    store.clear_rows();
    EXPECT_EQ(store.content_extent().width, 0u);
    EXPECT_EQ(store.content_extent().height, 0u);
    EXPECT_EQ(store.get_text(), L"");
}

// Storing a row measures nothing: the view measures rows a slice at a time,
// those in view first, then the others newest first. After a font change
// every row is measured again the same way, its width scaled meanwhile; a
// row the filter hides waits until it shows.
TEST(log_display__row_store, rows_are_measured_lazily_those_in_view_first)
{
    using lengths = std::vector<size_t>;
    // Six rows of 1 to 6 characters, at indexes 0 to 5.
    test_store store;
    for (size_t n = 1; n <= 6; ++n)
        store.add_line(text_line(std::wstring(n, L'x')), false);
    EXPECT_TRUE(store.order.empty()) << "storing measured a row";
    EXPECT_EQ(store.content_extent().width, 0u);

    // A slice of two rows, with rows 2 to 4 in view.
    int allowed = 2;
    // The predicate says stop on its third call, so two rows in view (indexes 2 to 4) are
    // measured: lengths 3 and 4, width 28. The next call finishes the view with 5, then takes the
    // others newest first (6, 2, 1) for a width of 42.
    EXPECT_TRUE(store.measure_rows(2, 3, [&] { return allowed-- <= 0; }));
    EXPECT_EQ(store.order, (lengths{3, 4}));
    EXPECT_EQ(store.content_extent().width, 28u);
    EXPECT_FALSE(store.measure_rows(2, 3, [] { return false; }));
    EXPECT_EQ(store.order, (lengths{3, 4, 5, 6, 2, 1}));
    EXPECT_EQ(store.content_extent().width, 42u);
    EXPECT_FALSE(store.measure_rows(0, 0, [] { return false; }));

    // A new font, twice as wide; meanwhile the widths count one and a half
    // times; the row of six is hidden.
    store.set_filter(CStdStr<wchar_t>(L"!xxxxxx"));
    store.order.clear();
    store.char_width = 14;
    store.font_change(1.5);
    EXPECT_TRUE(store.order.empty());
    EXPECT_EQ(store.content_extent().width, 53u); // the row of five: 35 x 1.5
    store.measure_all();
    EXPECT_EQ(store.order, (lengths{5, 4, 3, 2, 1}));
    EXPECT_EQ(store.content_extent().width, 70u);
    store.set_filter(CStdStr<wchar_t>(L""));
    // Shown again, the row of six counts its estimate 6 x 7 x 1.5 = 63, below 70, until it is
    // measured at 84.
    EXPECT_EQ(store.content_extent().width, 70u) << "the row shown counts its estimate, 63";
    store.measure_all();
    EXPECT_EQ(store.order, (lengths{5, 4, 3, 2, 1, 6}));
    EXPECT_EQ(store.content_extent().width, 84u);
}

TEST(log_display__row_store, index_outside_the_visible_rows_raises)
{
    test_store store;
    store.add_line(text_line(L"a\nb"), false);
    EXPECT_EQ(store.get_text(), L"a\r\nb\r\n");
    // Indexes below 0 or at or past visible_count raise with this message.
    for (int32_t index : {-1, 2, INT32_MIN, INT32_MAX}) {
        try {
            store._at(index);
            ADD_FAILURE() << index;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "log_display__Impl::_at >> index out of bounds");
        }
    }
}

TEST(log_display__row_store, trimming_with_auto_scroll_off_asks_for_a_shift_per_visible_row)
{
    test_store store;
    // One hidden row and four visible fill the limit of 5. Three new rows drop the hidden one and
    // two visible ones, and only the visible ones ask for a shift. Taking the count resets it;
    // with auto-scroll on, a trim asks for none.
    store.set_max_lines(5);
    store.set_filter(CStdStr<wchar_t>(L"!hidden"));
    store.add_line(text_line(L"hidden"), false);
    for (int i = 0; i < 4; ++i)
        store.add_line(text_line(L"row"), false);
    store.auto_scroll.exchange(false);
    store.add_line(text_line(L"a\nb\nc"), false);
    // Three dropped: the hidden one and two visible ones.
    EXPECT_EQ(store.take_pending_scroll_rows(), 2);
    EXPECT_EQ(store.take_pending_scroll_rows(), 0);
    store.auto_scroll.exchange(true);
    store.add_line(text_line(L"d"), false);
    EXPECT_EQ(store.take_pending_scroll_rows(), 0);
}

TEST(log_display__row_store, lines_from_many_threads_are_all_stored)
{
    test_store store;
    // Four writers store 500 two-row lines, 4000 rows, against a limit of 1500. The reader ends
    // with the filter off, so all 1500 kept rows are visible.
    store.set_max_lines(1500);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 500; ++i)
                store.add_line(text_line(L"thread " + std::to_wstring(t) + L"\nline " + std::to_wstring(i)),
                               true);
        });
    std::thread reader([&] {
        while (!stop.load() && rounds++ < 20) {
            store.set_filter(CStdStr<wchar_t>(L"thread 1"));
            (void)store.get_text();
            store.set_filter(CStdStr<wchar_t>(L""));
            (void)store.content_extent();
        }
    });
    for (auto& t : threads)
        t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(store.count(), 1500u);
    EXPECT_EQ(store.visible_count(), 1500u);
    EXPECT_EQ(store.content_extent().height, 1500u);
}
