/*
 * Tests process_rule and process_rule__list through their public calls: the text forms of the
 * trigger and scope fields, the split of a rule's text into target and condition lines, and
 * matching a path against plain target lines. It also checks the hex-text form of a list against a
 * golden record and reads it back, and refuses short, cut or newer records without touching the
 * list. The last test covers list edits, which are keyed by the trimmed first line of a rule's
 * name. The helpers build each rule through parse_text, as a stored rule would be built.
 */
#include "protocol/process_rule.h"

#include "test_bytes.h"

#include <gtest/gtest.h>

#include <cwctype>

namespace
{

// Record of a rule named "a" with every other field at its default.
const char* const default_rule_a = "0f00 01000000 61 00 00000000 01 00 02 03 00000000 00 00000000 00"
                                   "0000000000000000 00"
                                   "0000000000e06f40 0000000000e06f40 0000000000e06f40 000000000000f03f 01";

// Drops the blanks used to keep the golden hex readable and widens each char to a wchar_t, giving
// the form that to_hex_text returns and from_hex_text takes.
std::wstring hex_text_of(const std::string& spaced)
{
    std::wstring out;
    for (char c : spaced)
        if (c != ' ')
            out.push_back(static_cast<wchar_t>(c));
    return out;
}

// The default empty text gives a rule with no target or condition lines, as the last
// MatchTextLines case shows.
process_rule named(const wchar_t* name, const wchar_t* text = L"")
{
    process_rule r;
    r.name = name;
    r.parse_text(text);
    return r;
}

// Reads names in the order process_rule__identity yields the list's rules, so edits can be checked
// as one vector.
std::vector<std::wstring> names(const process_rule__list& list)
{
    std::vector<std::wstring> out;
    for (const auto& r : process_rule__identity(list))
        out.push_back(r.name);
    return out;
}

// Appends straight to rules rather than through put, so no name check or replacement by key takes
// place.
process_rule__list list_of(std::initializer_list<const wchar_t*> rule_names)
{
    process_rule__list list;
    for (auto n : rule_names)
        list.rules.push_back(named(n));
    return list;
}

} // namespace

TEST(ProcessRule, TriggerAndScopeTextForms)
{
    const process_rule fresh;
    EXPECT_EQ(fresh.trigger, 2);
    EXPECT_EQ(fresh.scope, 3);
    EXPECT_EQ(process_rule__trigger_to_text(fresh.trigger), L"");
    EXPECT_EQ(process_rule__scope_to_text(fresh.scope), L"");
    EXPECT_EQ(process_rule__trigger_from_text(L""), 2);
    EXPECT_EQ(process_rule__scope_from_text(L""), 3);

    // Each value below the default has a text form that reads back to itself, while 2 for trigger
    // and 3 for scope go to empty text.
    for (uint8_t v = 0; v < 2; ++v)
        EXPECT_EQ(process_rule__trigger_from_text(process_rule__trigger_to_text(v)), v);
    for (uint8_t v = 0; v < 3; ++v)
        EXPECT_EQ(process_rule__scope_from_text(process_rule__scope_to_text(v)), v);
    // Reading ignores letter case but not a leading blank: " both" is no known form and gives the
    // default 3.
    EXPECT_EQ(process_rule__trigger_from_text(L"CONSTANTLY"), 1);
    EXPECT_EQ(process_rule__scope_from_text(L"Both"), 2);
    EXPECT_EQ(process_rule__scope_from_text(L" both"), 3);
}

// Kinds seen here: 1 is a plain target, 2 "if", 3 "ifnot", 4 and 5 the two junction forms.
// Keywords ignore case and inner spacing ("i f = > a"), "ifx=>a" stays a plain target, and
// backslashes become slashes.
TEST(ProcessRule, MatchTextLines)
{
    struct Line {
        uint8_t kind;
        std::wstring pattern; // pieces joined back, markers as "*"
    };
    struct Case {
        const wchar_t* text;
        std::vector<Line> targets;
        std::vector<Line> conditions;
    } cases[] = {
        {L"C:\\Games\\*.exe", {{1, L"C:/Games/*.exe"}}, {}},
        {L"if => C:/Tools/*", {}, {{2, L"C:/Tools/*"}}},
        {L"IFNOT=>x.exe", {}, {{3, L"x.exe"}}},
        // The pattern starts after the "=>" of the original line, blanks inside it kept.
        {L"if   =>  my app/*", {}, {{2, L"my app/*"}}},
        {L"i f = > a", {}, {{2, L"a"}}},
        {L"junction [ parallel ] => *.exe\r\n\r\n  junction[TopDown]=>b  ", {{4, L"*.exe"}, {5, L"b"}}, {}},
        {L" a.exe \n\tifnot=>b\rC:/x y/*", {{1, L"a.exe"}, {1, L"C:/x y/*"}}, {{3, L"b"}}},
        {L"ifx=>a\nif=>", {{1, L"ifx=>a"}}, {{2, L""}}},
        {L"", {}, {}},
    };
    // An empty piece is written back as "*", so a pattern that holds its wildcard as an empty
    // piece compares equal to its text.
    auto joined = [](const process_rule__line& line) {
        std::wstring out;
        for (const auto& piece : line.pattern)
            out += piece.empty() ? L"*" : piece;
        return out;
    };
    auto check = [&](const std::vector<process_rule__line>& got, const std::vector<Line>& want,
                     const wchar_t* text) {
        ASSERT_EQ(got.size(), want.size()) << text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, want[i].kind) << text;
            EXPECT_EQ(joined(got[i]), want[i].pattern) << text;
        }
    };
    // text() must return the input unchanged, blank lines and CR included, so parsing changes only
    // the lines it builds and never the stored text.
    for (const auto& c : cases) {
        process_rule r;
        r.parse_text(c.text);
        EXPECT_EQ(r.text(), c.text);
        check(r.targets(), c.targets, c.text);
        check(r.conditions(), c.conditions, c.text);
    }
}

