#include "protocol/path_cut.h"

#include <algorithm>
#include <cstdint>

namespace
{

// What a character takes: its UTF-8 bytes (a character the encoder cannot
// encode counts as the most it may become), or one when characters are
// counted.
size_t cost_of(wchar_t c, bool chars)
{
    if (chars)
        return 1;
    const auto v = uint32_t(c);
    return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
}

// How many leading (from_end: trailing) characters of text fit in room.
size_t fitting(std::wstring_view text, size_t room, bool from_end, bool chars, size_t& taken)
{
    taken = 0;
    size_t n = 0;
    for (; n < text.size(); ++n) {
        const size_t c = cost_of(from_end ? text[text.size() - 1 - n] : text[n], chars);
        if (c > room - taken)
            break;
        taken += c;
    }
    return n;
}

bool absolute(std::wstring_view text)
{
    return !text.empty() && text[0] == L'/';
}

path_cut cut_within(std::wstring_view path, size_t room_in, bool chars)
{
    const size_t mark_cost = chars ? path_cut__mark.size() : path_cut__mark_bytes;
    path_cut cut;
    size_t all = 0;
    const bool fits = fitting(path, room_in, false, chars, all) == path.size();
    // A path that holds the mark itself (an anonymous file may be given any
    // name) never goes whole: sent so, it could not be told from a cut, and a
    // command from its row would name every path it seems to keep the ends of.
    const bool holds_mark = path.find(path_cut__mark) != std::wstring_view::npos;
    if (fits && !holds_mark) {
        cut.head = path.size();
        cut.bytes = all;
        return cut;
    }
    size_t max = room_in;
    if (holds_mark) {
        fitting(path, SIZE_MAX, false, chars, all);
        max = std::min(max, all - 1);
    }
    cut.whole = false;
    cut.bytes = mark_cost;
    if (max <= mark_cost)
        return cut;
    size_t room = max - mark_cost;
    if (absolute(path)) {
        // The name with its "/" first, leaving the beginning at least its own
        // "/"; a name too long for that keeps its end (no "/" then).
        const std::wstring_view name = path.substr(path.rfind(L'/'));
        size_t tail_cost = 0;
        cut.tail = fitting(name, room > 1 ? room - 1 : 0, true, chars, tail_cost);
        if (cut.tail == name.size() && name.size() == path.size())
            cut.tail = 0, tail_cost = 0; // "/" + name is the whole path: nothing to cut between
        room -= tail_cost;
        cut.bytes += tail_cost;
    }
    size_t head_cost = 0;
    cut.head = fitting(path.substr(0, path.size() - cut.tail), room, false, chars, head_cost);
    cut.bytes += head_cost;
    return cut;
}

} // namespace

path_cut path_cut__within(std::wstring_view path, size_t max_bytes)
{
    return cut_within(path, max_bytes, false);
}

path_cut path_cut__within_chars(std::wstring_view path, size_t max_chars)
{
    return cut_within(path, max_chars, true);
}

CStdStr<wchar_t> path_cut__text(std::wstring_view path, const path_cut& cut)
{
    if (cut.whole)
        return CStdStr<wchar_t>(std::wstring(path));
    const size_t tail = std::min(cut.tail, path.size()), head = std::min(cut.head, path.size() - tail);
    CStdStr<wchar_t> text;
    text.reserve(head + path_cut__mark.size() + tail);
    text.append(path.substr(0, head));
    text.append(path_cut__mark);
    text.append(path.substr(path.size() - tail));
    return text;
}

bool path_cut__split(std::wstring_view text, std::wstring_view& head, std::wstring_view& tail)
{
    // The server's own mark is the last: the tail after it is at most "/" and
    // a name, which holds no "/". One before it is part of the path, as an
    // anonymous file's name may hold it, and stays in the head.
    const size_t at = text.rfind(path_cut__mark);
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
    // The cut the server makes of whole_path at the size of text: text names
    // the process only when it is that very cut. A cut kept at a size is the
    // cut made at its own size, so whatever size the list gave it, this finds
    // it; a text that is no cut of the path (a whole path that happens to
    // end like a cut, another beginning or another name) is not.
    size_t bytes = 0;
    fitting(text, SIZE_MAX, false, false, bytes);
    const path_cut cut = path_cut__within(whole_path, bytes);
    return !cut.whole && cut.head + path_cut__mark.size() + cut.tail == text.size() &&
           text.substr(0, cut.head) == whole_path.substr(0, cut.head) &&
           text.substr(cut.head, path_cut__mark.size()) == path_cut__mark &&
           text.substr(cut.head + path_cut__mark.size()) == whole_path.substr(whole_path.size() - cut.tail);
}
