/*
 * Tests the CStdStr string class and the ss helpers: Format's output cap, Replace counting,
 * construction from null and from narrow text, case-insensitive comparison, the GetBuf/RelBuf pair
 * and self-assignment. Format caps its output at the format string's length plus 1022 characters.
 * The cap is checked on three paths that must cut at the same point: wide text, 8-bit %s arguments
 * widened inside a wide format, and the narrow CStdStr<char> class.
 */
#include "foundation/std_str.h"

#include <gtest/gtest.h>

TEST(StdStrFormat, CutsAtFormatLengthPlus1022)
{
    const std::wstring arg(2000, L'x');
    CStdStr<wchar_t> s;
    s.Format(L"%ls", arg.c_str());
    // "%ls" is 3 characters long, so the 2000-character argument is cut to 3 + 1022 = 1025.
    EXPECT_EQ(s.GetLength(), 3 + 1022);

    // exactly at the limit comes out whole; one more loses the last character
    const std::wstring exact(1022 + 3 - 1, L'y');
    // 1024 fill characters plus '!' make 1025, below the cap of 4 + 1022 = 1026, so nothing is
    // lost.
    s.Format(L"%ls!", exact.c_str());
    EXPECT_EQ(s.GetLength(), 4 + 1022 - 1);
    EXPECT_EQ(s.back(), L'!');
    // 1026 fill characters reach the cap on their own, so the '!' is dropped.
    const std::wstring over(1022 + 4 - 1 + 1, L'y');
    s.Format(L"%ls!", over.c_str());
    EXPECT_EQ(s.GetLength(), 4 + 1022);
    EXPECT_EQ(s.back(), L'y');
}

TEST(StdStrReplace, CountsAndNeverRescansInsertedText)
{
    // Matches are found left to right without overlap, and inserted text is never searched again.
    // "aaaa" with "aa" replaced by "a" gives two matches, not a cascade. A null or empty search
    // text finds nothing, and a null replacement deletes each match.
    struct Case {
        const wchar_t* text;
        const wchar_t* find;
        const wchar_t* with;
        int count;
        const wchar_t* result;
    } cases[] = {
        {L"aaaa", L"aa", L"a", 2, L"aa"},   {L"aaa", L"a", L"aa", 3, L"aaaaaa"},
        {L"abc", nullptr, L"x", 0, L"abc"}, {L"abc", L"", L"x", 0, L"abc"},
        {L"abc", L"b", nullptr, 1, L"ac"},  {L"abab", L"ab", L"ba", 2, L"baba"},
        {L"ab", L"abc", L"x", 0, L"ab"},    {L"xyx", L"x", L"", 2, L"y"},
        {L"x", L"x", L"yy", 1, L"yy"},
    };
    for (const auto& c : cases) {
        CStdStr<wchar_t> s(c.text);
        EXPECT_EQ(s.Replace(c.find, c.with), c.count);
        EXPECT_EQ(s, std::wstring(c.result));
    }
}

TEST(StdStrBasics, ConversionsBuffersAndComparison)
{
    // Null pointers of either character width give an empty string.
    EXPECT_TRUE(CStdStr<wchar_t>(static_cast<const wchar_t*>(nullptr)).empty());
    EXPECT_TRUE(CStdStr<wchar_t>(static_cast<const char*>(nullptr)).empty());
    EXPECT_EQ(CStdStr<wchar_t>("\x63\x61\x66\xE9"), std::wstring(L"caf\u00E9"));

    EXPECT_EQ(ssicmp(L"ABC", L"abc"), 0);
    // The result is the difference at the first mismatch. Here the shorter string ends, so the
    // result is 0 minus 'b'.
    EXPECT_EQ(ssicmp(L"a", L"ab"), -static_cast<int>(L'b'));
    // Characters outside ASCII are not case-folded, so these two compare unequal.
    EXPECT_NE(ssicmp(L"\u00C9", L"\u00E9"), 0);

    CStdStr<wchar_t> s(L"sevench");
    // GetBuf(5) asks for room for at least 5 characters, and the length stays 7 until RelBuf.
    s.GetBuf(5);
    EXPECT_EQ(s.GetLength(), 7);
    // RelBuf(2) sets the length to exactly 2.
    s.RelBuf(2);
    EXPECT_EQ(s, std::wstring(L"se"));
    s.GetBuf(1)[1] = 0;
    // RelBuf(-1) takes the length from the first zero in the buffer, which was just written at
    // index 1.
    s.RelBuf(-1);
    EXPECT_EQ(s.GetLength(), 1);

    std::wstring h = L"hello";
    // The source points into h's own buffer, and the assignment must still give the tail of the
    // string.
    ssasn(h, h.c_str() + 2);
    EXPECT_EQ(h, L"llo");
}

