#include "foundation/std_str.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

int sslen(const char* s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
int sslen(const wchar_t* s) { return s ? static_cast<int>(std::wcslen(s)) : 0; }

void ssasn(std::wstring& target, const wchar_t* source)
{
    if (!source) {
        target.clear();
        return;
    }
    const wchar_t* begin = target.data();
    const wchar_t* end = begin + target.size();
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
    if (source >= begin && source <= begin + target.size()) {
        std::wstring copy(source);
        target.append(copy);
        return;
    }
    target.append(source);
}

static inline wchar_t fold_ascii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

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

namespace {
int format_into(wchar_t* buf, size_t n, const wchar_t* fmt, va_list ap) { return std::vswprintf(buf, n, fmt, ap); }
int format_into(char* buf, size_t n, const char* fmt, va_list ap) { return std::vsnprintf(buf, n, fmt, ap); }
size_t length_of(const wchar_t* s) { return std::wcslen(s); }
size_t length_of(const char* s) { return std::strlen(s); }
} // namespace

template <typename CT> void CStdStr<CT>::FormatV(const CT* fmt, va_list ap)
{
    if (!fmt) {
        base::clear();
        return;
    }
    // The output is limited to the format's length plus 1022 characters. The
    // wide formatter of this C library fails instead of cutting, so format into
    // a buffer that grows until everything fits, then cut.
    const size_t limit = length_of(fmt) + 1022;
    size_t cap = limit + 2;
    std::basic_string<CT> buf;
    for (int attempt = 0; attempt < 16; ++attempt) {
        buf.assign(cap, CT(0));
        va_list copy;
        va_copy(copy, ap);
        const int n = format_into(buf.data(), cap, fmt, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < cap) {
            buf.resize(static_cast<size_t>(n));
            break;
        }
        if (n >= 0) {
            cap = static_cast<size_t>(n) + 1;
            continue;
        }
        // -1: either too small (wide) or an encoding failure; grow a few times,
        // then keep what was written before the terminator
        if (cap > (size_t(1) << 24)) {
            buf.resize(std::char_traits<CT>::length(buf.c_str()));
            break;
        }
        cap *= 4;
    }
    auto z = buf.find(CT(0));
    if (z != std::basic_string<CT>::npos)
        buf.resize(z);
    if (buf.size() > limit)
        buf.resize(limit);
    base::assign(std::move(buf));
}

template <typename CT> int CStdStr<CT>::Replace(const CT* find, const CT* with)
{
    if (!find || !*find)
        return 0;
    const std::basic_string<CT> needle(find);
    const std::basic_string<CT> repl(with ? with : std::basic_string<CT>());
    if (repl.size() > needle.size()) {
        size_t count = 0;
        for (size_t p = base::find(needle); p != base::npos; p = base::find(needle, p + needle.size()))
            ++count;
        base::reserve(base::size() + count * (repl.size() - needle.size()));
    }
    int replaced = 0;
    size_t pos = 0;
    while (pos < base::size()) {
        pos = base::find(needle, pos);
        if (pos == base::npos)
            break;
        base::replace(pos, needle.size(), repl);
        ++replaced;
        pos += repl.size();
    }
    return replaced;
}

template class CStdStr<wchar_t>;
template class CStdStr<char>;

CStdStr<wchar_t> ssformat(const wchar_t* fmt, ...)
{
    CStdStr<wchar_t> r;
    va_list ap;
    va_start(ap, fmt);
    r.FormatV(fmt, ap);
    va_end(ap);
    return r;
}
