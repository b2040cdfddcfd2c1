#pragma once
// Small stateless helpers on the wide string that every parser and settings
// page uses. Blanks are the space and the tab only; line ends are CR and LF.
// Nothing here throws on bad text, and number parsing never consults the
// process locale.
#include "foundation/std_str.h"

#include <cstdint>
#include <vector>

CStdStr<wchar_t> ss_trim(const CStdStr<wchar_t>& text);
std::vector<CStdStr<wchar_t>> ss_trim_all(const std::vector<CStdStr<wchar_t>>& list);

// Splits at every occurrence of delimiter. max_parts 0 or -1 means no limit;
// once max_parts - 1 parts are collected the rest of the text is the last one.
// Skipped empty parts do not count towards the limit.
std::vector<CStdStr<wchar_t>> ss_split(const CStdStr<wchar_t>& text, const CStdStr<wchar_t>& delimiter,
                                       bool skip_empty = false, int max_parts = -1);

// CR LF, then LF CR, then any remaining CR become LF.
CStdStr<wchar_t> ss_normalize_newlines(const CStdStr<wchar_t>& text);
// Appends every line of text followed by line_end (empty means CR LF) to *output.
bool ss_convert_newlines(CStdStr<wchar_t>* output, const CStdStr<wchar_t>& text,
                         const CStdStr<wchar_t>& line_end);

// The line up to its first "//".
CStdStr<wchar_t> ss_strip_comment(const CStdStr<wchar_t>& line);
CStdStr<wchar_t> ss_strip_trailing_newlines(const CStdStr<wchar_t>& text);

CStdStr<wchar_t> ss_mid(const CStdStr<wchar_t>& text, int start, int count);
CStdStr<wchar_t> ss_drop_left(const CStdStr<wchar_t>& text, int n);

// Letters A..Z match a..z; nothing else folds.
bool ss_starts_with__nocase(const CStdStr<wchar_t>& text, const CStdStr<wchar_t>& prefix);
bool ss_ends_with(const CStdStr<wchar_t>& text, const CStdStr<wchar_t>& suffix);

// Decimal digits, or "0x" followed by upper-case hexadecimal digits; a blank
// text counts as an integer.
bool ss_is_integer(const CStdStr<wchar_t>& text, bool allow_negative = false);
// Decimal saturates to the signed 32-bit range; "0x" hexadecimal is clamped
// at 0x7FFFFFFF before an optional leading "-" applies.
int32_t ss_to_int(const CStdStr<wchar_t>& text);

bool ss_is_true(const CStdStr<wchar_t>& text);
CStdStr<wchar_t> ss_from_bool(bool value);
// 1234567 -> "1,234,567"
CStdStr<wchar_t> ss_format_thousands(uint64_t n);
