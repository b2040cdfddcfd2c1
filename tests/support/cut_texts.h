#pragma once
// How a client holds a path or command line against the whole text the
// server has: whole, or cut (a command line: a part of its beginning, then
// the cut mark; a path: the cut the list makes of it, its beginning and its
// program's name around the path mark).
#include "protocol/path_cut.h"
#include "protocol/process_snapshot.h"

#include <string_view>

enum class text_held { whole, cut, other };

inline text_held text_held_of(std::wstring_view got, std::wstring_view whole)
{
    if (got == whole)
        return text_held::whole;
    if (!snapshot__is_cut(got))
        return text_held::other;
    const std::wstring_view kept = got.substr(0, got.size() - snapshot__cut_mark.size());
    return kept.size() < whole.size() && whole.substr(0, kept.size()) == kept ? text_held::cut
                                                                              : text_held::other;
}

inline text_held path_held_of(std::wstring_view got, std::wstring_view whole)
{
    if (got == whole)
        return text_held::whole;
    return path_cut__names(got, whole) ? text_held::cut : text_held::other;
}
