/*
 * Parses the firewall text into rules and decides, under one lock, whether a peer address is let
 * in. Each line loses its comment and is split at "=>" into an action and an address pattern, both
 * checked before a rule is built. A text with any bad line is refused whole with a numbered
 * report; otherwise its rules and its text replace the old ones together.
 */
#include "protocol/firewall_rule.h"

#include "foundation/sync.h"
#include "foundation/text.h"

#include <string_view>
#include <vector>

static const wchar_t* const error__two_parts = L"A rule has the form: action => address pattern";
static const wchar_t* const error__null = L"Action and or address are NULL";
static const wchar_t* const error__action = L"Action must be block, deny, reject, or allow";
static const wchar_t* const error__address = L"Invalid IP-address syntax:: example, 192.168.1.*";

namespace
{

// Lines are looked at through views of the whole text: a text of many short
// lines would otherwise cost several allocations a line.
using text_view = std::wstring_view;

bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// Cuts spaces and tabs only; any other white space stays and then fails the address check.
text_view trim(text_view v)
{
    while (!v.empty() && is_blank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back()))
        v.remove_suffix(1);
    return v;
}

// Folds only ASCII capitals and is equal only when both words end together: "Allow" matches
// "allow", "allows" does not.
bool same_nocase(text_view a, const wchar_t* b)
{
    const auto fold = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c + 32) : c; };
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return i == a.size() && !b[i];
}

// The value of a part's leading digits, as far as it can still be a byte.
uint32_t leading_value(text_view part)
{
    uint32_t value = 0;
    for (wchar_t c : part) {
        if (c < L'0' || c > L'9')
            break;
        value = value * 10 + uint32_t(c - L'0');
        // Stops once the value passes 255, so a long run of digits cannot overflow: "300" stops at
        // 300 and is refused, while "25*" gives 25.
        if (value > 255)
            break;
    }
    return value;
}

// Wants exactly four dot-separated parts of digits and "*", each either "*" or leading digits
// worth at most 255. "192.168.1.*" passes, while "1.2.3" (two dots), "1.**.2.3" and "1..2.3" (an
// empty part) fail.
bool address_pattern_valid(text_view a)
{
    int dots = 0;
    for (wchar_t c : a) {
        if (!((c >= L'0' && c <= L'9') || c == L'*' || c == L'.'))
            return false;
        if (c == L'.')
            ++dots;
    }
    if (dots != 3 || a.find(L"**") != text_view::npos)
        return false;
    size_t from = 0;
    for (int k = 0; k < 4; ++k) {
        size_t end = a.find(L'.', from);
        if (end == text_view::npos)
            end = a.size();
        const text_view part = a.substr(from, end - from);
        if (part != L"*" && (part.empty() || leading_value(part) > 255))
            return false;
        from = end + 1;
    }
    return true;
}

// Null on success.
const wchar_t* parse_into(firewall_rule& rule, text_view line)
{
    // Cleared first, so a line that fails leaves a rule that allows nothing and holds no pattern.
    rule.allow = 0;
    rule.pattern = argument_list();
    // The first "=>" splits the line; a second one stays in the address and fails its character
    // check.
    const size_t arrow = line.find(L"=>");
    if (arrow == text_view::npos)
        return error__two_parts;
    const text_view action = trim(line.substr(0, arrow));
    const text_view address = trim(line.substr(arrow + 2));
    if (action.empty() || address.empty())
        return error__null;
    uint8_t is_allow;
    if (same_nocase(action, L"allow"))
        is_allow = 1;
    else if (same_nocase(action, L"block") || same_nocase(action, L"deny") || same_nocase(action, L"reject"))
        is_allow = 0;
    else
        return error__action;
    if (!address_pattern_valid(address))
        return error__address;
    rule.allow = is_allow;
    rule.pattern.parse(CStdStr<wchar_t>(std::wstring(address)), L"*");
    return nullptr;
}

} // namespace

CStdStr<wchar_t> firewall_rule::parse(const CStdStr<wchar_t>& line)
{
    const wchar_t* error = parse_into(*this, line);
    return error ? CStdStr<wchar_t>(error) : CStdStr<wchar_t>();
}

bool firewall_rule::matches(const CStdStr<wchar_t>& address) const
{
    return wildcard_match__any(pattern, address);
}

