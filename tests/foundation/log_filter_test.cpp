#include "foundation/log_filter.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(LogFilter, MatchesLinesAsExpressionsSay)
{
    struct Case {
        const wchar_t* expression;
        const wchar_t* line;
        bool expected;
    } cases[] = {
        {L"", L"anything", true},
        {L" \t ", L"anything", true},
        {L"!", L"anything", false},
        {L"!", L"", false},
        {L" ( ( word ) ) ", L"a word here", true},
        {L" ( ( word ) ) ", L"a wor d", false},
        {L"ERROR", L"2024/3/7 09:05:01 >> X::y() --> Error: disk", true},
        {L"ERROR", L"all fine", false},
        {L"a|b", L"a|b", true},
        {L"a|b", L"a", false},
        {L"a&&", L"xa", true},
        {L"a&&", L"x", false},
        {L"||a", L"zzz", true},
        {L"a&&b", L"b a", true},
        {L"a && b", L"a", false},
        {L"!a", L"b", true},
        {L"!a", L"ab", false},
        {L"!(a||b)", L"c", true},
        {L"!(a||b)", L"b", false},
        // operators chain to the right without precedence: a&&(b||c) ...
        {L"a&&b||c", L"c", false},
        {L"a&&b||c", L"ac", true},
        // ... and a||(b&&c)
        {L"a||b&&c", L"a", true},
        {L"a||b&&c", L"b", false},
        {L"a||b&&c", L"bc", true},
        // parentheses group as written
        {L"(a||b)&&c", L"a", false},
        {L"(a||b)&&c", L"ac", true},
        {L"(a||b)&&c", L"bc", true},
        // (a)||(b) is not one outer pair
        {L"(a)||(b)", L"b", true},
        {L"(a)||(b)", L"c", false},
        // a group ends at its first ")": terms "(a(b)", "c)" and "d"
        {L"(a(b)||c)||d", L"x(a(b)", true},
        {L"(a(b)||c)||d", L"(a(b", false},
        {L"(a(b)||c)||d", L"c)", true},
        {L"(a(b)||c)||d", L"d", true},
        {L"(a(b)||c)||d", L"ab", false},
        // unbalanced parentheses stay in the term
        {L"(a", L"(a", true},
        {L"(a", L"a", false},
    };
    for (const auto& c : cases) {
        log_filter f;
        f.compile(c.expression);
        EXPECT_EQ(f.matches(log_filter::lower_case(c.line)), c.expected)
            << "expression [" << testing::PrintToString(std::wstring(c.expression)) << "] line ["
            << testing::PrintToString(std::wstring(c.line)) << "]";
    }
}

TEST(LogFilter, RegeneratedExpression)
{
    struct Case {
        const wchar_t* expression;
        const wchar_t* regenerated;
    } cases[] = {
        {L"", L""},
        {L" Foo  &&  BAR ", L"foo&&bar"},
        {L"(a||b)&&c", L"a||b&&c"},
        {L"a&&b||c", L"a&&b||c"},
        {L"!( x )", L"!x"},
        {L"((w))", L"w"},
    };
    for (const auto& c : cases) {
        log_filter f;
        f.compile(L"stale&&old");
        f.compile(c.expression);
        EXPECT_EQ(f.expression, c.regenerated);
    }
    // the trees differ even where the texts agree
    log_filter grouped, chained;
    grouped.compile(L"(a||b)&&c");
    chained.compile(L"a||b&&c");
    EXPECT_EQ(grouped.root->opcode, log_filter::action::op_and);
    EXPECT_EQ(chained.root->opcode, log_filter::action::op_or);
}

TEST(LogFilter, NoTreeMatchesAllAndUndefinedOpcodeThrows)
{
    log_filter f;
    EXPECT_TRUE(f.matches(L"x"));
    EXPECT_EQ(log_filter::action::to_text(nullptr), L"");

    log_filter::action bad;
    bad.opcode = 4;
    EXPECT_THROW(bad.__eval(L"x"), std::runtime_error);
    EXPECT_EQ(log_filter::action::to_text(&bad), L"");
}

TEST(LogFilter, RunawayNestingStaysBounded)
{
    // far deeper than any typed expression; must neither crash nor recurse without bound
    std::wstring nots(5000, L'!');
    std::wstring chain;
    for (int i = 0; i < 2000; ++i)
        chain += L"a&&";
    chain += L"b";
    log_filter f;
    f.compile(nots + L"x");
    EXPECT_FALSE(f.matches(L"y"));
    f.compile(chain);
    EXPECT_FALSE(f.matches(L"a"));
    // the operators beyond the limit are text, so only that text matches the tail
    EXPECT_FALSE(f.matches(L"ab"));
    EXPECT_TRUE(f.matches(chain));
}
