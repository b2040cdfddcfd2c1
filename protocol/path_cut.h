#pragma once
// How a program path goes out when the list has no room for it whole. The cut
// keeps the path's beginning and its end, the program's file name, with the
// mark in place of the folders between: the Executable column, the prompts and
// the log still name the program, and a rule made of a cut path still ends in
// it. A program path as the kernel gives it is canonical and never holds "//",
// so a whole path cannot pass for a cut one: only the server's own cuts hold
// the mark. A path that holds it anyway (an anonymous file's name may hold
// anything) is always sent cut.
#include "foundation/std_str.h"

#include <cstddef>
#include <string_view>

// The tail after it starts with the "/" before the file name when it holds
// the whole name, so the cut reads "...//…[cut]…//name"; a tail without
// that "/" is only the end of a name too long to keep.
inline constexpr std::wstring_view path_cut__mark = L"//\u2026[cut]\u2026/";
// The mark's UTF-8 bytes.
inline constexpr size_t path_cut__mark_bytes = 14;

// What of a path goes out: its first `head` and last `tail` characters around
// the mark, or all of it (whole, tail 0). bytes: what that takes in UTF-8.
struct path_cut {
    size_t head = 0;
    size_t tail = 0;
    size_t bytes = 0;
    bool whole = true;
};

// The cut of path within max_bytes of UTF-8: whole when it fits; else the
// file name with the "/" before it where they fit beside at least one
// character of the beginning, else as much of the name's end as does, and the
// beginning as far as the rest of the room goes. A path that is not absolute
// (a name standing in for one) keeps its beginning only. With no room even for
// the mark and one character, nothing but the mark. A path holding the mark
// is cut as if it were one byte too long for max_bytes.
path_cut path_cut__within(std::wstring_view path, size_t max_bytes);
// The same within max_chars characters (bytes then counts characters): a log
// line shows at most so many of a path.
path_cut path_cut__within_chars(std::wstring_view path, size_t max_chars);

// The text that goes out for path under cut.
CStdStr<wchar_t> path_cut__text(std::wstring_view path, const path_cut& cut);

// Whether text is a path the server cut: absolute, holding the mark. head and
// tail are what it kept of the beginning and of the end (the tail may be
// empty).
bool path_cut__split(std::wstring_view text, std::wstring_view& head, std::wstring_view& tail);

// Whether text, the path by which a client names a process, names the process
// whose whole path is whole_path: the same text, or the very cut the server
// makes of it at text's size (its beginning and its end around the mark). A
// process that ran another program is named by the old cut only while the
// new path begins and ends as the cut kept.
bool path_cut__names(std::wstring_view text, std::wstring_view whole_path);
