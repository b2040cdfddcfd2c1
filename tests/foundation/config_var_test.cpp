/*
 * Tests single configuration variables without any file. It covers trimming and change tracking on
 * assignment, range clamping, parsing from text and formatting back, the numeric accessors,
 * case-insensitive comparison, and lookup of name, comment and type. A variable given the empty
 * owner config reports real changes through that owner's dirty flag.
 */
#include "foundation/config_file.h"
#include "foundation/config_var.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

// A configuration that only owns the variables under test.
class owner_config : public CBase_ConfigFile
{
  public:
    // A null defaults reference, so the owner has no registered variables and no default values.
    const config_defaults_ref& defaults_instance() override
    {
        static config_defaults_ref none(nullptr);
        return none;
    }
};

} // namespace

TEST(ConfigVar, StringAssignmentTrimsAndMarksOwnerOnRealChange)
{
    owner_config cfg;
    FlaggedVar<CStdStr<wchar_t>> v;
    v.owner = &cfg;
    // Leading and trailing blanks are trimmed before storing, and the owner becomes dirty while
    // the variable becomes assigned.
    EXPECT_TRUE(v.set(L"  abc\t"));
    EXPECT_EQ(v.value, L"abc");
    EXPECT_TRUE(cfg.is_dirty());
    EXPECT_TRUE(v.is_assigned());

    cfg.flags = 0;
    // set__text returns true for an accepted value even when it equals the stored one; only a real
    // change dirties the owner.
    EXPECT_TRUE(v.set__text(L"abc"));
    EXPECT_FALSE(cfg.is_dirty());
    EXPECT_TRUE(v.set__text(L"ABC")); // a change of case is a change
    EXPECT_TRUE(cfg.is_dirty());
}

