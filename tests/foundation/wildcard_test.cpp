/*
 * Checks argument_list, which parses a pattern into literal pieces and empty markers at each
 * delimiter, and wildcard_match__any, which matches text against such a list. shown renders each
 * marker as "<*>" so expectations read plainly. pattern parses a text with "*" as the delimiter,
 * as every matching row does.
 */
#include "foundation/wildcard.h"

#include <gtest/gtest.h>

namespace
{

// Pieces as text, a marker written as "<*>", for readable expectations.
std::vector<std::wstring> shown(const argument_list& list)
{
    std::vector<std::wstring> out;
    for (const auto& piece : list)
        out.push_back(piece.empty() ? L"<*>" : piece);
    return out;
}

argument_list pattern(const wchar_t* text)
{
    argument_list list;
    list.parse(text, L"*");
    return list;
}

} // namespace

TEST(ArgumentList, ParseTable)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* delimiter;
        // Adjacent delimiters collapse into one marker ("**", "=>=>"). An empty text gives no
        // pieces, and an empty delimiter keeps the whole text as one literal.
        std::vector<std::wstring> pieces;
    } cases[] = {
        {L"192.168.1.*", L"*", {L"192.168.1.", L"<*>"}},
        {L"*.*.*.*", L"*", {L"<*>", L".", L"<*>", L".", L"<*>", L".", L"<*>"}},
        {L"C:/Games/*/bin/*.exe", L"*", {L"C:/Games/", L"<*>", L"/bin/", L"<*>", L".exe"}},
        {L"*", L"*", {L"<*>"}},
        {L"**", L"*", {L"<*>"}},
        {L"a**b", L"*", {L"a", L"<*>", L"b"}},
        {L"", L"*", {}},
        {L"a=>b", L"=>", {L"a", L"<*>", L"b"}},
        {L"a=b", L"=>", {L"a=b"}},
        {L"=>=>x=", L"=>", {L"<*>", L"x="}},
        {L"abc", L"", {L"abc"}},
    };
    for (const auto& c : cases) {
        argument_list list;
        // The list already holds pieces before the real parse, so each row also checks that parse
        // replaces them rather than appending.
        list.parse(L"stale*pieces", L"*");
        list.parse(c.text, c.delimiter);
        EXPECT_EQ(shown(list), c.pieces) << c.text << " at " << c.delimiter;
    }
}

TEST(WildcardMatch, Table)
{
    struct Case {
        const wchar_t* pattern;
        const wchar_t* text;
        // Matching ignores ASCII case but not É against é, must consume the whole text
        // ("calc.exe.bak" fails), lets a marker match nothing ("192.168.1."), and never lets two
        // literals overlap ("a*a" against "a").
        bool matches;
    } cases[] = {
        {L"192.168.1.*", L"192.168.1.20", true},
        {L"192.168.1.*", L"192.168.1.", true},
        {L"192.168.1.*", L"192.168.10.5", false},
        {L"*.exe", L"C:/Tools/Calc.EXE", true},
        {L"*.exe", L"calc.exe.bak", false},
        {L"a*a", L"a", false},
        {L"a*a", L"aa", true},
        {L"a*a", L"aXa", true},
        {L"*b*", L"abc", true},
        {L"*b*", L"acd", false},
        {L"ab", L"AB", true},
        {L"ab", L"ab ", false},
        {L"ab", L"a", false},
        {L"\u00c9", L"\u00e9", false},
        {L"", L"", true},
        {L"", L"x", false},
        {L"*", L"", true},
        {L"*", L"anything", true},
        {L"*.*.*.*", L"10.0.0.1", true},
        {L"*.*.*.*", L"10.0.1", false},
        {L"C:/Games/*/bin/*.exe", L"c:/games/Quake/BIN/q.exe", true},
        {L"C:/Games/*/bin/*.exe", L"C:/Games/bin/q.exe", false},
        // The middle literal takes its leftmost occurrence.
        {L"*ab*ab", L"xabab", true},
        {L"*ab*ab", L"xab", false},
        {L"a*b*c", L"abbbc", true},
        {L"a*b*c", L"acb", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcard_match__any(pattern(c.pattern), c.text), c.matches)
            << c.pattern << " vs " << c.text;
}
