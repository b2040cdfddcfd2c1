/*
 * Tests parsing of one address-filter rule and loading and querying a whole list of rules.
 * firewall_rule::parse reads an "action => address pattern" line and returns an error text, empty
 * on success; after an error the rule is empty and allow is 0. firewall_rule__list::load_text
 * parses a text line by line and replaces the current rules only when every line parses and the
 * text fits the length limit. Otherwise it returns a numbered report and keeps the old rules.
 * allows decides an address and reports through its out flag whether anything settled it.
 * any_blocking_match asks whether some blocking rule matches.
 */
#include "protocol/firewall_rule.h"

#include "foundation/text.h"

#include <gtest/gtest.h>

namespace
{
// The single error text for every malformed address: a part above 255, missing or empty parts, a
// mask, a doubled star, a fifth part, a space inside, an oversized number, or a second "=>" all
// give it.
const wchar_t* const bad_address = L"Invalid IP-address syntax:: example, 192.168.1.*";
}

TEST(FirewallRule, ParseResults)
{
    // Action words match regardless of case, and "=>" may have no spaces or a tab around it.
    // Reject, deny and block all parse with allow 0, and a part such as "1*" mixing digits with a
    // star is accepted.
    struct Case {
        const wchar_t* line;
        const wchar_t* error; // empty: parses
        // Expected allow after parsing; every error case expects 0.
        uint8_t allow;
    } cases[] = {
        {L"allow => *.*.*.*", L"", 1},
        {L"ALLOW => 10.0.0.1", L"", 1},
        {L"Deny=>\t192.168.1.*", L"", 0},
        {L"reject => 1*.2.3.4", L"", 0},
        {L"block => 0.0.0.0", L"", 0},
        {L"allow => 10.0.0.256", bad_address, 0},
        {L"allow => 10.0.0", bad_address, 0},
        {L"allow => 10.0..1", bad_address, 0},
        {L"allow => 10.0.0.1/24", bad_address, 0},
        {L"allow => 1.2.**.4", bad_address, 0},
        {L"allow => 1.2.3.4.5", bad_address, 0},
        {L"allow => 1.2. 3.4", bad_address, 0},
        {L"allow => 99999999999.1.1.1", bad_address, 0},
        {L"allow => 1.2.3.4 => 5.6.7.8", bad_address, 0},
        {L"=>", L"Action and or address are NULL", 0},
        {L"allow =>", L"Action and or address are NULL", 0},
        {L"=> 1.2.3.4", L"Action and or address are NULL", 0},
        {L"permit => 1.2.3.4", L"Action must be block, deny, reject, or allow", 0},
        {L"allow 1.2.3.4", L"A rule has the form: action => address pattern", 0},
    };
    for (const auto& c : cases) {
        firewall_rule rule;
        // Set to 1 first, so the check shows that both a failed parse and a non-allow action leave
        // it at 0.
        rule.allow = 1;
        const auto error = rule.parse(c.line);
        EXPECT_EQ(error, c.error) << testing::PrintToString(std::wstring(c.line));
        // *c.error is the first character of the expected error, nonzero only for an error text,
        // so an error must leave the rule empty and a success must not.
        EXPECT_EQ(rule.is_empty(), *c.error != 0) << testing::PrintToString(std::wstring(c.line));
        EXPECT_EQ(rule.allow, c.allow) << testing::PrintToString(std::wstring(c.line));
    }
}

TEST(FirewallRuleList, Decisions)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* address;
        bool allowed;
        // False when no rule matches the address (empty text, only comments, or no pattern hit);
        // allowed is then false as well.
        bool decided;
    } cases[] = {
        {L"allow => *.*.*.*", L"10.0.0.1", true, true},
        {L"block => *.*.*.*", L"10.0.0.1", false, true},
        {L"block => *.*.*.*", L"127.0.0.1", true, true},
        {L"block => *.*.*.*", L"127.0.0.2", false, true},
        {L"allow => 192.168.1.*\nblock => *.*.*.*", L"192.168.1.7", true, true},
        {L"allow => 192.168.1.*\nblock => *.*.*.*", L"10.0.0.1", false, true},
        {L"block => *.*.*.*\nallow => 192.168.1.*", L"192.168.1.7", false, true},
        {L"block => *.*.*.*\nallow => 192.168.1.*", L"10.0.0.1", false, true},
        {L"", L"10.0.0.1", false, false},
        {L"", L"127.0.0.1", true, true},
        {L"// only comments\r\n\r\n   \t// and blanks", L"10.0.0.1", false, false},
        {L"allow => 192.168.1.*", L"192.168.10.5", false, false},
        {L"allow => 10.0.0.1 // the build box\r\nreject => 10.*.*.*", L"10.0.0.1", true, true},
        {L"allow => 10.0.0.1 // the build box\r\nreject => 10.*.*.*", L"10.0.0.10", false, true},
    };
    for (const auto& c : cases) {
        firewall_rule__list list;
        ASSERT_EQ(list.load_text(c.text), L"") << testing::PrintToString(std::wstring(c.text));
        // Starts as the opposite of the expected value, so the check proves that allows writes the
        // flag in either direction.
        bool decided = !c.decided;
        EXPECT_EQ(list.allows(c.address, decided), c.allowed)
            << testing::PrintToString(std::wstring(c.text)) << " "
            << testing::PrintToString(std::wstring(c.address));
        EXPECT_EQ(decided, c.decided) << testing::PrintToString(std::wstring(c.text)) << " "
                                      << testing::PrintToString(std::wstring(c.address));
    }
}

