#pragma once
// The system's string type: a std::basic_string with printf-style formatting
// cut at a fixed limit, replace-all, direct buffer access and byte-for-byte
// widening of 8-bit text. wchar_t holds one Unicode code point here; where a
// file, a frame or a shared block counts UTF-16 units, foundation/encoding.h
// converts explicitly.
#include <cstdarg>
#include <string>
#include <vector>

template <typename CT> class CStdStr;

// Length of a C string; 0 for null.
int sslen(const char* s);
int sslen(const wchar_t* s);

// Assigns a C string; null empties the target, a pointer into the target
// itself keeps the tail that starts there.
void ssasn(std::wstring& target, const wchar_t* source);
void ssasn(std::wstring& target, const std::wstring& source);
// 8-bit text becomes the characters U+0000..U+00FF byte for byte.
void ssasn(std::wstring& target, const char* source);

// Appends; null does nothing; a source inside the target is safe.
void ssadd(std::wstring& target, const wchar_t* source);

// Case-insensitive comparison that folds only A..Z.
int ssicmp(const wchar_t* a, const wchar_t* b);

template <typename CT> class CStdStr : public std::basic_string<CT> {
  public:
    using base = std::basic_string<CT>;
    using base::base;

    CStdStr() = default;
    CStdStr(const CStdStr&) = default;
    CStdStr(CStdStr&&) noexcept = default;
    CStdStr(const base& s) : base(s) {}
    CStdStr(base&& s) noexcept : base(std::move(s)) {}
    CStdStr(const CT* s)
    {
        if (s)
            base::assign(s);
    }
    // 8-bit text into a wide string, byte for byte.
    template <typename T = CT, typename = std::enable_if_t<std::is_same_v<T, wchar_t>>>
    CStdStr(const char* s)
    {
        ssasn(*this, s);
    }

    CStdStr& operator=(const CStdStr&) = default;
    CStdStr& operator=(CStdStr&&) noexcept = default;
    CStdStr& operator=(const base& s)
    {
        if (static_cast<const base*>(this) != &s)
            base::assign(s);
        return *this;
    }
    CStdStr& operator=(const CT* s)
    {
        if (s)
            base::assign(s);
        else
            base::clear();
        return *this;
    }

    int GetLength() const { return static_cast<int>(base::size()); }
    const CT* GetString() const { return base::c_str(); }
    operator const CT*() const { return base::c_str(); }

    // Output is cut at the format's length plus 1022 characters.
    void Format(const CT* fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        FormatV(fmt, ap);
        va_end(ap);
    }
    void FormatV(const CT* fmt, va_list ap);

    int Replace(const CT* find, const CT* with);

    // Lengthens to at least min_length with zero characters; never shortens.
    CT* GetBuf(int min_length)
    {
        if (min_length > 0 && static_cast<size_t>(min_length) > base::size())
            base::resize(static_cast<size_t>(min_length), CT(0));
        return base::data();
    }
    // Sets the length; a negative value cuts at the first zero character.
    void RelBuf(int new_length = -1)
    {
        if (new_length < 0) {
            auto pos = base::find(CT(0));
            if (pos != base::npos)
                base::resize(pos);
        } else {
            base::resize(static_cast<size_t>(new_length), CT(0));
        }
    }
};

using wstr = CStdStr<wchar_t>;
using wstr_list = std::vector<CStdStr<wchar_t>>;

CStdStr<wchar_t> ssformat(const wchar_t* fmt, ...);

inline CStdStr<wchar_t> operator+(const wchar_t* a, const CStdStr<wchar_t>& b)
{
    CStdStr<wchar_t> r(a);
    r.append(b);
    return r;
}
inline CStdStr<wchar_t> operator+(const CStdStr<wchar_t>& a, const wchar_t* b)
{
    CStdStr<wchar_t> r(a);
    if (b)
        r.append(b);
    return r;
}
inline CStdStr<wchar_t> operator+(const CStdStr<wchar_t>& a, const CStdStr<wchar_t>& b)
{
    CStdStr<wchar_t> r(a);
    r.append(b);
    return r;
}
inline CStdStr<wchar_t> operator+(const CStdStr<wchar_t>& a, wchar_t c)
{
    CStdStr<wchar_t> r(a);
    r.push_back(c);
    return r;
}
