#include "foundation/std_str.h"

#include <gtest/gtest.h>

TEST(StdStrFormat, CutsAtFormatLengthPlus1022)
{
    const std::wstring arg(2000, L'x');
    CStdStr<wchar_t> s;
    s.Format(L"%ls", arg.c_str());
    EXPECT_EQ(s.GetLength(), 3 + 1022);

    // exactly at the limit comes out whole; one more loses the last character
    const std::wstring exact(1022 + 3 - 1, L'y');
    s.Format(L"%ls!", exact.c_str());
    EXPECT_EQ(s.GetLength(), 4 + 1022 - 1);
    EXPECT_EQ(s.back(), L'!');
    const std::wstring over(1022 + 4 - 1 + 1, L'y');
    s.Format(L"%ls!", over.c_str());
    EXPECT_EQ(s.GetLength(), 4 + 1022);
    EXPECT_EQ(s.back(), L'y');
}

TEST(StdStrReplace, CountsAndNeverRescansInsertedText)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* find;
        const wchar_t* with;
        int count;
        const wchar_t* result;
    } cases[] = {
        {L"aaaa", L"aa", L"a", 2, L"aa"},
        {L"aaa", L"a", L"aa", 3, L"aaaaaa"},
        {L"abc", nullptr, L"x", 0, L"abc"},
        {L"abc", L"", L"x", 0, L"abc"},
        {L"abc", L"b", nullptr, 1, L"ac"},
    };
    for (const auto& c : cases) {
        CStdStr<wchar_t> s(c.text);
        EXPECT_EQ(s.Replace(c.find, c.with), c.count);
        EXPECT_EQ(s, std::wstring(c.result));
    }
}

TEST(StdStrBasics, ConversionsBuffersAndComparison)
{
    EXPECT_TRUE(CStdStr<wchar_t>(static_cast<const wchar_t*>(nullptr)).empty());
    EXPECT_TRUE(CStdStr<wchar_t>(static_cast<const char*>(nullptr)).empty());
    EXPECT_EQ(CStdStr<wchar_t>("\x63\x61\x66\xE9"), std::wstring(L"caf\u00E9"));

    EXPECT_EQ(ssicmp(L"ABC", L"abc"), 0);
    EXPECT_EQ(ssicmp(L"a", L"ab"), -static_cast<int>(L'b'));
    EXPECT_NE(ssicmp(L"\u00C9", L"\u00E9"), 0);

    CStdStr<wchar_t> s(L"sevench");
    s.GetBuf(5);
    EXPECT_EQ(s.GetLength(), 7);
    s.RelBuf(2);
    EXPECT_EQ(s, std::wstring(L"se"));
    s.GetBuf(1)[1] = 0;
    s.RelBuf(-1);
    EXPECT_EQ(s.GetLength(), 1);

    std::wstring h = L"hello";
    ssasn(h, h.c_str() + 2);
    EXPECT_EQ(h, L"llo");
}