TEST(StdStrFormat, EightBitTextIsWidenedByteForByte)
{
    // The array has no terminator, so in the second case only the precision of 3 stops the read.
    const char unterminated[3] = {'x', 'y', 'z'};
    struct Case {
        CStdStr<wchar_t> got;
        const wchar_t* expected;
    } cases[] = {
        {ssformat(L"%s|%-6s|%.2s|%c", "caf\xE9", "ab", "xyz", 0xE9), L"caf\u00E9|ab    |xy|\u00E9"},
        {ssformat(L"<%.3s>", unterminated), L"<xyz>"},
        {ssformat(L"%*d|%-*.*f|%lld|%ls|%s|%%|%5.1s|%lc", 5, 42, 8, 2, 3.14159, -(1LL << 40), L"\u20AC",
                  "\xFF", "ab", static_cast<wint_t>(0x1F600)),
         L"   42|3.14    |-1099511627776|\u20AC|\u00FF|%|    a|\U0001F600"},
        {ssformat(L"%zu %x %08.3f %c", size_t(7), 255u, 2.5, 'A'), L"7 ff 0002.500 A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, std::wstring(c.expected));

    // the walked path cuts at the same limit
    const std::string long_arg(2000, '\xE9');
    // 2000 bytes through the widening path are cut at 2 + 1022, "%s" being 2 characters long.
    const CStdStr<wchar_t> cut = ssformat(L"%s", long_arg.c_str());
    EXPECT_EQ(cut.GetLength(), 2 + 1022);
    EXPECT_EQ(cut.back(), L'\u00E9');
}

TEST(StdStrFormat, NarrowCountsBytesAndKeepsTextBeforeAFailure)
{
    CStdStr<char> n;
    const std::string arg(3000, 'q');
    // In the narrow class the cap counts bytes, 2 + 1022 here.
    n.Format("%s", arg.c_str());
    EXPECT_EQ(n.size(), 2u + 1022u);

    // a wide text that the C locale cannot narrow stops the output there
    n.Format("ab%lscd", L"\u00E9");
    EXPECT_EQ(n.substr(0, 2), "ab");
    // The result is exactly "ab": text written before the failed conversion stays and the rest is
    // dropped.
    EXPECT_LE(n.size(), 2u);
}

TEST(StdStrFormat, BoundaryIsExactForWideAndNarrow)
{
    // a format of length F allows F + 1022 characters: an argument that
    // fills exactly that keeps the final '!', one more character loses it
    for (const size_t extra : {size_t(0), size_t(1)}) {
        // With extra 0, the 1025 fill characters plus '!' fill the 1026 cap exactly. With extra 1,
        // the fill alone fills it and the '!' is cut.
        const size_t wide_fill = 4 + 1022 - 1 + extra; // "%ls!"
        CStdStr<wchar_t> w;
        w.Format(L"%ls!", std::wstring(wide_fill, L'y').c_str());
        EXPECT_EQ(w.size(), 4u + 1022u) << extra;
        EXPECT_EQ(w.back() == L'!', extra == 0) << extra;

        // For "%s!" the cap is 3 + 1022 = 1025, so this fill is 1024 or 1025 characters.
        const size_t narrow_fill = 3 + 1022 - 1 + extra; // "%s!"
        // an 8-bit argument takes the widening path and must cut identically
        w.Format(L"%s!", std::string(narrow_fill, 'y').c_str());
        EXPECT_EQ(w.size(), 3u + 1022u) << extra;
        EXPECT_EQ(w.back() == L'!', extra == 0) << extra;
        CStdStr<char> n;
        n.Format("%s!", std::string(narrow_fill, 'y').c_str());
        EXPECT_EQ(n.size(), 3u + 1022u) << extra;
        EXPECT_EQ(n.back() == '!', extra == 0) << extra;
    }
}
