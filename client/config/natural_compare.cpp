#include "client/config/natural_compare.h"

#include <cstdint>

namespace
{

// Where an invalid byte of a UTF-8 text sorts: above every code point.
constexpr char32_t bad_byte_base = 0x110000;

// One character of a UTF-8 text without throwing: a valid, shortest-form
// sequence gives its code point; anything else consumes one byte and gives
// that byte's own place above U+10FFFF. The same bytes always split the same
// way, which keeps the order total.
struct utf8_cursor {
    const unsigned char* at;
    const unsigned char* end;

    bool done() const { return at == end; }

    char32_t peek(const unsigned char** next) const
    {
        const unsigned char lead = *at;
        const unsigned char* p = at + 1;
        char32_t cp;
        int extra;
        char32_t min;
        if (lead < 0x80) {
            *next = p;
            return lead;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            cp = lead & 0x1F;
            extra = 1;
            min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            cp = lead & 0x0F;
            extra = 2;
            min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            cp = lead & 0x07;
            extra = 3;
            min = 0x10000;
        } else {
            *next = p;
            return bad_byte_base + lead;
        }
        if (end - p < extra) {
            *next = at + 1;
            return bad_byte_base + lead;
        }
        for (int i = 0; i < extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                *next = at + 1;
                return bad_byte_base + lead;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            *next = at + 1;
            return bad_byte_base + lead;
        }
        *next = p + extra;
        return cp;
    }

    char32_t peek() const
    {
        const unsigned char* next;
        return peek(&next);
    }

    void advance()
    {
        const unsigned char* next;
        peek(&next);
        at = next;
    }
};

utf8_cursor cursor_of(const std::string& text)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    return {begin, begin + text.size()};
}

int sign_of(int64_t difference)
{
    return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

// Compares two digit runs by value: leading zeros dropped, then the longer run
// is larger, then the first differing digit decides. Any length works, so no
// run wraps.
template <typename Digit> int compare_digit_runs(const Digit* l, size_t l_len, const Digit* r, size_t r_len)
{
    while (l_len > 0 && *l == Digit('0')) {
        ++l;
        --l_len;
    }
    while (r_len > 0 && *r == Digit('0')) {
        ++r;
        --r_len;
    }
    if (l_len != r_len)
        return l_len < r_len ? -1 : 1;
    for (size_t i = 0; i < l_len; ++i)
        if (l[i] != r[i])
            return l[i] < r[i] ? -1 : 1;
    return 0;
}

// Digits are ASCII, so a UTF-8 digit run is a run of bytes.
size_t digit_run_length(const unsigned char* at, const unsigned char* end)
{
    size_t n = 0;
    while (at + n != end && at[n] >= '0' && at[n] <= '9')
        ++n;
    return n;
}

int compare_utf8(const std::string& left, const std::string& right, bool fold)
{
    utf8_cursor l = cursor_of(left);
    utf8_cursor r = cursor_of(right);
    for (;;) {
        if (l.done())
            return r.done() ? 0 : 1;
        if (r.done())
            return -1;
        char32_t lc = l.peek();
        char32_t rc = r.peek();
        if (fold) {
            lc = to_lower(lc);
            rc = to_lower(rc);
        }
        const bool l_digit = is_digit(lc);
        const bool r_digit = is_digit(rc);
        if (r_digit && !l_digit)
            return 1;
        if (l_digit && !r_digit)
            return -1;
        if (l_digit) {
            const size_t l_len = digit_run_length(l.at, l.end);
            const size_t r_len = digit_run_length(r.at, r.end);
            const int order = compare_digit_runs(l.at, l_len, r.at, r_len);
            if (order != 0)
                return order;
            l.at += l_len;
            r.at += r_len;
            continue;
        }
        if (lc != rc)
            return int(int64_t(lc) - int64_t(rc));
        l.advance();
        r.advance();
    }
}

} // namespace

bool is_digit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}
bool is_digit(char32_t c)
{
    return c >= U'0' && c <= U'9';
}
char32_t to_upper(char32_t c)
{
    return (c >= U'a' && c <= U'z') ? c - 32 : c;
}
char32_t to_lower(char32_t c)
{
    return (c >= U'A' && c <= U'Z') ? c + 32 : c;
}

int natural_compare(const std::string& left, const std::string& right)
{
    return compare_utf8(left, right, false);
}

int natural_compare__ignore_case(const std::string& left, const std::string& right)
{
    return compare_utf8(left, right, true);
}

int natural_compare__wide(const std::wstring& left, const std::wstring& right)
{
    // A wide text ends at its end or at its first NUL.
    const wchar_t* l = left.c_str();
    const wchar_t* r = right.c_str();
    for (;;) {
        if (*l == 0)
            return *r == 0 ? 0 : -1;
        if (*r == 0)
            return 1;
        const bool l_digit = is_digit(*l);
        const bool r_digit = is_digit(*r);
        if (r_digit && !l_digit)
            return 1;
        if (l_digit && !r_digit)
            return -1;
        if (l_digit) {
            size_t l_len = 0, r_len = 0;
            while (is_digit(l[l_len]))
                ++l_len;
            while (is_digit(r[r_len]))
                ++r_len;
            const int order = compare_digit_runs(l, l_len, r, r_len);
            if (order != 0)
                return order;
            l += l_len;
            r += r_len;
            continue;
        }
        // Units compare unsigned: a negative wchar_t is no valid character and
        // takes its place above all of them.
        const uint32_t lu = uint32_t(*l);
        const uint32_t ru = uint32_t(*r);
        if (lu != ru)
            return sign_of(int64_t(lu) - int64_t(ru));
        ++l;
        ++r;
    }
}

bool listbox_compare__natural(const std::string& first, const std::string& second, bool reverse)
{
    const int order = natural_compare(first, second);
    return reverse ? order > 0 : order < 0;
}

bool listbox_compare__natural_ignore_case(const std::string& first, const std::string& second, bool reverse)
{
    const int order = natural_compare__ignore_case(first, second);
    return reverse ? order > 0 : order < 0;
}
