/*
 * Pins down the wide-string helpers by calling each one with literal inputs and comparing the
 * result with the expected value. The table-driven tests loop over Case arrays and stream the
 * row's input into the failure message, so a broken row names itself. L_ builds vectors of
 * CStdStr<wchar_t>, so functions that return lists compare element by element with operator==.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

namespace
{
using list = std::vector<CStdStr<wchar_t>>;
// Each literal goes to a CStdStr<wchar_t> constructor, so the result has the same element type as
// the lists ss_split and ss_trim_all return.
list L_(std::initializer_list<const wchar_t*> items)
{
    list out;
    for (auto* s : items)
        out.emplace_back(s);
    return out;
}
} // namespace

TEST(TextTrim, BlanksAreSpaceAndTabOnly)
{
    // Only space and tab are blanks: a run of them trims to empty, and the leading newline in the
    // next case survives.
    EXPECT_EQ(ss_trim(L"   \t"), L"");
    EXPECT_EQ(ss_trim(L"\nx "), L"\nx");
    EXPECT_EQ(ss_trim(L"\t a b \t"), L"a b");
    // Each element is trimmed on its own and empty elements stay, so the list keeps its length.
    EXPECT_EQ(ss_trim_all(L_({L" a", L"b\t", L""})), L_({L"a", L"b", L""}));
}

TEST(TextSplit, Table)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* delim;
        // When set, empty pieces are dropped, and they do not count against max_parts (see the
        // ",,a,b,c" row).
        bool skip_empty;
        // The most pieces returned, with the rest left whole in the last one: 2 on "a.b.c" gives
        // "a" and "b.c", and 1 returns the text unsplit. 0 and -1 both mean no limit.
        int max_parts;
        list expected;
    } cases[] = {
        {L"a,b,,c", L",", false, -1, L_({L"a", L"b", L"", L"c"})},
        {L"a,b,,c", L",", true, -1, L_({L"a", L"b", L"c"})},
        {L",a,", L",", false, 0, L_({L"", L"a", L""})},
        {L"a.b.c", L".", false, 2, L_({L"a", L"b.c"})},
        {L"a.b.c", L".", false, 1, L_({L"a.b.c"})},
        {L"a.b.c", L".", false, 0, L_({L"a", L"b", L"c"})},
        {L"a.b.c", L".", false, -1, L_({L"a", L"b", L"c"})},
        {L"x::y::", L"::", false, -1, L_({L"x", L"y", L""})},
        {L":", L"::", false, -1, L_({L":"})},
        // skipped parts do not use up the limit
        {L",,a,b,c", L",", true, 2, L_({L"a", L"b,c"})},
        {L"", L",", false, -1, {}},
        {L"abc", L"", false, -1, {}},
    };
    // Empty text and an empty delimiter each give an empty list, not one piece. A delimiter longer
    // than the text (":" against "::") gives the text back as the only piece.
    for (const auto& c : cases)
        EXPECT_EQ(ss_split(c.text, c.delim, c.skip_empty, c.max_parts), c.expected)
            << "text '" << c.text << "' delimiter '" << c.delim << "' max " << c.max_parts;
}

TEST(TextNewlines, NormaliseConvertAndStrip)
{
    EXPECT_EQ(ss_normalize_newlines(L"\r\n\r"), L"\n");
    EXPECT_EQ(ss_normalize_newlines(L"\n\r\n"), L"\n\n");
    // A lone CR between characters becomes an LF.
    EXPECT_EQ(ss_normalize_newlines(L"a\rb"), L"a\nb");

    // The output is appended to, so the ">" already in out stays in front. With an empty third
    // argument each LF becomes CRLF, and a break is also written after the last line, so "a\nb"
    // ends in "\r\n".
    CStdStr<wchar_t> out(L">");
    EXPECT_TRUE(ss_convert_newlines(&out, L"a\nb", L""));
    EXPECT_EQ(out, L">a\r\nb\r\n");
    out.clear();
    // A non-empty third argument is written in place of CRLF; "a\n" still ends with two of them,
    // as "a\nb" does above.
    ss_convert_newlines(&out, L"a\n", L"|");
    EXPECT_EQ(out, L"a||");
    out = L"keep";
    // Empty input appends nothing and leaves the earlier contents.
    ss_convert_newlines(&out, L"", L"");
    EXPECT_EQ(out, L"keep");
    // A null output pointer is reported as false.
    EXPECT_FALSE(ss_convert_newlines(nullptr, L"a", L""));

    // Any mix of CRLF and LF is stripped from the end only; a leading newline stays.
    EXPECT_EQ(ss_strip_trailing_newlines(L"a\r\n\n\r\n"), L"a");
    EXPECT_EQ(ss_strip_trailing_newlines(L"\na"), L"\na");
    // Everything from "//" on is cut, and the space before it is kept; a single slash is not a
    // comment.
    EXPECT_EQ(ss_strip_comment(L"key = value // note"), L"key = value ");
    EXPECT_EQ(ss_strip_comment(L"// all"), L"");
    EXPECT_EQ(ss_strip_comment(L"a / b"), L"a / b");
}

TEST(TextPieces, MidDropLeftPrefixSuffix)
{
    // Start and length are clamped: from 4, a length of 10 yields the two characters left, and a
    // start at the end or a zero length yields empty.
    EXPECT_EQ(ss_mid(L"abcdef", 4, 10), L"ef");
    EXPECT_EQ(ss_mid(L"abcdef", 6, 1), L"");
    EXPECT_EQ(ss_mid(L"abcdef", 1, 0), L"");
    EXPECT_EQ(ss_mid(L"abcdef", 1, 2), L"bc");
    EXPECT_EQ(ss_drop_left(L"abc", 0), L"abc");
    // A negative count drops nothing, as zero does.
    EXPECT_EQ(ss_drop_left(L"abc", -3), L"abc");
    EXPECT_EQ(ss_drop_left(L"abc", 2), L"c");
    EXPECT_EQ(ss_drop_left(L"abc", 3), L"");

    EXPECT_TRUE(ss_starts_with__nocase(L"HelloWorld", L"hELLO"));
    EXPECT_TRUE(ss_starts_with__nocase(L"x", L""));
    EXPECT_FALSE(ss_starts_with__nocase(L"ab", L"abc"));
    // The case-insensitive comparison does not fold É with é, so this prefix fails.
    EXPECT_FALSE(ss_starts_with__nocase(L"\u00C9t\u00E9", L"\u00E9"));
    EXPECT_TRUE(ss_ends_with(L"file.txt", L".txt"));
    // Unlike the prefix check, ss_ends_with is case-sensitive. An empty suffix always matches, and
    // a suffix longer than the text never does.
    EXPECT_FALSE(ss_ends_with(L"file.txt", L".TXT"));
    EXPECT_TRUE(ss_ends_with(L"x", L""));
    EXPECT_FALSE(ss_ends_with(L"t", L"txt"));
}

TEST(TextIntegers, IsInteger)
{
    struct Case {
        const wchar_t* text;
        bool allow_negative;
        // Surrounding blanks are ignored, and an all-blank string or a lone "-" counts as an
        // integer. Hex is accepted only with uppercase digits, and "+" is rejected.
        bool expected;
    } cases[] = {
        {L"0042", false, true}, {L" \t ", false, true}, {L"0xFF", false, true}, {L"0xff", false, false},
        {L"12a", false, false}, {L"+5", false, false},  {L"-5", false, false},  {L"-5", true, true},
        {L"-", true, true},     {L" 7 ", false, true},  {L"1 2", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ss_is_integer(c.text, c.allow_negative), c.expected) << "'" << c.text << "'";
}

TEST(TextIntegers, ToIntSaturatesAndParsesHex)
{
    struct Case {
        const wchar_t* text;
        // Hex saturates the magnitude at 2147483647 before the sign is applied, so "-0xFFFFFFFF"
        // gives -2147483647, while decimal "-4294967296" reaches -2147483648. Reading stops at the
        // first non-digit ("42abc" is 42), and "--5" reads as 5.
        int32_t expected;
    } cases[] = {
        {L"0xFF", 255},
        {L"0xff", 255},
        {L"-0x10", -16},
        {L"42abc", 42},
        {L"abc", 0},
        {L"", 0},
        {L" \t ", 0},
        {L"  17\t", 17},
        {L"0xFFFFFFFF", 2147483647},
        {L"0x1FFFFFFFFFF", 2147483647},
        {L"-0xFFFFFFFF", -2147483647},
        {L"0x", 0},
        {L"0xG1", 0},
        {L"2147483647", 2147483647},
        {L"2147483648", 2147483647},
        {L"4294967296", 2147483647},
        {L"99999999999999999999999", 2147483647},
        {L"-2147483648", -2147483647 - 1},
        {L"-4294967296", -2147483647 - 1},
        {L"+12", 12},
        {L"--5", 5},
        {L"-", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ss_to_int(c.text), c.expected) << "'" << c.text << "'";
}

TEST(TextValues, BoolsAndThousands)
{
    EXPECT_TRUE(ss_is_true(L"TRUE"));
    // The word is matched ignoring case and surrounding blanks, but "1" must stand alone: " 1" is
    // false.
    EXPECT_TRUE(ss_is_true(L" \ttrue "));
    EXPECT_TRUE(ss_is_true(L"1"));
    EXPECT_FALSE(ss_is_true(L" 1"));
    EXPECT_FALSE(ss_is_true(L"yes"));
    EXPECT_FALSE(ss_is_true(L"0"));
    EXPECT_EQ(ss_from_bool(true), L"true");
    EXPECT_EQ(ss_from_bool(false), L"false");

    // A comma goes before each group of three digits counted from the right, up to the full
    // uint64_t range.
    EXPECT_EQ(ss_format_thousands(0), L"0");
    EXPECT_EQ(ss_format_thousands(999), L"999");
    EXPECT_EQ(ss_format_thousands(1000), L"1,000");
    EXPECT_EQ(ss_format_thousands(123456), L"123,456");
    EXPECT_EQ(ss_format_thousands(18446744073709551615ull), L"18,446,744,073,709,551,615");
}
