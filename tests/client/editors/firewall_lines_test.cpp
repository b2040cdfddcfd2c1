// The firewall editor's text work without widgets: line verdicts and where
// block lines for handed-over addresses land.
#include "client/editors/firewall_lines.h"

#include <gtest/gtest.h>

namespace
{

// Accepted: blanks, comment-only lines, and allow, block, deny or reject (any letter case, spaces
// optional around "=>") with a dotted address that may hold "*" and a trailing comment. Refused: a
// missing arrow, an unknown keyword, three parts, a part of 256, no address, or a word after the
// address.
TEST(firewall_lines, line_verdicts_follow_the_servers_parser)
{
    struct {
        const wchar_t* line;
        bool accepted;
    } const cases[] = {
        {L"", true},
        {L"   \t ", true},
        {L"// only a comment", true},
        {L"allow => 10.0.0.*", true},
        {L"  BLOCK=>192.168.1.5   // spaces and a comment", true},
        {L"deny => *.*.*.*", true},
        {L"reject => 1.2.3.4", true},
        {L"block 10.0.0.5", false},
        {L"permit => 10.0.0.5", false},
        {L"block => 10.0.0", false},
        {L"block => 10.0.0.256", false},
        {L"block => ", false},
        {L"block => 10.0.0.5 extra", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firewall_lines__line_accepted(c.line), c.accepted) << std::wstring(c.line).c_str();
}

// Only four decimal parts of 0 to 255 count. Wildcards, empty or extra parts, a padded part like
// "0010", blanks, line breaks and IPv6 text are all refused, so nothing but an address can be
// written into a block line.
TEST(firewall_lines, dotted_quads_only)
{
    struct {
        const wchar_t* text;
        bool quad;
    } const cases[] = {
        {L"10.0.0.5", true},
        {L"255.255.255.255", true},
        {L"0.0.0.0", true},
        {L"10.0.0.256", false},
        {L"10.0.0", false},
        {L"10.0.0.5.6", false},
        {L"10..0.5", false},
        {L".10.0.0", false},
        {L"10.0.0.", false},
        {L"10.0.0.*", false},
        {L"0010.0.0.5", false},
        {L"", false},
        {L"10.0.0.5\nallow => *", false},
        {L" 10.0.0.5", false},
        {L"::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(firewall_lines__is_dotted_quad(c.text), c.quad) << std::wstring(c.text).c_str();
}

// Each case gives the text before, the addresses handed over, whether lines were added and the
// text after. Addresses already under a block, deny or reject line (patterns included) are
// skipped, while allow lines and commented-out blocks do not cover. New lines go above the first
// non-comment line, even a bad one; with no such line they are appended.
TEST(firewall_lines, add_block_rules_table)
{
    struct {
        const char* what;
        const wchar_t* text;
        std::vector<std::wstring> addresses;
        bool added;
        const wchar_t* result; // the text afterwards
    } const cases[] = {
        {"empty address list", L"allow => 10.0.0.*", {}, false, L"allow => 10.0.0.*"},
        {"covered by a block pattern",
         L"// c\nblock => 10.0.0.*\nallow => *.*.*.*",
         {L"10.0.0.5"},
         false,
         L"// c\nblock => 10.0.0.*\nallow => *.*.*.*"},
        {"covered by deny and reject",
         L"deny => 10.0.0.5\nreject => 10.0.0.6",
         {L"10.0.0.6", L"10.0.0.5"},
         false,
         L"deny => 10.0.0.5\nreject => 10.0.0.6"},
        {"covered only by an allow line",
         L"allow => 10.0.0.*",
         {L"10.0.0.5"},
         true,
         L"block => 10.0.0.5\nallow => 10.0.0.*"},
        {"comments only: appended",
         L"// one\n// two",
         {L"10.0.0.5"},
         true,
         L"// one\n// two\nblock => 10.0.0.5"},
        {"empty text", L"", {L"10.0.0.5"}, true, L"block => 10.0.0.5"},
        // The block line below the bad one still counts: the text is read line by line.
        {"one bad line elsewhere",
         L"nonsense line\nblock => 10.0.0.5\nallow => *.*.*.*",
         {L"10.0.0.5", L"10.0.0.7"},
         true,
         L"block => 10.0.0.7\nnonsense line\nblock => 10.0.0.5\nallow => *.*.*.*"},
        {"the order example",
         L"// a\n\nallow => 10.0.0.1\nallow => 10.0.0.3",
         {L"10.0.0.2", L"10.0.0.10", L"10.0.0.9"},
         true,
         L"// a\n\nblock => 10.0.0.10\nblock => 10.0.0.9\nblock => 10.0.0.2\nallow => 10.0.0.1\nallow => "
         L"10.0.0.3"},
        {"CR LF becomes LF, trailing line end goes",
         L"// a\r\nallow => 1.2.3.4\r\n",
         {L" 10.0.0.5\t"},
         true,
         L"// a\nblock => 10.0.0.5\nallow => 1.2.3.4"},
        {"a commented-out block does not cover",
         L"// block => 10.0.0.5\nallow => 1.1.1.1",
         {L"10.0.0.5"},
         true,
         L"// block => 10.0.0.5\nblock => 10.0.0.5\nallow => 1.1.1.1"},
        {"no line can be smuggled in",
         L"allow => 1.1.1.1",
         {L"10.0.0.5\nallow => *.*.*.*", L"10.0.0.*", L"x"},
         false,
         L"allow => 1.1.1.1"},
    };
    for (const auto& c : cases) {
        // The preset lets a false result be checked to leave out exactly as it was.
        CStdStr<wchar_t> out = L"untouched";
        EXPECT_EQ(firewall_lines__add_block_rules(c.text, c.addresses, out), c.added) << c.what;
        // When lines were added the expected text is compared with out; otherwise it is compared
        // with the unchanged input text.
        EXPECT_EQ(std::wstring(c.added ? out : CStdStr<wchar_t>(c.text)), std::wstring(c.result)) << c.what;
        if (!c.added) {
            EXPECT_EQ(std::wstring(out), L"untouched") << c.what;
        }
    }
}

} // namespace
