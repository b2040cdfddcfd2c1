#include "protocol/firewall_rule.h"

#include "foundation/sync.h"
#include "foundation/text.h"

#include <vector>

static const wchar_t* const error__two_parts = L"A rule has the form: action => address pattern";
static const wchar_t* const error__null = L"Action and or address are NULL";
static const wchar_t* const error__action = L"Action must be block, deny, reject, or allow";
static const wchar_t* const error__address = L"Invalid IP-address syntax:: example, 192.168.1.*";

static bool address_pattern_valid(const CStdStr<wchar_t>& a)
{
    int dots = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const wchar_t c = a[i];
        if (!((c >= L'0' && c <= L'9') || c == L'*' || c == L'.'))
            return false;
        if (c == L'.')
            ++dots;
    }
    if (dots != 3 || a.find(L"**") != std::wstring::npos)
        return false;
    for (const auto& part : ss_split(a, L".", false, -1)) {
        if (part == L"*")
            continue;
        if (ss_trim(part).empty() || ss_to_int(part) > 255)
            return false;
    }
    return true;
}

CStdStr<wchar_t> firewall_rule::parse(const CStdStr<wchar_t>& line)
{
    allow = 0;
    pattern = argument_list();

    const auto parts = ss_trim_all(ss_split(line, L"=>", false, 2));
    if (parts.size() != 2)
        return error__two_parts;
    if (parts[0].empty() || parts[1].empty())
        return error__null;
    uint8_t is_allow;
    if (ssicmp(parts[0], L"allow") == 0)
        is_allow = 1;
    else if (ssicmp(parts[0], L"block") == 0 || ssicmp(parts[0], L"deny") == 0 ||
             ssicmp(parts[0], L"reject") == 0)
        is_allow = 0;
    else
        return error__action;
    if (!address_pattern_valid(parts[1]))
        return error__address;

    allow = is_allow;
    pattern.parse(parts[1], L"*");
    return {};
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
    CStdStr<wchar_t> report;
    std::vector<firewall_rule> fresh;
    const auto lines = ss_split(ss_normalize_newlines(text), L"\n", false, -1);
    for (size_t i = 0; i < lines.size(); ++i) {
        const CStdStr<wchar_t> line = ss_trim(ss_strip_comment(lines[i]));
        if (line.empty())
            continue;
        firewall_rule rule;
        const CStdStr<wchar_t> error = rule.parse(line);
        if (rule.is_empty())
            report += ssformat(L"Line %i: %ls\r\n", int(i + 1), error.c_str());
        else
            fresh.push_back(std::move(rule));
    }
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

bool firewall_rule__list::allows(const CStdStr<wchar_t>& address, bool& decided) const
{
    decided = false;
    if (address == L"127.0.0.1") {
        decided = true;
        return true;
    }
    CriticalSection_EntryWrapper hold(impl->lock);
    for (const auto& rule : impl->rules) {
        if (rule.matches(address)) {
            decided = true;
            return rule.allow == 1;
        }
    }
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
