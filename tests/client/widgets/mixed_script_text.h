#pragma once
// Text whose script changes at every character, no piece of it met twice: the
// costliest text to lay out (one run and one fallback font look-up per
// character), which a server's log line, or a process name or command line
// quoted in one, can hold.
#include "foundation/logbuf.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

inline std::wstring mixed_script_text(size_t length, uint64_t& seed)
{
    struct script {
        wchar_t first;
        wchar_t count;
    };
    // Latin, Greek, Cyrillic, Armenian, Hebrew, Arabic, Devanagari, Thai,
    // Georgian, Hiragana, CJK and Hangul letters.
    static const script scripts[] = {
        {L'a', 26},   {0x03B1, 24}, {0x0430, 32}, {0x0561, 38}, {0x05D0, 27},    {0x0628, 20},
        {0x0915, 37}, {0x0E01, 46}, {0x10D0, 33}, {0x3041, 86}, {0x4E00, 20000}, {0xAC00, 11172},
    };
    std::wstring text(length, L' ');
    for (size_t i = 0; i < length; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        const script& s = scripts[i % std::size(scripts)];
        text[i] = wchar_t(s.first + wchar_t(seed % uint64_t(s.count)));
    }
    return text;
}

// A server's log line: a named colour, then 16,000 such characters.
inline logbuf mixed_script_line(uint64_t& seed, size_t length = 16000)
{
    logbuf line;
    line.append(logbuf::color_named(L"NORMAL")).append(logbuf::text(mixed_script_text(length, seed)));
    return line;
}

// An ordinary line, as a server logs a process it saw start.
inline logbuf ordinary_line(int n)
{
    logbuf line;
    line.append(logbuf::color_named(L"NORMAL"))
        .append(logbuf::text(L"process added: " + std::to_wstring(n) + L" /usr/bin/some-program --flag"));
    return line;
}
