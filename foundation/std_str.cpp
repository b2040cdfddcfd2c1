/*
 * Implements the string helpers and the out-of-line members of CStdStr for char and wchar_t.
 * FormatV limits output to the format's length plus 1022 and gets the text from format_all: narrow
 * formats go straight to format_growing, while wide formats holding a narrow %s or %c are first
 * walked by format_widening, which hands single conversions to put_piece, and fall back to
 * format_growing when that walk gives up. Replace builds the result in a new string in one pass
 * and swaps it in.
 */
#include "foundation/std_str.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>

int sslen(const char* s)
{
    return s ? static_cast<int>(std::strlen(s)) : 0;
}
int sslen(const wchar_t* s)
{
    return s ? static_cast<int>(std::wcslen(s)) : 0;
}

void ssasn(std::wstring& target, const wchar_t* source)
{
    if (!source) {
        target.clear();
        return;
    }
    const wchar_t* begin = target.data();
    const wchar_t* end = begin + target.size();
    // The end pointer counts as inside, so a source at the terminator empties the target; for
    // "hello" with source at data()+2 the result is "llo".
    if (source >= begin && source <= end) {
        // a pointer into ourselves: keep the tail that starts there
        target.erase(0, static_cast<size_t>(source - begin));
        return;
    }
    target.assign(source);
}

void ssasn(std::wstring& target, const std::wstring& source)
{
    if (&target != &source)
        target.assign(source);
}

void ssasn(std::wstring& target, const char* source)
{
    target.clear();
    if (!source)
        return;
    const size_t n = std::strlen(source);
    target.resize(n);
    for (size_t i = 0; i < n; ++i)
        target[i] = static_cast<wchar_t>(static_cast<unsigned char>(source[i]));
}

void ssadd(std::wstring& target, const wchar_t* source)
{
    if (!source)
        return;
    const wchar_t* begin = target.data();
    // The source is copied first because appending may reallocate the buffer it points into.
    if (source >= begin && source <= begin + target.size()) {
        std::wstring copy(source);
        target.append(copy);
        return;
    }
    target.append(source);
}