// Matching ignores letter case, and "*" spans slashes, since "sub/RUN.EXE" matches "*.exe".
TEST(ProcessRule, MatchesOnlyPlainTargetLines)
{
    const process_rule r = named(L"r", L"C:\\Games\\*.exe\njunction[topdown]=>*\nif=>*");
    EXPECT_TRUE(r.matches(L"C:/Games/Run.exe"));
    EXPECT_TRUE(r.matches(L"c:/games/sub/RUN.EXE"));
    EXPECT_FALSE(r.matches(L"C:/Tools/Run.exe"));

    // Junction and condition lines take no part in matches, so a rule with only a junction line
    // matches nothing.
    const process_rule junction_only = named(L"j", L"junction[topdown]=>*");
    EXPECT_FALSE(junction_only.matches(L"anything"));
}

TEST(ProcessRule, ListHexTextGoldenAndRoundTrip)
{
    // An empty list writes only its count, and reading that text replaces the rules already held
    // rather than adding to them.
    process_rule__list empty;
    EXPECT_EQ(empty.to_hex_text(), L"0000000000000000");
    process_rule__list loaded = list_of({L"old"});
    EXPECT_TRUE(loaded.from_hex_text(L"0000000000000000"));
    EXPECT_TRUE(loaded.rules.empty());

    process_rule__list one;
    one.put(named(L"a"));
    EXPECT_EQ(one.to_hex_text(), hex_text_of(std::string("0100000000000000 ") + default_rule_a));

    // Every field is set away from its default and the name is not ASCII, so the round trip covers
    // each field of the record and the name's encoding.
    process_rule full = named(L"Spiel \u00e9", L"C:/Games/*.exe\nif=>*steam*");
    full.is_divider = 1;
    full.enabled = 0;
    full.only_3d = 1;
    full.trigger = 0;
    full.scope = 1;
    full.delay = 5000;
    full.apply_affinity = 1;
    full.affinity_flags = {1, 0, 1, 1};
    full.apply_priority = 1;
    full.target_priority = 0x80;
    full.pacekeeper = 1;
    full.colour = {10, 20.5, 30, 0.25};
    full.inherit_colour = 0;
    process_rule__list list;
    list.put(full);
    list.put(named(L"second"));

    process_rule__list back;
    ASSERT_TRUE(back.from_hex_text(list.to_hex_text()));
    ASSERT_EQ(back.rules.size(), 2u);
    EXPECT_TRUE(back.rules[0] == full);
    EXPECT_TRUE(back.rules[1] == named(L"second"));
    EXPECT_TRUE(back.rules[0].matches(L"C:/Games/x.exe"));
    // Matching and conditions work on the rule read back, so reading re-parses the lines from the
    // stored text.
    ASSERT_EQ(back.rules[0].conditions().size(), 1u);

    // Upper-case digits read as the C library reads them.
    std::wstring upper = list.to_hex_text();
    for (auto& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    process_rule__list from_upper;
    ASSERT_TRUE(from_upper.from_hex_text(upper));
    EXPECT_TRUE(from_upper.rules[0] == full);
}

TEST(ProcessRule, ShortAndForeignRecords)
{
    // A two-field record carries only the name and is_divider; every other field goes back to its
    // default, so enabled returns to 1 and the earlier text and targets are gone.
    Network_Packet two_fields;
    two_fields.payload = hex_bytes("0200 01000000 61 01");
    process_rule r = named(L"x", L"*.exe");
    r.enabled = 0;
    ASSERT_TRUE(r.read_packet(two_fields));
    EXPECT_EQ(r.name, L"a");
    EXPECT_EQ(r.is_divider, 1);
    EXPECT_TRUE(r.text().empty());
    EXPECT_TRUE(r.targets().empty());
    EXPECT_EQ(r.enabled, 1);

    Network_Packet none;
    none.payload = hex_bytes("0000");
    ASSERT_TRUE(r.read_packet(none));
    EXPECT_TRUE(r == process_rule());

    // A newer record with a sixteenth field cannot be skipped: refused, so
    // the next rule of the list is never read from the wrong place.
    Network_Packet newer;
    // Keeps the full record's bytes after its two-byte field count, under the newer count, and
    // adds one byte for the sixteenth field.
    newer.payload = hex_bytes("1000");
    Network_Packet full;
    named(L"a").write_packet(full);
    newer.payload.insert(newer.payload.end(), full.payload.begin() + 2, full.payload.end());
    newer.payload.push_back(0x07);
    EXPECT_FALSE(r.read_packet(newer));

    // Every cut, from no bytes to one byte short, is refused.
    for (size_t cut = 0; cut < full.payload.size(); ++cut) {
        Network_Packet p;
        p.payload.assign(full.payload.begin(), full.payload.begin() + cut);
        EXPECT_FALSE(r.read_packet(p)) << cut;
    }

    struct Case {
        const char* what;
        std::wstring text;
    } bad_lists[] = {
        {"empty text", L""},
        {"count too short", L"01000000000000"},
        {"count beyond the records", L"0200000000000000" + hex_text_of(default_rule_a)},
        {"huge count", L"ffffffffffffffff" + hex_text_of(default_rule_a)},
        {"newer record", L"0100000000000000" + hex_text_of("1000")},
        {"non-hex characters inside a record", L"01000000000000000fzz01"},
    };
    // A failed from_hex_text leaves the list as it was, with "kept" still its only rule.
    for (const auto& c : bad_lists) {
        process_rule__list list = list_of({L"kept"});
        EXPECT_FALSE(list.from_hex_text(c.text)) << c.what;
        EXPECT_EQ(names(list), std::vector<std::wstring>{L"kept"}) << c.what;
    }

    // strtol reading: "zz" and "-0" give 0, so this is a valid empty list.
    process_rule__list odd;
    EXPECT_TRUE(odd.from_hex_text(L"zz-000000000000"));
    EXPECT_TRUE(odd.rules.empty());
}

TEST(ProcessRuleList, Edits)
{
    process_rule__list list = list_of({L"game", L"b", L"c"});

    // name_key trims blanks and keeps only the first line, so this replaces "game" in place: the
    // size stays 3 and the first rule takes the new name and text.
    process_rule replacement = named(L" Game \nsecond line", L"*.exe");
    EXPECT_EQ(process_rule__list::name_key(replacement.name), L"Game");
    EXPECT_TRUE(list.put(replacement));
    EXPECT_EQ(list.rules.size(), 3u);
    EXPECT_EQ(list.rules[0].text(), L"*.exe");

    // A name whose key is empty is refused by both put and put_at.
    EXPECT_FALSE(list.put(named(L" \t\n  ")));
    EXPECT_FALSE(list.put_at(named(L""), 0));

    // put_at places the rule just after the given index: index 0 puts "new" second, index 3 puts
    // "last" fifth, and 99, past the end, appends.
    EXPECT_TRUE(list.put_at(named(L"new"), 0));
    EXPECT_EQ(names(list), (std::vector<std::wstring>{L" Game \nsecond line", L"new", L"b", L"c"}));
    EXPECT_TRUE(list.put_at(named(L"last"), 3));
    EXPECT_TRUE(list.put_at(named(L"later"), 99));
    EXPECT_EQ(names(list).back(), L"later");
    EXPECT_EQ(names(list)[4], L"last");

    // Lookup trims and compares keys without regard to case, so "  B\nx" finds "b" at index 2 and
    // writes that index out.
    size_t index = 99;
    ASSERT_NE(list.lookup(L"  B\nx", &index), nullptr);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(list.rule_named(L"C"), &list.rules[3]);
    EXPECT_EQ(list.find(L"  "), nullptr);
    EXPECT_EQ(list.find(L"missing"), nullptr);

    // Moving the first rule up, the last rule down or a missing name fails; a move swaps a rule
    // with its neighbour.
    EXPECT_FALSE(list.move_up(L"Game"));
    EXPECT_FALSE(list.move_up(L" Game \nsecond line"));
    EXPECT_FALSE(list.move_down(L"later"));
    EXPECT_FALSE(list.move_up(L"missing"));
    EXPECT_TRUE(list.move_up(L"b"));
    EXPECT_TRUE(list.move_down(L"new"));
    EXPECT_EQ(names(list),
              (std::vector<std::wstring>{L" Game \nsecond line", L"b", L"c", L"new", L"last", L"later"}));

    // Adds a second rule with the key "c", so the erase below shows that every rule with the key
    // goes at once and a second erase finds none.
    list.rules.push_back(named(L"C"));
    EXPECT_FALSE(list.erase(L"  "));
    EXPECT_TRUE(list.erase(L" c "));
    EXPECT_FALSE(list.erase(L"c"));
    EXPECT_EQ(names(list),
              (std::vector<std::wstring>{L" Game \nsecond line", L"b", L"new", L"last", L"later"}));
}