CStdStr<wchar_t> firewall_rule::to_text() const
{
    CStdStr<wchar_t> out;
    for (const auto& piece : pattern)
        out += piece;
    return out;
}

bool firewall_rule::is_empty() const
{
    return ss_trim(to_text()).empty();
}

class firewall_rule__list__Impl
{
  public:
    mutable CriticalSection_Wrapper lock;
    std::vector<firewall_rule> rules;
    CStdStr<wchar_t> text;
};

firewall_rule__list::firewall_rule__list() : impl(std::make_unique<firewall_rule__list__Impl>()) {}
firewall_rule__list::~firewall_rule__list() = default;

CStdStr<wchar_t> firewall_rule__list::load_text(const CStdStr<wchar_t>& text)
{
    return parse_lines(text);
}

CStdStr<wchar_t> firewall_rule__list::parse_lines(const CStdStr<wchar_t>& text)
{
    // Line ends count once, so that a text saved with other line ends (the
    // configuration file writes CR LF) still fits when it is read again.
    const CStdStr<wchar_t> normal = ss_normalize_newlines(text);
    // Checked on the normalized length, so a CR LF line end counts as one character.
    if (normal.size() > firewall_rule__text_limit)
        return ssformat(L"The text has %llu characters; at most %llu are accepted\r\n",
                        static_cast<unsigned long long>(normal.size()),
                        static_cast<unsigned long long>(firewall_rule__text_limit));
    CStdStr<wchar_t> report;
    size_t bad = 0;
    std::vector<firewall_rule> fresh;
    const text_view all(normal);
    int number = 0;
    // Runs while from can still start a line, including the empty one just past a final newline,
    // which is skipped. number counts blank and comment-only lines too, so reported numbers match
    // the text's own lines.
    for (size_t from = 0; from <= all.size();) {
        ++number;
        size_t end = all.find(L'\n', from);
        if (end == text_view::npos)
            end = all.size();
        text_view line = all.substr(from, end - from);
        from = end + 1;
        // Everything from the first "//" on is a comment, even within what would be the address.
        line = trim(line.substr(0, line.find(L"//")));
        if (line.empty())
            continue;
        firewall_rule rule;
        if (const wchar_t* error = parse_into(rule, line)) {
            if (++bad <= firewall_rule__report_lines)
                report += ssformat(L"Line %i: %ls\r\n", number, error);
        } else {
            fresh.push_back(std::move(rule));
        }
    }
    if (bad > firewall_rule__report_lines)
        report += ssformat(L"... and %llu more bad lines\r\n",
                           static_cast<unsigned long long>(bad - firewall_rule__report_lines));
    // Rules and text change under the lock together. The text kept is the caller's own, not the
    // normalized one.
    if (report.empty()) {
        CriticalSection_EntryWrapper hold(impl->lock);
        impl->rules.swap(fresh);
        impl->text = text;
    }
    return report;
}

CStdStr<wchar_t> firewall_rule__list::to_text() const
{
    CriticalSection_EntryWrapper hold(impl->lock);
    return impl->text;
}

size_t firewall_rule__list::text_size() const
{
    CriticalSection_EntryWrapper hold(impl->lock);
    return impl->text.size();
}

bool firewall_rule__list::allows(const CStdStr<wchar_t>& address, bool& decided) const
{
    decided = false;
    // This exact loopback text is let in before any rule is read and without the lock, so no rule
    // can block it.
    if (address == L"127.0.0.1") {
        decided = true;
        return true;
    }
    CriticalSection_EntryWrapper hold(impl->lock);
    // The first matching rule wins, so an allow above a block for the same address lets it in.
    for (const auto& rule : impl->rules) {
        if (rule.matches(address)) {
            decided = true;
            return rule.allow == 1;
        }
    }
    // With no match the peer is refused and decided stays false, so a default refusal can be told
    // from a rule's.
    return false;
}

bool firewall_rule__list::any_blocking_match(const CStdStr<wchar_t>& address) const
{
    CriticalSection_EntryWrapper hold(impl->lock);
    for (const auto& rule : impl->rules)
        if (rule.allow != 1 && rule.matches(address))
            return true;
    return false;
}
