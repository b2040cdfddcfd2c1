/*
 * Tests natural ordering of text in its byte, ignore-case and wide forms, with digit runs compared
 * by value. A table fixes the expected sign for each form over number runs, leading zeros, case,
 * prefixes and malformed UTF-8. Further tests cover the wide form's NUL and out-of-range units,
 * the list-box predicates and the character helpers. A randomised test checks antisymmetry and
 * transitivity, the properties std::sort needs from a comparison.
 */
#include "client/config/natural_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace
{

// Reduces a comparison result to -1, 0 or 1, so the tests check only direction; for example
// sign(-37) is -1.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

// Copies each char into one wide unit, so only ASCII text keeps its meaning.
std::wstring widen(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

// Expected signs of natural_compare, natural_compare__ignore_case and
// natural_compare__wide; 2 marks "not checked" (the wide form takes ASCII only).
struct order_case {
    const char* left;
    const char* right;
    // Expected signs for the plain, ignore-case and wide forms.
    int plain, nocase, wide;
};

TEST(natural_compare, table_of_orders)
{
    // Leading zeros do not count ("a007b" equals "a7b"), digits sort before letters, and uppercase
    // sorts first unless case is ignored. A text that is a prefix of another sorts after it in the
    // byte forms but before it in the wide form.
    const order_case cases[] = {
        {"item9", "item10", -1, -1, -1},
        {"item10", "item9", 1, 1, 1},
        {"a007b", "a7b", 0, 0, 0},
        {"a007b", "a7c", -1, -1, -1},
        {"1abc", "abc", -1, -1, -1},
        {"x1", "xa", -1, -1, -1},
        {"Zeta", "alpha", -1, 1, -1},
        {"ABC", "abc", -1, 0, -1},
        {"\xC3\x89", "\xC3\xA9", -1, -1, 2}, // only A to Z fold
        {"abc", "abcd", 1, 1, -1},
        {"abcd", "abc", -1, -1, 1},
        {"", "a", 1, 1, -1},
        {"", "", 0, 0, 0},
        // Runs past 2^32 compare by value instead of wrapping: the ten digits
        // of 2^32 are no longer equal to 0.
        {"x4294967296", "x0", 1, 1, 1},
        {"x4294967296", "x4294967297", -1, -1, -1},
        {"3000000000", "0", 1, 1, 1},
        {"1500000000", "3000000000", -1, -1, -1},
        {"99999999999999999999999", "100000000000000000000000", -1, -1, -1},
        {"000000000000000000000012", "12", 0, 0, 0},
        // Equal runs go on with the text after them.
        {"v1.10", "v1.9", 1, 1, 1},
        {"a1b2", "a01b3", -1, -1, -1},
        // A bad byte is a character above every code point, never an error.
        {"a\xFF", "a\xF4\x8F\xBF\xBF", 1, 1, 2},
        {"a\xFF", "ab", 1, 1, 2},
        {"\xFF", "\xFE", 1, 1, 2},
        {"x\xC3", "x\xC3\xA9", 1, 1, 2},     // cut-short sequence
        {"\xC0\x80", "\x7F", 1, 1, 2},       // overlong form
        {"\xED\xA0\x80", "\xEE", -1, -1, 2}, // surrogate: its lead byte counts
        {"\xFF", "\xFF", 0, 0, 2},
    };
    for (const order_case& c : cases) {
        const std::string l = c.left, r = c.right;
        EXPECT_EQ(sign(natural_compare(l, r)), c.plain) << l << " | " << r;
        EXPECT_EQ(sign(natural_compare__ignore_case(l, r)), c.nocase) << l << " | " << r;
        // The wide form is skipped for rows marked 2, since their bytes do not widen to the same
        // characters.
        if (c.wide != 2) {
            EXPECT_EQ(sign(natural_compare__wide(widen(l), widen(r))), c.wide) << l << " | " << r;
        }
    }
}

TEST(natural_compare, wide_form_ends_at_nul_and_handles_any_unit)
{
    // The wide form stops at the first NUL, so "ab\0z" equals "ab" and "a\0" is shorter than "ab".
    EXPECT_EQ(natural_compare__wide(std::wstring(L"ab\0z", 4), L"ab"), 0);
    EXPECT_LT(natural_compare__wide(std::wstring(L"a\0", 2), L"ab"), 0);
    EXPECT_GT(natural_compare__wide(L"\x10FFFF", L"a"), 0);
    // A unit above every code point sorts after U+10FFFF, whichever side it is on.
    const wchar_t invalid[] = {wchar_t(-5), 0};
    EXPECT_GT(natural_compare__wide(invalid, L"\x10FFFF"), 0);
    EXPECT_LT(natural_compare__wide(L"\x10FFFF", invalid), 0);
}

TEST(natural_compare, list_predicates_and_character_helpers)
{
    // The third argument reverses the order: "b10" before "b9" is false normally and true
    // reversed.
    EXPECT_FALSE(listbox_compare__natural("b10", "b9", false));
    EXPECT_TRUE(listbox_compare__natural("b10", "b9", true));
    EXPECT_TRUE(listbox_compare__natural_ignore_case("B9", "b10", false));
    // Texts equal apart from case give false both ways, so reversing does not turn equality into
    // true.
    EXPECT_FALSE(listbox_compare__natural_ignore_case("b", "B", false));
    EXPECT_FALSE(listbox_compare__natural_ignore_case("b", "B", true));

    EXPECT_TRUE(is_digit(L'0'));
    EXPECT_TRUE(is_digit(U'9'));
    EXPECT_FALSE(is_digit(U'a'));
    EXPECT_FALSE(is_digit(char32_t(0x0660))); // other scripts' digits stay characters
    EXPECT_EQ(to_upper(U'q'), U'Q');
    EXPECT_EQ(to_lower(U'Q'), U'q');
    // Only ASCII letters fold; U+00C9 stays as it is.
    EXPECT_EQ(to_lower(char32_t(0xC9)), char32_t(0xC9));
}

// A comparison that is not a strict weak order makes std::sort undefined; check
// antisymmetry and transitivity over texts built to hit the edges: long runs,
// leading zeros, bad bytes, case and prefixes.
TEST(natural_compare, random_texts_are_totally_ordered)
{
    // A fixed seed makes the texts the same on every run, so a failure repeats.
    std::mt19937 rng(12345);
    const std::vector<std::string> pieces = {"0",
                                             "00",
                                             "7",
                                             "007",
                                             "1500000000",
                                             "3000000000",
                                             "4294967296",
                                             "9",
                                             "a",
                                             "A",
                                             "b",
                                             "Z",
                                             ".",
                                             "\xFF",
                                             "\xC3",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "-",
                                             "99999999999999999999"};
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        std::string t;
        // Zero to four pieces per text, so empty texts occur as well.
        const int n = int(rng() % 5);
        for (int k = 0; k < n; ++k)
            t += pieces[rng() % pieces.size()];
        texts.push_back(t);
    }
    using compare_fn = int (*)(const std::string&, const std::string&);
    for (compare_fn compare : {compare_fn(natural_compare), compare_fn(natural_compare__ignore_case)}) {
        // Only the first 60 texts go through the cubic check: 60 cubed is 216,000 triples per
        // form.
        const size_t n = 60;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                const int ij = sign(compare(texts[i], texts[j]));
                // Antisymmetry: swapping the arguments flips the sign.
                ASSERT_EQ(ij, -sign(compare(texts[j], texts[i]))) << texts[i] << " | " << texts[j];
                for (size_t k = 0; k < n; ++k) {
                    const int jk = sign(compare(texts[j], texts[k]));
                    // If i is not above j and j is not above k, then i is not above k.
                    if (ij <= 0 && jk <= 0) {
                        ASSERT_LE(sign(compare(texts[i], texts[k])), 0)
                            << texts[i] << " | " << texts[j] << " | " << texts[k];
                    }
                    // Equality is transitive too, which a strict weak order needs.
                    if (ij == 0 && jk == 0) {
                        ASSERT_EQ(sign(compare(texts[i], texts[k])), 0);
                    }
                }
            }
        // Sorting the whole set gives an order each neighbour pair agrees with.
        std::vector<std::string> sorted = texts;
        // All 300 texts are sorted, and then every neighbouring pair must be in order.
        std::sort(sorted.begin(), sorted.end(),
                  [&](const std::string& a, const std::string& b) { return compare(a, b) < 0; });
        for (size_t i = 1; i < sorted.size(); ++i)
            ASSERT_LE(compare(sorted[i - 1], sorted[i]), 0);
    }

    std::vector<std::wstring> wide;
    for (size_t i = 0; i < 60; ++i) {
        std::wstring w;
        // Bytes from 0x80 up map to 0xD800 plus the byte, for example 0xFF to 0xD8FF, so the wide
        // form is tested on surrogate units that are no code points; ASCII stays the same.
        for (char ch : texts[i])
            w += wchar_t(static_cast<unsigned char>(ch) >= 0x80 ? 0xD800 + static_cast<unsigned char>(ch)
                                                                : ch);
        wide.push_back(w);
    }
    // The same antisymmetry and transitivity checks, on the wide texts.
    for (const auto& a : wide)
        for (const auto& b : wide) {
            const int ab = sign(natural_compare__wide(a, b));
            ASSERT_EQ(ab, -sign(natural_compare__wide(b, a)));
            for (const auto& c : wide)
                if (ab <= 0 && sign(natural_compare__wide(b, c)) <= 0) {
                    ASSERT_LE(sign(natural_compare__wide(a, c)), 0);
                }
        }
}

} // namespace
