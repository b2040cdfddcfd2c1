#include "protocol/path_cut.h"

#include <algorithm>

namespace
{

size_t utf8_bytes_of(wchar_t c)
{
    const auto v = uint32_t(c);
    return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
}

// How many leading (from_end: trailing) characters of text fit in max_bytes.
size_t chars_fitting(std::wstring_view text, size_t max_bytes, bool from_end, size_t& bytes)
{
    bytes = 0;
    size_t n = 0;
    for (; n < text.size(); ++n) {
        const size_t b = utf8_bytes_of(from_end ? text[text.size() - 1 - n] : text[n]);
        if (b > max_bytes - bytes)
            break;
        bytes += b;
    }
    return n;
}

bool absolute(std::wstring_view text)
{
    return !text.empty() && text[0] == L'/';
}

} // namespace

path_cut path_cut__within(std::wstring_view path, size_t max_bytes)
{
    path_cut cut;
    size_t bytes = 0;
    if (chars_fitting(path, max_bytes, false, bytes) == path.size()) {
        cut.head = path.size();
        cut.bytes = bytes;
        return cut;
    }
    cut.whole = false;
    cut.bytes = path_cut__mark_bytes;
    if (max_bytes <= path_cut__mark_bytes)
        return cut;
    size_t room = max_bytes - path_cut__mark_bytes;
    if (absolute(path)) {
        // The name with its "/" first, leaving the beginning at least its own
        // "/"; a name too long for that keeps its end (no "/" then).
        const std::wstring_view name = path.substr(path.rfind(L'/'));
        const size_t most = room > 1 ? room - 1 : 0;
        size_t tail_bytes = 0;
        cut.tail = chars_fitting(name, most, true, tail_bytes);
        if (cut.tail == name.size() && name.size() == path.size())
            cut.tail = 0, tail_bytes = 0; // "/" + name is the whole path: nothing to cut between
        room -= tail_bytes;
        cut.bytes += tail_bytes;
    }
    size_t head_bytes = 0;
    cut.head = chars_fitting(path.substr(0, path.size() - cut.tail), room, false, head_bytes);
    cut.bytes += head_bytes;
    return cut;
}

CStdStr<wchar_t> path_cut__text(std::wstring_view path, const path_cut& cut)
{
    if (cut.whole)
        return CStdStr<wchar_t>(std::wstring(path));
    CStdStr<wchar_t> text;
    text.reserve(cut.head + path_cut__mark.size() + cut.tail);
    text.append(path.substr(0, cut.head));
    text.append(path_cut__mark);
    text.append(path.substr(path.size() - cut.tail));
    return text;
}

bool path_cut__split(std::wstring_view text, std::wstring_view& head, std::wstring_view& tail)
{
    const size_t at = text.find(path_cut__mark);
    if (at == std::wstring_view::npos || at == 0 || !absolute(text))
        return false;
    head = text.substr(0, at);
    tail = text.substr(at + path_cut__mark.size());
    return true;
}

bool path_cut__names(std::wstring_view text, std::wstring_view whole_path)
{
    if (text == whole_path)
        return true;
    // A cut holds the mark once; a path the server cut might hold it too, in
    // the part kept (a name no canonical path has, but one an anonymous file
    // may be given), so every place is tried.
    for (size_t at = text.find(path_cut__mark); at != std::wstring_view::npos;
         at = text.find(path_cut__mark, at + 1)) {
        const std::wstring_view head = text.substr(0, at);
        const std::wstring_view tail = text.substr(at + path_cut__mark.size());
        if (!head.empty() && head.size() + tail.size() < whole_path.size() && whole_path.starts_with(head) &&
            whole_path.ends_with(tail))
            return true;
    }
    return false;
}
