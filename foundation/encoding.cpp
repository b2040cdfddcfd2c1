/*
 * Converts text between UTF-8, UTF-16 (as code units or as little- or big-endian bytes), 8-bit
 * bytes and wide strings holding one code point per character. Every decoder walks its input once
 * and writes U+FFFD for whatever it cannot decode, so no input makes a conversion fail. The UTF-16
 * byte readers assemble code units and hand them to ss_utf16_to_wide. file__load_bytes reads a
 * whole file by a UTF-8 path, and byte_vector__from_list packs variadic ints into bytes.
 */
#include "foundation/encoding.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <new>
#include <system_error>
#include <utf8.h>

namespace
{
constexpr char32_t replacement = 0xFFFD;

// True for code points that can be encoded: at most U+10FFFF and not a surrogate.
inline bool is_scalar(uint32_t c)
{
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}
} // namespace

// One pass: runs of ASCII (most of what servers and files hold) are copied
// as they are; each other sequence is checked and decoded where it stands,
// one replacement for each malformed sequence and its stray continuations.
CStdStr<wchar_t> ss_utf8_to_wide(const char* utf8, size_t count)
{
    CStdStr<wchar_t> out;
    if (count == 0)
        return out;
    // Never more characters than bytes.
    out.resize(count);
    wchar_t* const first = out.data();
    wchar_t* o = first;
    const char* p = utf8;
    const char* const end = utf8 + count;
    while (p != end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            *o++ = static_cast<wchar_t>(*p++);
            continue;
        }
        const char* it = p;
        uint32_t c = 0;
        // On success, validate_next has moved `it` past the sequence and put the code point in c.
        switch (utf8::internal::validate_next(it, end, c)) {
        case utf8::internal::UTF8_OK:
            *o++ = static_cast<wchar_t>(c);
            p = it;
            break;
        // The sequence runs past the end of the input: one replacement, and decoding ends.
        case utf8::internal::NOT_ENOUGH_ROOM:
            *o++ = static_cast<wchar_t>(replacement);
            p = end;
            break;
        // A byte that cannot start a sequence gets its own replacement, and only that byte is
        // skipped.
        case utf8::internal::INVALID_LEAD:
            *o++ = static_cast<wchar_t>(replacement);
            ++p;
            break;
        // An overlong, incomplete or out-of-range sequence is replaced once: the lead byte and the
        // continuation bytes after it are skipped together, so C0 80 gives a single U+FFFD.
        default:
            *o++ = static_cast<wchar_t>(replacement);
            ++p;
            while (p != end && utf8::internal::is_trail(*p))
                ++p;
            break;
        }
    }
    out.resize(static_cast<size_t>(o - first));
    return out;
}

CStdStr<wchar_t> ss_utf8_to_wide(const std::string& utf8)
{
    return ss_utf8_to_wide(utf8.data(), utf8.size());
}

CStdStr<wchar_t> ss_utf8_bytes_to_wide(const byte_vector& utf8)
{
    return ss_utf8_to_wide(reinterpret_cast<const char*>(utf8.data()), utf8.size());
}

std::string ss_wide_to_utf8(const std::wstring& text)
{
    // Sized for ASCII, grown only when a wider character comes.
    const size_t n = text.size();
    std::string out(n, '\0');
    char* d = out.data();
    size_t o = 0;
    const wchar_t* s = text.data();
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint32_t>(s[i]);
        if (c < 0x80) {
            d[o++] = static_cast<char>(c);
            continue;
        }
        // Surrogates and values past U+10FFFF are written as U+FFFD, which takes three bytes.
        if (!is_scalar(c))
            c = replacement;
        // This character takes at most four bytes, every later one at least one.
        const size_t need = o + 4 + (n - i - 1);
        if (need > out.size()) {
            // Growing by at least half keeps repeated growth linear overall.
            out.resize(std::max(need, out.size() + out.size() / 2));
            // The resize may reallocate, so the write pointer has to be fetched again.
            d = out.data();
        }
        // append writes one to four bytes and returns the position after them.
        o = static_cast<size_t>(utf8::unchecked::append(c, d + o) - d);
    }
    out.resize(o);
    return out;
}

