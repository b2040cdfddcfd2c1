#pragma once
// Text at the edges: UTF-8 (network strings, archives), UTF-16 (shared blocks,
// text files) and 8-bit text, converted explicitly. Inside the programs text is
// CStdStr<wchar_t> holding one code point per character. Malformed input never
// throws: invalid UTF-8, lone surrogates and values beyond U+10FFFF become
// U+FFFD, the same policy in every program.
#include "foundation/std_str.h"

#include <cstdint>
#include <string>
#include <vector>

using byte_vector = std::vector<uint8_t>;

CStdStr<wchar_t> ss_utf8_to_wide(const std::string& utf8);
CStdStr<wchar_t> ss_utf8_to_wide(const char* utf8, size_t count);
CStdStr<wchar_t> ss_utf8_bytes_to_wide(const byte_vector& utf8);
std::string ss_wide_to_utf8(const CStdStr<wchar_t>& text);
std::string ss_wide_to_utf8(const std::wstring& text);
std::string ss_wide_to_utf8(const wchar_t* text); // null gives ""

// UTF-16 code units of a text (characters above U+FFFF count twice).
size_t ss_utf16_length(const std::wstring& text);
std::u16string ss_wide_to_utf16(const std::wstring& text);
CStdStr<wchar_t> ss_utf16_to_wide(const std::u16string& units);
CStdStr<wchar_t> ss_utf16_to_wide(const char16_t* units, size_t count);
// Little- or big-endian bytes (no byte-order mark is written or expected).
byte_vector ss_wide_to_utf16le(const std::wstring& text);
CStdStr<wchar_t> ss_utf16le_to_wide(const uint8_t* bytes, size_t byte_count);
CStdStr<wchar_t> ss_utf16be_to_wide(const uint8_t* bytes, size_t byte_count);

// 8-bit text: byte b becomes U+00bb; narrowing keeps the low byte.
CStdStr<wchar_t> ss_latin1_to_wide(const std::string& bytes);

// Reads a whole file; false (and an empty output) when it cannot be opened,
// is a folder, or does not fit in memory.
bool file__load_bytes(const CStdStr<wchar_t>& path, byte_vector& out);
// The low eight bits of each of count int arguments; empty when count <= 0.
byte_vector byte_vector__from_list(int count, ...);
