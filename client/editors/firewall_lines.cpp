/*
 * Checks firewall list text one line at a time with the protocol's rule parser, and builds "block
 * => " lines for handed-over addresses. A line's rule part is its text with the "//" comment cut
 * and blanks trimmed. An empty part counts as accepted; any other part must parse into a non-empty
 * rule. firewall_lines__add_block_rules collects the accepted rules once, skips addresses they
 * already refuse, and rebuilds the text with LF line ends.
 */
#include "client/editors/firewall_lines.h"

#include "client/config/natural_compare.h"
#include "foundation/text.h"

#include <algorithm>

static CStdStr<wchar_t> rule_part(const CStdStr<wchar_t>& line)
{
    return ss_trim(ss_strip_comment(line));
}

bool firewall_lines__line_accepted(const CStdStr<wchar_t>& line)
{
    const CStdStr<wchar_t> part = rule_part(line);
    if (part.empty())
        return true;
    firewall_rule rule;
    // The parser leaves the rule empty when it refuses the text, so is_empty is the verdict.
    rule.parse(part);
    return !rule.is_empty();
}

std::vector<firewall_rule> firewall_lines__rules(const CStdStr<wchar_t>& text)
{
    std::vector<firewall_rule> rules;
    // Newlines are normalized first so that CRLF and lone CR line ends both split on LF.
    for (const auto& line : ss_split(ss_normalize_newlines(text), L"\n", false, -1)) {
        const CStdStr<wchar_t> part = rule_part(line);
        if (part.empty())
            continue;
        firewall_rule rule;
        rule.parse(part);
        if (!rule.is_empty())
            rules.push_back(std::move(rule));
    }
    return rules;
}

bool firewall_lines__refused_by_any(const std::vector<firewall_rule>& rules, const CStdStr<wchar_t>& address)
{
    // Only rules whose allow field is exactly 1 are passed over; any other value counts as
    // refusing.
    return std::any_of(rules.begin(), rules.end(),
                       [&](const firewall_rule& r) { return r.allow != 1 && r.matches(address); });
}

bool firewall_lines__is_dotted_quad(const CStdStr<wchar_t>& address)
{
    int parts = 0, digits = 0, value = 0;
    for (const wchar_t c : address) {
        if (c >= L'0' && c <= L'9') {
            if (++digits > 3)
                return false;
            value = value * 10 + (c - L'0');
            if (value > 255)
                return false;
        } else if (c == L'.') {
            if (digits == 0 || ++parts > 3)
                return false;
            digits = value = 0;
        } else {
            return false;
        }
    }
    return parts == 3 && digits > 0;
}

bool firewall_lines__add_block_rules(const CStdStr<wchar_t>& text, const std::vector<std::wstring>& addresses,
                                     CStdStr<wchar_t>& out)
{
    const std::vector<firewall_rule> rules = firewall_lines__rules(text);

    std::vector<CStdStr<wchar_t>> sorted;
    for (const auto& a : addresses)
        sorted.push_back(ss_trim(a));
    std::sort(sorted.begin(), sorted.end(), [](const CStdStr<wchar_t>& a, const CStdStr<wchar_t>& b) {
        return natural_compare__wide(a, b) < 0;
    });

    std::vector<CStdStr<wchar_t>> lines = ss_split(ss_normalize_newlines(text), L"\n", false, -1);
    // This stays at lines.size() when no line has a rule part, which appends the new lines at the
    // end.
    size_t position = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!rule_part(lines[i]).empty()) {
            position = i;
            break;
        }
    }

    bool added = false;
    for (const auto& address : sorted) {
        if (!firewall_lines__is_dotted_quad(address) || firewall_lines__refused_by_any(rules, address))
            continue;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(position), L"block => " + address);
        added = true;
    }
    if (!added)
        return false;

    // Each line gets an LF, then the trailing run is stripped. Blank lines at the old text's end
    // go too.
    CStdStr<wchar_t> joined;
    for (const auto& line : lines) {
        joined += line;
        joined += L'\n';
    }
    out = ss_strip_trailing_newlines(joined);
    return true;
}