std::string ss_wide_to_utf8(const CStdStr<wchar_t>& text)
{
    return ss_wide_to_utf8(static_cast<const std::wstring&>(text));
}

std::string ss_wide_to_utf8(const wchar_t* text)
{
    return text ? ss_wide_to_utf8(std::wstring(text)) : std::string();
}

size_t ss_utf16_length(const std::wstring& text)
{
    size_t n = 0;
    for (wchar_t c : text)
        n += (static_cast<uint32_t>(c) > 0xFFFF && is_scalar(static_cast<uint32_t>(c))) ? 2 : 1;
    return n;
}

std::u16string ss_wide_to_utf16(const std::wstring& text)
{
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (!is_scalar(c))
            c = replacement;
        if (c > 0xFFFF) {
            // Example: U+1F600 minus 0x10000 is 0xF600, giving the units D83D and DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

CStdStr<wchar_t> ss_utf16_to_wide(const char16_t* units, size_t count)
{
    CStdStr<wchar_t> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t u = units[i];
        // A high surrogate is joined only when a low surrogate follows it; any other surrogate
        // unit becomes U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(replacement));
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

CStdStr<wchar_t> ss_utf16_to_wide(const std::u16string& units)
{
    return ss_utf16_to_wide(units.data(), units.size());
}

byte_vector ss_wide_to_utf16le(const std::wstring& text)
{
    const std::u16string units = ss_wide_to_utf16(text);
    byte_vector out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        // Low byte first for little-endian.
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

static CStdStr<wchar_t> utf16_bytes_to_wide(const uint8_t* bytes, size_t byte_count, bool little)
{
    std::u16string units;
    // A null pointer gives an empty text.
    if (bytes) {
        units.reserve(byte_count / 2);
        // A final odd byte is dropped.
        for (size_t i = 0; i + 1 < byte_count; i += 2) {
            const uint8_t lo = little ? bytes[i] : bytes[i + 1];
            const uint8_t hi = little ? bytes[i + 1] : bytes[i];
            units.push_back(static_cast<char16_t>(lo | (hi << 8)));
        }
    }
    return ss_utf16_to_wide(units);
}

CStdStr<wchar_t> ss_utf16le_to_wide(const uint8_t* bytes, size_t byte_count)
{
    return utf16_bytes_to_wide(bytes, byte_count, true);
}

CStdStr<wchar_t> ss_utf16be_to_wide(const uint8_t* bytes, size_t byte_count)
{
    return utf16_bytes_to_wide(bytes, byte_count, false);
}

CStdStr<wchar_t> ss_latin1_to_wide(const std::string& bytes)
{
    CStdStr<wchar_t> out;
    out.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    return out;
}

bool file__load_bytes(const CStdStr<wchar_t>& path, byte_vector& out)
{
    // Cleared first, so every false return leaves the output empty.
    out.clear();
    // a zero character would silently shorten the name to another file
    if (path.empty() || path.find(L'\0') != std::wstring::npos)
        return false;
    const std::string native = ss_wide_to_utf8(path);
    std::error_code ec;
    // Checked before opening, so a folder reports false instead of being opened.
    if (std::filesystem::is_directory(native, ec))
        return false;
    FILE* f = std::fopen(native.c_str(), "rb");
    if (!f)
        return false;
    // Read to the end rather than trusting a size taken first: files of /proc
    // report 0, and a file may grow or shrink while it is read.
    bool ok = true;
    try {
        // Reads in 64 KiB chunks and appends each to the output.
        std::vector<uint8_t> chunk(64 * 1024);
        size_t n;
        while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0)
            out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    } catch (const std::bad_alloc&) {
        out.clear();
        out.shrink_to_fit();
        ok = false;
    }
    // The file is closed on both the success path and the out-of-memory path.
    std::fclose(f);
    return ok;
}

byte_vector byte_vector__from_list(int count, ...)
{
    byte_vector out;
    if (count <= 0)
        return out;
    out.reserve(static_cast<size_t>(count));
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<uint8_t>(va_arg(ap, int) & 0xFF));
    va_end(ap);
    return out;
}