TEST(FirewallRuleList, AnyBlockingMatchIgnoresOrderAndLoopback)
{
    firewall_rule__list list;
    ASSERT_EQ(list.load_text(L"allow => 192.168.1.*\nblock => 192.168.*.*\nallow => 127.*.*.*"), L"");
    bool decided;
    EXPECT_TRUE(list.allows(L"192.168.1.7", decided));
    // allows stops at the first match, an allow, but the later block 192.168.*.* still matches, so
    // any_blocking_match is true.
    EXPECT_TRUE(list.any_blocking_match(L"192.168.1.7"));
    EXPECT_FALSE(list.any_blocking_match(L"10.0.0.1"));
    EXPECT_FALSE(list.any_blocking_match(L"127.0.0.1"));
}

TEST(FirewallRuleList, OneBadLineRefusesTheWholeTextAndKeepsTheOldOne)
{
    firewall_rule__list list;
    const CStdStr<wchar_t> good = L"// office\r\nallow => 192.168.1.*\r\nblock => *.*.*.*\r\n";
    ASSERT_EQ(list.load_text(good), L"");

    const CStdStr<wchar_t> bad = L"allow => *.*.*.*\n\nallow => 10.0.0.256 // typo\nblock => 1.2.3.4";
    EXPECT_EQ(list.load_text(bad), CStdStr<wchar_t>(L"Line 3: ") + bad_address + L"\r\n");
    // The refused load leaves the earlier rules, and their exact text, in place.
    EXPECT_EQ(list.to_text(), good);
    bool decided;
    EXPECT_FALSE(list.allows(L"10.0.0.1", decided));
    EXPECT_TRUE(decided);
    EXPECT_TRUE(list.allows(L"192.168.1.9", decided));

    // every bad line is reported, each with its own number
    EXPECT_EQ(list.load_text(L"x\r\npermit => 1.2.3.4\r\nallow => 1.2.3.4"),
              L"Line 1: A rule has the form: action => address pattern\r\n"
              L"Line 2: Action must be block, deny, reject, or allow\r\n");
    EXPECT_EQ(list.to_text(), good);

    // a good text then replaces both
    ASSERT_EQ(list.load_text(L"allow => *.*.*.*"), L"");
    EXPECT_EQ(list.to_text(), L"allow => *.*.*.*");
    EXPECT_TRUE(list.allows(L"10.0.0.1", decided));
}

// A text at the length limit loads; one character more is refused whole. A
// report names the first bad lines and counts the rest in one line.
TEST(FirewallRuleList, TextLengthAndReportAreBounded)
{
    firewall_rule__list list;
    const CStdStr<wchar_t> rule = L"allow => 10.1.*.*\n";
    CStdStr<wchar_t> longest;
    // Adds whole rules while another one fits, then pads with spaces to exactly
    // firewall_rule__text_limit characters.
    while (longest.size() + rule.size() <= firewall_rule__text_limit)
        longest += rule;
    longest.append(firewall_rule__text_limit - longest.size(), L' ');
    ASSERT_EQ(list.load_text(longest), L"");
    EXPECT_EQ(list.to_text(), longest);
    CStdStr<wchar_t> saved = longest; // as the configuration file writes it back
    saved.Replace(L"\n", L"\r\n");
    // This text is longer than the limit by one character per line break, yet it loads, so the \r
    // of each \r\n break is not counted against the limit.
    EXPECT_EQ(list.load_text(saved), L"");
    // Reloaded so that the later to_text checks compare against longest and not the \r\n form.
    ASSERT_EQ(list.load_text(longest), L"");
    bool decided;
    EXPECT_TRUE(list.allows(L"10.1.2.3", decided));

    const CStdStr<wchar_t> over = longest + L"\n";
    // One character over: the report gives the text's length (limit + 1) and the limit, and the
    // rules stay as they were.
    EXPECT_EQ(list.load_text(over), ssformat(L"The text has %u characters; at most %u are accepted\r\n",
                                             unsigned(over.size()), unsigned(firewall_rule__text_limit)));
    EXPECT_EQ(list.to_text(), longest);

    CStdStr<wchar_t> many_bad;
    for (int i = 0; i < 1000; ++i)
        many_bad += L"permit => 1.2.3.4\r\n";
    const CStdStr<wchar_t> report = list.load_text(many_bad);
    const auto lines = ss_split(report, L"\r\n", true, -1);
    // 1000 bad lines give firewall_rule__report_lines numbered lines plus one summary line
    // counting the other 1000 - firewall_rule__report_lines.
    ASSERT_EQ(lines.size(), firewall_rule__report_lines + 1);
    EXPECT_EQ(lines.front(), L"Line 1: Action must be block, deny, reject, or allow");
    EXPECT_EQ(lines.back(),
              ssformat(L"... and %u more bad lines", unsigned(1000 - firewall_rule__report_lines)));
    EXPECT_EQ(list.to_text(), longest);
}
