/*
 * Checks the log line filter. An expression is compiled into a tree of terms joined by &&, || and
 * !, matched against a line that the caller first lowers with log_filter::lower_case, and written
 * back as normalized text in expression. Terms match as substrings, an empty term matches any
 * line, && and || chain to the right with no precedence, and a group closes at its first ")". The
 * last test builds chains of a hundred thousand operators to show that compile, matches and the
 * regenerated text handle them.
 */
#include "foundation/log_filter.h"

#include <gtest/gtest.h>

#include <stdexcept>

// Case is ignored because the expression is lowered when compiled and the line by lower_case, so
// "ERROR" finds "Error". A lone "|" is plain text. "!" negates an empty term and so matches
// nothing. In "a&&" the empty right term is true, so "x" fails only on "a"; in "||a" the empty
// left term makes "zzz" pass.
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
        // A fresh filter per row, so no tree carries over between cases.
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
        // Compiling a stale expression first shows that compile replaces the earlier tree and text
        // rather than adding to them.
        f.compile(L"stale&&old");
        f.compile(c.expression);
        // Blanks go, letters are lowered, and parentheses are dropped, both redundant ones as in
        // "((w))" and grouping ones as in "(a||b)&&c".
        EXPECT_EQ(f.expression, c.regenerated);
    }
    // the trees differ even where the texts agree
    log_filter grouped, chained;
    grouped.compile(L"(a||b)&&c");
    chained.compile(L"a||b&&c");
    // The root opcode keeps the grouping the text loses: the grouped expression has an and on top,
    // the chained one an or.
    EXPECT_EQ(grouped.root->opcode, log_filter::action::op_and);
    EXPECT_EQ(chained.root->opcode, log_filter::action::op_or);
}

TEST(LogFilter, NoTreeMatchesAllAndUndefinedOpcodeThrows)
{
    log_filter f;
    // A filter never compiled has no tree and lets every line through.
    EXPECT_TRUE(f.matches(L"x"));
    EXPECT_EQ(log_filter::action::to_text(nullptr), L"");

    log_filter::action bad;
    // 4 is outside the opcodes __eval handles, so it throws runtime_error, while to_text gives
    // empty text for it.
    bad.opcode = 4;
    EXPECT_THROW(bad.__eval(L"x"), std::runtime_error);
    EXPECT_EQ(log_filter::action::to_text(&bad), L"");
}

TEST(LogFilter, LongChainsGiveTheFullTreeWithoutDeepRecursion)
{
    // Far longer than any stack could hold one frame per operator for, under
    // the sanitizers' larger frames too.
    constexpr int n = 100000;
    std::wstring chain, regenerated;
    for (int i = 0; i < n; ++i) {
        chain += L"word && ";
        regenerated += L"word&&";
    }
    chain += L"tail";
    regenerated += L"tail";
    log_filter f;
    f.compile(chain);
    EXPECT_FALSE(f.matches(L"a word")) << "the last term is still a term";
    EXPECT_TRUE(f.matches(L"a word with a tail"));
    EXPECT_FALSE(f.matches(L"tail"));
    EXPECT_EQ(f.expression, regenerated);

    // Mixed operators still group to the right: a||(b&&(a||(b&& ... c))).
    std::wstring mixed;
    // Trace: n is even, so the text starts "a||", and the last operator before c is "b&&". "a"
    // passes at the top. "b" has to get through every nested b&& down to the innermost b&&c and
    // fails there, while "bc" passes.
    for (int i = 0; i < n; ++i)
        mixed += i % 2 ? L"b&&" : L"a||";
    mixed += L"c";
    f.compile(mixed);
    EXPECT_TRUE(f.matches(L"a"));
    EXPECT_FALSE(f.matches(L"b"));
    EXPECT_TRUE(f.matches(L"bc"));
    EXPECT_EQ(f.expression, mixed);

    // Negations and parentheses nested as deep: an odd count of "!" negates.
    f.compile(std::wstring(n + 1, L'!') + L"x");
    EXPECT_FALSE(f.matches(L"x"));
    EXPECT_TRUE(f.matches(L"y"));
    std::wstring nested;
    for (int i = 0; i < n; ++i)
        nested += L"!(";
    // n is even, so the n negations cancel and x matches; the regenerated text keeps every "!" but
    // drops the parentheses.
    nested += L"x" + std::wstring(n, L')');
    f.compile(nested);
    EXPECT_TRUE(f.matches(L"x"));
    EXPECT_EQ(f.expression, std::wstring(n, L'!') + L"x");
}
