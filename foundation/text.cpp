/*
 * Wide-string helpers over CStdStr<wchar_t>: trimming spaces and tabs, splitting on a delimiter
 * with an optional part limit, and normalizing or converting newlines. It also has substring and
 * prefix or suffix tests, integer checking and parsing (decimal or "0x" hex, clamped to the int32
 * range), and boolean and thousands formatting. The anonymous-namespace helpers classify single
 * characters by ASCII rules only. They work on string views, so the number tests read trimmed text
 * without copying it.
 */
#include "foundation/text.h"

#include <limits>
#include <string_view>

namespace
{
inline bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}
inline wchar_t fold_ascii(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}
inline bool is_dec(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

int hex_value(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return -1;
}

bool starts_with_hex_prefix(std::wstring_view s)
{
    // Only the lowercase form matches, so "0X1F" is not read as hex.
    return s.starts_with(L"0x");
}

// The text between its leading and trailing blanks, read in place: the
// number tests below look at it without a copy.
std::wstring_view trimmed(std::wstring_view text)
{
    // For "  ab\t", b stops at 2 and e at 4, giving "ab"; text that is all blanks gives an empty
    // view.
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b]))
        ++b;
    while (e > b && is_blank(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

int32_t clamp_to_int32(int64_t v)
{
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}
} // namespace

CStdStr<wchar_t> ss_trim(const CStdStr<wchar_t>& text)
{
    return CStdStr<wchar_t>(std::wstring(trimmed(text)));
}

std::vector<CStdStr<wchar_t>> ss_trim_all(const std::vector<CStdStr<wchar_t>>& list)
{
    std::vector<CStdStr<wchar_t>> out;
    out.reserve(list.size());
    for (const auto& s : list)
        out.push_back(ss_trim(s));
    return out;
}

std::vector<CStdStr<wchar_t>> ss_split(const CStdStr<wchar_t>& text, const CStdStr<wchar_t>& delimiter,
                                       bool skip_empty, int max_parts)
{
    std::vector<CStdStr<wchar_t>> parts;
    // Empty text or an empty delimiter yields no parts at all, not one empty part.
    if (delimiter.empty() || text.empty())
        return parts;
    const bool limited = max_parts > 0;
    const size_t limit = limited ? static_cast<size_t>(max_parts) : 0;
    CStdStr<wchar_t> current;
    size_t pos = 0;
    while (pos < text.size()) {
        // With max_parts 2, splitting "a,b,c" on "," pushes "a"; here parts.size()+1 then reaches
        // 2, and "b,c" becomes the last part. With max_parts 1 the whole text is returned as one
        // part.
        if (limited && parts.size() + 1 >= limit) {
            // the last allowed part keeps the rest of the text as it is
            current.append(text, pos, std::wstring::npos);
            break;
        }
        // compare clamps its length to the end of the text, so a partial delimiter at the tail
        // compares unequal and is copied as ordinary text.
        if (text.compare(pos, delimiter.size(), delimiter) == 0 && pos + delimiter.size() <= text.size()) {
            if (!(skip_empty && current.empty()))
                parts.push_back(current);
            current.clear();
            pos += delimiter.size();
        } else {
            current.push_back(text[pos]);
            ++pos;
        }
    }
    // The tail after the last delimiter is always considered, so "a," gives "a" and "" unless
    // skip_empty is set.
    if (!(skip_empty && current.empty()))
        parts.push_back(current);
    return parts;
}

CStdStr<wchar_t> ss_normalize_newlines(const CStdStr<wchar_t>& text)
{
    CStdStr<wchar_t> s(text);
    // Order matters: "\r\n" is replaced first so a CRLF becomes one "\n", not two; then "\n\r",
    // then any lone "\r".
    s.Replace(L"\r\n", L"\n");
    s.Replace(L"\n\r", L"\n");
    s.Replace(L"\r", L"\n");
    return s;
}

bool ss_convert_newlines(CStdStr<wchar_t>* output, const CStdStr<wchar_t>& text,
                         const CStdStr<wchar_t>& line_end)
{
    if (!output)
        return false;
    const CStdStr<wchar_t> end = line_end.empty() ? CStdStr<wchar_t>(L"\r\n") : line_end;
    // Every line gets line_end, the last one included, and output is appended to, not cleared.
    // "a\nb" adds "a\r\nb\r\n", and empty text adds nothing.
    for (const auto& line : ss_split(ss_normalize_newlines(text), L"\n", false, -1)) {
        output->append(line);
        output->append(end);
    }
    return true;
}

CStdStr<wchar_t> ss_strip_comment(const CStdStr<wchar_t>& line)
{
    // Cuts at the first "//" wherever it stands; any blanks before it are kept.
    const size_t p = line.find(L"//");
    return p == std::wstring::npos ? line : CStdStr<wchar_t>(line.substr(0, p));
}

CStdStr<wchar_t> ss_strip_trailing_newlines(const CStdStr<wchar_t>& text)
{
    size_t e = text.size();
    while (e > 0 && (text[e - 1] == L'\r' || text[e - 1] == L'\n'))
        --e;
    return CStdStr<wchar_t>(text.substr(0, e));
}

CStdStr<wchar_t> ss_mid(const CStdStr<wchar_t>& text, int start, int count)
{
    if (start < 0)
        start = 0;
    // substr clamps count at the end, so ss_mid("abcdef", 4, 10) gives "ef"; a negative start was
    // already moved to 0.
    if (count < 1 || static_cast<size_t>(start) >= text.size())
        return {};
    return CStdStr<wchar_t>(text.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
}

CStdStr<wchar_t> ss_drop_left(const CStdStr<wchar_t>& text, int n)
{
    if (n <= 0)
        return text;
    if (static_cast<size_t>(n) >= text.size())
        return {};
    return CStdStr<wchar_t>(text.substr(static_cast<size_t>(n)));
}

bool ss_starts_with__nocase(const CStdStr<wchar_t>& text, const CStdStr<wchar_t>& prefix)
{
    if (prefix.size() > text.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (fold_ascii(text[i]) != fold_ascii(prefix[i]))
            return false;
    return true;
}

bool ss_ends_with(const CStdStr<wchar_t>& text, const CStdStr<wchar_t>& suffix)
{
    // Case-sensitive; an empty suffix matches any text.
    return suffix.size() <= text.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ss_is_integer(const CStdStr<wchar_t>& text, bool allow_negative)
{
    std::wstring_view s = trimmed(text);
    // Empty or blank text counts as an integer here, and after "0x" only digits and uppercase A-F
    // are accepted.
    if (s.empty())
        return true;
    if (allow_negative && s.front() == L'-')
        s.remove_prefix(1);
    if (starts_with_hex_prefix(s)) {
        for (size_t i = 2; i < s.size(); ++i)
            if (!is_dec(s[i]) && !(s[i] >= L'A' && s[i] <= L'F'))
                return false;
        return true;
    }
    for (wchar_t c : s)
        if (!is_dec(c))
            return false;
    return true;
}

int32_t ss_to_int(const CStdStr<wchar_t>& text)
{
    const std::wstring_view s = trimmed(text);
    if (s.empty())
        return 0;
    const bool negate = s.front() == L'-';
    const std::wstring_view rest = s.substr(negate ? 1 : 0);
    // Magnitudes are capped well above the 32-bit range so that both signs can
    // be applied before the final clamp without overflow.
    constexpr int64_t cap = int64_t(1) << 40;
    int64_t value = 0;
    // Hex digits of either case are read until the first other character, and the value stops at
    // INT32_MAX. "0x1F" gives 31 and "-0x10" gives -16.
    if (starts_with_hex_prefix(rest)) {
        for (size_t i = 2; i < rest.size(); ++i) {
            const int d = hex_value(rest[i]);
            if (d < 0)
                break;
            value = value * 16 + d;
            if (value > std::numeric_limits<int32_t>::max()) {
                value = std::numeric_limits<int32_t>::max();
                break;
            }
        }
    } else {
        size_t i = 0;
        // After the outer sign, further whitespace (space, or tab through carriage return) and a
        // second sign are accepted. "--5" gives 5, and "12abc" gives 12.
        while (i < rest.size() && (rest[i] == L' ' || (rest[i] >= L'\t' && rest[i] <= L'\r')))
            ++i;
        bool inner_negative = false;
        if (i < rest.size() && (rest[i] == L'+' || rest[i] == L'-')) {
            inner_negative = rest[i] == L'-';
            ++i;
        }
        for (; i < rest.size() && is_dec(rest[i]); ++i) {
            value = value * 10 + (rest[i] - L'0');
            if (value > cap)
                value = cap;
        }
        if (inner_negative)
            value = -value;
    }
    // Both signs meet here. "-3000000000" becomes -2147483648 through the clamp, and a magnitude
    // held at 2^40 still clamps to INT32_MAX.
    return clamp_to_int32(negate ? -value : value);
}

bool ss_is_true(const CStdStr<wchar_t>& text)
{
    // The trimmed text is compared to "true" through ssicmp, but "1" must match the untrimmed text
    // exactly, so " 1" is false.
    return ssicmp(ss_trim(text).c_str(), L"true") == 0 || text == L"1";
}

CStdStr<wchar_t> ss_from_bool(bool value)
{
    return CStdStr<wchar_t>(value ? L"true" : L"false");
}

CStdStr<wchar_t> ss_format_thousands(uint64_t n)
{
    std::wstring digits = std::to_wstring(n);
    std::wstring out;
    out.reserve(digits.size() + digits.size() / 3);
    const size_t len = digits.size();
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[i]);
        const size_t remaining = len - i - 1;
        // A comma goes in wherever the digits still to come are a positive multiple of three, so
        // 1234567 gives "1,234,567".
        if (remaining > 0 && remaining % 3 == 0)
            out.push_back(L',');
    }
    return CStdStr<wchar_t>(out);
}