static inline wchar_t fold_ascii(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

// Nulls compare as empty text. The result is the difference of the first differing folded
// characters, so "ABC" against "abd" gives 'c' - 'd' = -1.
int ssicmp(const wchar_t* a, const wchar_t* b)
{
    if (!a)
        a = L"";
    if (!b)
        b = L"";
    for (;; ++a, ++b) {
        const wchar_t ca = fold_ascii(*a);
        const wchar_t cb = fold_ascii(*b);
        if (ca != cb || ca == 0)
            return static_cast<int>(ca) - static_cast<int>(cb);
    }
}

namespace
{
int format_into(wchar_t* buf, size_t n, const wchar_t* fmt, va_list ap)
{
    return std::vswprintf(buf, n, fmt, ap);
}
int format_into(char* buf, size_t n, const char* fmt, va_list ap)
{
    return std::vsnprintf(buf, n, fmt, ap);
}
size_t length_of(const wchar_t* s)
{
    return std::wcslen(s);
}
size_t length_of(const char* s)
{
    return std::strlen(s);
}

// Formats the whole of fmt into out; the buffer grows until the text fits,
// because the wide formatter of this C library fails instead of cutting.
// False when the formatter failed for another reason (an encoding error): out
// then holds what was written before the failure.
template <typename CT> bool format_growing(std::basic_string<CT>& out, size_t cap, const CT* fmt, va_list ap)
{
    // Most texts are short: a small first try spares clearing the whole
    // allowance on every call (a log line formats several pieces). A text
    // that does not fit it cleanly is formatted again from the full allowance.
    constexpr size_t first_try = 128;
    // The short first try is made only when the allowance exceeds it, so a small allowance goes
    // straight to the full loop.
    if (cap > first_try) {
        out.assign(first_try, CT(0));
        va_list copy;
        va_copy(copy, ap);
        const int n = format_into(out.data(), first_try, fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < first_try) {
            out.resize(static_cast<size_t>(n));
            return true;
        }
    }
    for (;;) {
        out.assign(cap, CT(0));
        va_list copy;
        va_copy(copy, ap);
        // errno is cleared so a stale EILSEQ from an earlier call cannot end the loop.
        errno = 0;
        const int n = format_into(out.data(), cap, fmt, copy);
        const int err = errno;
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < cap) {
            out.resize(static_cast<size_t>(n));
            return true;
        }
        // A non-negative result that does not fit is the needed length, as the narrow formatter
        // reports it, so one more pass with n + 1 finishes.
        if (n >= 0) {
            cap = static_cast<size_t>(n) + 1;
            continue;
        }
        // A wide failure that is not an encoding error is taken as too small a buffer, and the
        // buffer grows fourfold up to 64 Mi characters before giving up.
        if (err == EILSEQ || cap > (size_t(1) << 26)) {
            out.resize(std::char_traits<CT>::length(out.c_str()));
            return false;
        }
        cap *= 4;
    }
}

// One conversion of a wide format with its argument already taken.
template <typename... A> bool put_piece(std::wstring& out, const std::wstring& spec, A... args)
{
    std::wstring piece;
    size_t cap = 64;
    bool ok = true;
    for (;;) {
        piece.assign(cap, L'\0');
        errno = 0;
        // Each piece is formatted with its own argument list, so one conversion that fails cannot
        // disturb the ones already written.
        const int n = std::swprintf(piece.data(), cap, spec.c_str(), args...);
        if (n >= 0 && static_cast<size_t>(n) < cap) {
            piece.resize(static_cast<size_t>(n));
            break;
        }
        if (n < 0 && (errno == EILSEQ || cap > (size_t(1) << 26))) {
            piece.resize(std::wcslen(piece.c_str()));
            ok = false;
            break;
        }
        cap = n >= 0 ? static_cast<size_t>(n) + 1 : cap * 4;
    }
    out.append(piece);
    return ok;
}

bool is_narrow_text_conversion(const wchar_t* p, bool& unsupported)
{
    // p is just past '%'
    while (*p && std::wcschr(L"-+ #0'I", *p))
        ++p;
    // A digit run ending in '$' marks a positional argument, which the conversion-by-conversion
    // walk cannot follow, so it is flagged.
    if (*p == L'*')
        ++p;
    else {
        while (*p >= L'0' && *p <= L'9')
            ++p;
        if (*p == L'$')
            unsupported = true;
    }
    if (*p == L'.') {
        ++p;
        if (*p == L'*')
            ++p;
        while (*p >= L'0' && *p <= L'9')
            ++p;
    }
    bool wide = false;
    while (*p && std::wcschr(L"hlLqjzZt", *p)) {
        // Any 'l' among the length letters counts as wide, which also covers "ll" on %s and %c.
        wide = wide || *p == L'l';
        ++p;
    }
    return !wide && (*p == L's' || *p == L'c');
}

// Whether the format holds "%s" or "%c" without "l": those take 8-bit text,
// which this C library would push through the C locale and fail on bytes
// above 0x7F.
bool has_narrow_text_conversion(const wchar_t* fmt, bool& unsupported)
{
    bool found = false;
    for (const wchar_t* p = fmt; *p; ++p) {
        if (*p != L'%')
            continue;
        if (p[1] == L'%') {
            ++p;
            continue;
        }
        // The call comes before the || so that every conversion is examined and a later '$' is
        // still flagged after a narrow conversion has been found.
        found = is_narrow_text_conversion(p + 1, unsupported) || found;
    }
    return found;
}

// Walks the format conversion by conversion, widening 8-bit text byte for
// byte (byte b becomes U+00b) and formatting everything else with the C
// library. Stops once more than limit characters are out.
bool format_widening(std::wstring& out, const wchar_t* fmt, va_list ap, size_t limit)
{
    const wchar_t* p = fmt;
    // The check runs before each step, so the output can pass limit by the last piece written;
    // FormatV cuts it afterwards.
    while (*p && out.size() <= limit) {
        if (*p != L'%') {
            out.push_back(*p++);
            continue;
        }
        if (p[1] == L'%') {
            out.push_back(L'%');
            p += 2;
            continue;
        }
        std::wstring spec = L"%";
        ++p;
        while (*p && std::wcschr(L"-+ #0'I", *p))
            spec.push_back(*p++);
        if (*p == L'*') {
            // A '*' width is read from the arguments here and written into the spec as digits,
            // because the spec is formatted later with only the converted value.
            spec += std::to_wstring(va_arg(ap, int));
            ++p;
        } else {
            while (*p >= L'0' && *p <= L'9')
                spec.push_back(*p++);
        }
        int precision = -1;
        if (*p == L'.') {
            ++p;
            if (*p == L'*') {
                precision = va_arg(ap, int);
                ++p;
            } else {
                precision = 0;
                while (*p >= L'0' && *p <= L'9')
                    precision = precision * 10 + (*p++ - L'0');
            }
            // A negative precision from '*' is left out of the spec, which treats it as absent.
            if (precision >= 0)
                spec += L"." + std::to_wstring(precision);
        }
        std::wstring length;
        while (*p && std::wcschr(L"hlLqjzZt", *p))
            length.push_back(*p++);
        const wchar_t conv = *p;
        // A format ending inside a conversion returns false, so the caller formats the whole text
        // again with the C library.
        if (!conv)
            return false;
        ++p;
        bool ok = true;
        switch (conv) {
        case L'd':
        case L'i':
        case L'o':
        case L'u':
        case L'x':
        case L'X':
            spec += length;
            spec.push_back(conv);
            // The h and hh lengths reach the int branch, which matches the promotion of such
            // arguments; other length letters also pass an int.
            if (length == L"l")
                ok = put_piece(out, spec, va_arg(ap, long));
            else if (length == L"ll" || length == L"q")
                ok = put_piece(out, spec, va_arg(ap, long long));
            else if (length == L"j")
                ok = put_piece(out, spec, va_arg(ap, intmax_t));
            else if (length == L"z" || length == L"Z")
                ok = put_piece(out, spec, va_arg(ap, size_t));
            else if (length == L"t")
                ok = put_piece(out, spec, va_arg(ap, ptrdiff_t));
            else
                ok = put_piece(out, spec, va_arg(ap, int));
            break;
        case L'f':
        case L'F':
        case L'e':
        case L'E':
        case L'g':
        case L'G':
        case L'a':
        case L'A':
            if (length == L"L") {
                spec += L"L";
                spec.push_back(conv);
                ok = put_piece(out, spec, va_arg(ap, long double));
            } else {
                spec.push_back(conv);
                ok = put_piece(out, spec, va_arg(ap, double));
            }
            break;
        case L'c':
            // The byte is widened and printed with %lc, so bytes above 0x7F never pass through the
            // C locale.
            spec += L"lc";
            if (length == L"l")
                ok = put_piece(out, spec, va_arg(ap, wint_t));
            else
                ok = put_piece(out, spec, static_cast<wint_t>(static_cast<unsigned char>(va_arg(ap, int))));
            break;
        case L's':
            spec += L"ls";
            if (length == L"l") {
                ok = put_piece(out, spec, va_arg(ap, const wchar_t*));
            } else {
                const char* text = va_arg(ap, const char*);
                if (!text) {
                    ok = put_piece(out, spec, static_cast<const wchar_t*>(nullptr));
                    break;
                }
                // with a precision the text need not be terminated
                size_t n;
                if (precision >= 0) {
                    // With a precision at most that many bytes are read, so unterminated text is
                    // never scanned past its end.
                    const void* end = std::memchr(text, 0, static_cast<size_t>(precision));
                    n = end ? static_cast<size_t>(static_cast<const char*>(end) - text)
                            : static_cast<size_t>(precision);
                } else {
                    n = std::strlen(text);
                }
                std::wstring wide(n, L'\0');
                for (size_t i = 0; i < n; ++i)
                    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
                ok = put_piece(out, spec, wide.c_str());
            }
            break;
        case L'p':
            spec.push_back(conv);
            ok = put_piece(out, spec, va_arg(ap, void*));
            break;
        case L'n':
            // writes through a pointer taken from the arguments: never honoured
            (void)va_arg(ap, void*);
            break;
        case L'm':
            spec.push_back(conv);
            // %m takes no argument, so the spec is formatted with none.
            ok = put_piece(out, spec);
            break;
        default:
            // An unknown conversion returns false and the whole format is done again by the C
            // library.
            return false;
        }
        if (!ok)
            return true; // keep what was written before the failure
    }
    return true;
}

template <typename CT> std::basic_string<CT> format_all(const CT* fmt, va_list ap, size_t limit)
{
    std::basic_string<CT> buf;
    // The allowance is limit + 2 characters; text beyond limit is cut later by FormatV.
    format_growing(buf, limit + 2, fmt, ap);
    return buf;
}

template <> std::wstring format_all<wchar_t>(const wchar_t* fmt, va_list ap, size_t limit)
{
    std::wstring buf;
    bool unsupported = false;
    // A positional argument sends the format straight to the C library, whatever else it holds.
    if (has_narrow_text_conversion(fmt, unsupported) && !unsupported) {
        va_list copy;
        va_copy(copy, ap);
        const bool done = format_widening(buf, fmt, copy, limit);
        va_end(copy);
        if (done)
            return buf;
        // Output of a walk that gave up is dropped, and the original argument list, still unread,
        // is formatted from the start.
        buf.clear();
    }
    format_growing(buf, limit + 2, fmt, ap);
    return buf;
}
} // namespace