TEST(ConfigVar, RangeClamping)
{
    FlaggedVar<CStdStr<wchar_t>> s;
    s.set_range(L"b", L"d");
    struct {
        const wchar_t* in;
        const wchar_t* stored;
        bool taken;
    } const cases[] = {{L"a", L"b", false}, {L"e", L"d", false}, {L"c", L"c", true}, {L"dd", L"d", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(s.set__text(c.in), c.taken) << c.in;
        EXPECT_EQ(s.value, c.stored) << c.in;
        EXPECT_EQ(s.was_clamped(), !c.taken) << c.in;
    }

    FlaggedVar<unsigned int> u;
    u.set_range(10, 3000000000u); // compared as unsigned numbers
    EXPECT_TRUE(u.set(2500000000u));
    // −1 parses as 4294967295, which is above 3000000000, so the maximum is stored.
    EXPECT_FALSE(u.set__text(L"-1")); // 4294967295 is above the range
    EXPECT_EQ(u.value, 3000000000u);
    // max_text prints the bound as a signed 32-bit number: 3000000000 − 4294967296 = −1294967296.
    EXPECT_EQ(u.max_text(), L"-1294967296");
    EXPECT_EQ(u.min_text(), L"10");
}

TEST(ConfigVar, TextForms)
{
    struct {
        const wchar_t* text;
        bool expected;
    } const bools[] = {{L"True", true}, {L"1", true},   {L" \ttrue  ", true}, {L"yes", false},
                       {L"0", false},   {L" 1", false}, {L"", false},         {L"TRUE", true}};
    // Words are trimmed and compared without regard to case. A 1 counts as true only when no blank
    // comes before it.
    for (const auto& c : bools) {
        FlaggedVar<bool> b;
        b.set__text(c.text);
        EXPECT_EQ(b.value, c.expected) << c.text;
        EXPECT_EQ(b.text(), c.expected ? L"true" : L"false");
    }

    struct {
        const wchar_t* text;
        unsigned int value;
        const wchar_t* back;
    } const numbers[] = {{L"  42\t", 42, L"42"}, {L"-1", 4294967295u, L"-1"},
                         {L"letters", 0, L"0"},  {L"", 0, L"0"},
                         {L"12abc", 12, L"12"},  {L"99999999999", 0x7FFFFFFF, L"2147483647"}};
    // Numbers parse from the leading digits after trimming and stop at the first other character.
    // Text with no digits gives 0, a value beyond 32 signed bits stops at 2147483647, and −1 is
    // stored as 4294967295 but prints back as −1.
    for (const auto& c : numbers) {
        FlaggedVar<unsigned int> u;
        u.set__text(c.text);
        EXPECT_EQ(u.value, c.value) << c.text;
        EXPECT_EQ(u.text(), c.back) << c.text;
    }
}

TEST(ConfigVar, NumericAccessors)
{
    FlaggedVar<unsigned int> u;
    u.set(4294967295u);
    // The stored bits read as a signed int, so 4294967295 gives −1, and as_u64 gives 0 for it.
    EXPECT_EQ(u.as_int(), -1);
    EXPECT_EQ(u.as_u64(), 0u);
    u.set(42);
    EXPECT_EQ(u.as_int(), 42);
    EXPECT_EQ(u.as_u64(), 42u);

    FlaggedVar<bool> b;
    b.set(true);
    // A bool gives 0 from each numeric accessor, even when it holds true.
    EXPECT_EQ(b.as_int(), 0);
    EXPECT_EQ(b.as_u64(), 0u);
    EXPECT_EQ(b.as_double(), 0.0);

    struct {
        const wchar_t* text;
        int32_t i;
        uint64_t u64;
        double d;
    } const cases[] = {
        {L"12.5abc", 12, 12, 12.5},
        {L"  -7.25", -7, 0, -7.25},
        {L"+3e2x", 3, 3, 300.0},
        {L"1,5", 1, 1, 1.0}, // the decimal point is "." whatever the locale
        {L"99999999999", 2147483647, 99999999999ull, 99999999999.0},
        {L"-99999999999", -2147483647 - 1, 0, -99999999999.0},
        {L"abc", 0, 0, 0.0},
        {L"1e999", 1, 1, HUGE_VAL},
        {L"1e-999", 1, 1, 0.0},
    };
    // For strings, as_int and as_u64 parse the leading integer and clamp it to their range, with
    // negatives giving 0 in as_u64. as_double takes the longest decimal prefix: 12.5abc gives 12
    // and 12.5, +3e2x gives 3 and 300, 1e999 overflows to HUGE_VAL and 1e-999 underflows to 0.
    for (const auto& c : cases) {
        FlaggedVar<CStdStr<wchar_t>> s;
        s.value = c.text;
        EXPECT_EQ(s.as_int(), c.i) << c.text;
        EXPECT_EQ(s.as_u64(), c.u64) << c.text;
        EXPECT_EQ(s.as_double(), c.d) << c.text;
        EXPECT_EQ(s.as_float(), static_cast<float>(c.d)) << c.text;
    }
}

TEST(ConfigVar, ComparisonsIgnoreCaseOverWholeValues)
{
    FlaggedVar<CStdStr<wchar_t>> s, t;
    FlaggedVar<bool> b;
    b.set(true);
    s.set(L"TRUE");
    // A string compares with a bool through the bool's text, ignoring case, so TRUE matches true.
    EXPECT_FALSE(s.differs(b));
    EXPECT_FALSE(s.not_equal(b));

    struct {
        const wchar_t* a;
        const wchar_t* b;
        bool differs, less, greater;
    } const cases[] = {
        {L"abc", L"ABD", true, true, false},
        {L"abc", L"abcd", true, true, false}, // appended text is a change
        {L"abcd", L"abc", true, false, true},
        {L"Same", L"sAME", false, false, false},
        {L"", L"x", true, true, false},
    };
    // Comparison ignores case but covers the whole value, so a longer string differs from its
    // prefix and sorts after it.
    for (const auto& c : cases) {
        s.value = c.a;
        t.value = c.b;
        EXPECT_EQ(s.differs(t), c.differs) << c.a << " " << c.b;
        EXPECT_EQ(s.less(t), c.less) << c.a << " " << c.b;
        EXPECT_EQ(s.greater(t), c.greater) << c.a << " " << c.b;
    }
}

TEST(ConfigVar, NamesAndTypes)
{
    const config_name_table names{L"FIRST", L"a comment"};
    FlaggedVar<CStdStr<wchar_t>> s;
    FlaggedVar<bool> b;
    FlaggedVar<unsigned int> u;
    // With no index set, a variable has no name and no comment.
    EXPECT_EQ(s.name(names), L"");
    EXPECT_EQ(s.comment(names), L"");
    s.set_name_index(0);
    s.set_comment_index(1);
    EXPECT_EQ(s.name(names), L"FIRST");
    EXPECT_EQ(s.comment(names), L"a comment");
    s.set_name_index(7); // outside the table reads as no name
    EXPECT_EQ(s.name(names), L"");
    EXPECT_EQ(s.type_id(), 5);
    EXPECT_EQ(b.type_id(), 2);
    EXPECT_EQ(u.type_id(), 3);
    // The qualified call skips the override and reaches the internal base's type_id, which differs
    // from the bool variable's own.
    EXPECT_EQ(static_cast<FlaggedVar_internal<bool>&>(b).FlaggedVar_internal<bool>::type_id(), 0);
}