template <typename CT> void CStdStr<CT>::FormatV(const CT* fmt, va_list ap)
{
    if (!fmt) {
        base::clear();
        return;
    }
    // The output is limited to the format's length plus 1022 characters.
    const size_t limit = length_of(fmt) + 1022;
    std::basic_string<CT> buf = format_all(fmt, ap, limit);
    // The text is cut at the first zero character, so a %c with value 0 ends the result there.
    auto z = buf.find(CT(0));
    if (z != std::basic_string<CT>::npos)
        buf.resize(z);
    if (buf.size() > limit)
        buf.resize(limit);
    base::assign(std::move(buf));
}

template <typename CT> int CStdStr<CT>::Replace(const CT* find, const CT* with)
{
    // A null or empty search text changes nothing and returns 0; a null replacement deletes each
    // hit.
    if (!find || !*find)
        return 0;
    const std::basic_string_view<CT> needle(find);
    const std::basic_string_view<CT> repl =
        with ? std::basic_string_view<CT>(with) : std::basic_string_view<CT>();
    size_t pos = base::find(needle.data(), 0, needle.size());
    if (pos == base::npos)
        return 0;
    // Built anew in one pass: replacing in place moves the tail at every hit,
    // which turns a text with many hits quadratic.
    size_t grown = base::size();
    // Hits are counted in an extra pass only when the text grows, so the reserve is exact; when it
    // shrinks, the old size is already enough.
    if (repl.size() > needle.size()) {
        size_t hits = 0;
        for (size_t p = pos; p != base::npos; p = base::find(needle.data(), p + needle.size(), needle.size()))
            ++hits;
        grown += hits * (repl.size() - needle.size());
    }
    std::basic_string<CT> out;
    out.reserve(grown);
    int replaced = 0;
    size_t from = 0;
    while (pos != base::npos) {
        out.append(base::data() + from, pos - from);
        out.append(repl);
        ++replaced;
        from = pos + needle.size();
        // The search resumes after each hit, so hits never overlap: "aaaa" with "aa" replaced by
        // "b" gives "bb" and returns 2.
        pos = from < base::size() ? base::find(needle.data(), from, needle.size()) : base::npos;
    }
    out.append(base::data() + from, base::size() - from);
    base::swap(out);
    return replaced;
}

// The member templates are defined only in this file, so these two instantiations are the only
// ones other files can link against.
template class CStdStr<wchar_t>;
template class CStdStr<char>;

// Formats through FormatV, so the same length limit and cut at the first zero character apply.
CStdStr<wchar_t> ssformat(const wchar_t* fmt, ...)
{
    CStdStr<wchar_t> r;
    va_list ap;
    va_start(ap, fmt);
    r.FormatV(fmt, ap);
    va_end(ap);
    return r;
}
