#include "protocol/rule_path_form.h"

namespace
{

bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// Whether a line can hold c as itself wherever it stands (the ends aside).
bool held_inside(wchar_t c)
{
    const auto v = uint32_t(c);
    if (v < 0x20)
        return v == L'\t';
    if (v >= 0x7F && v <= 0x9F)
        return false;
    switch (v) {
    case L'*':
    case L'\\':
    case 0x00A0: // the editor gives it back as a blank
    case 0x2028:
    case 0x2029:
    case 0xFDD0: // the editor gives these back as line breaks
    case 0xFDD1:
        return false;
    default:
        return !(v >= 0xD800 && v <= 0xDFFF) && v <= 0x10FFFF;
    }
}

// Where the text's inside begins and ends: a line loses its blanks at either
// end, and text loses a byte-order mark at its start on its way into the
// editor.
void inside_of(std::wstring_view text, size_t& first, size_t& end)
{
    first = 0;
    end = text.size();
    while (first < end && (is_blank(text[first]) || (first == 0 && text[first] == L'\uFEFF')))
        ++first;
    while (end > first && is_blank(text[end - 1]))
        --end;
}

} // namespace

CStdStr<wchar_t> rule_path__form(std::wstring_view path)
{
    CStdStr<wchar_t> form(std::wstring{path});
    size_t first = 0, end = 0;
    inside_of(form, first, end);
    for (size_t i = 0; i < form.size(); ++i)
        if (i < first || i >= end || !held_inside(form[i]))
            form[i] = rule_path__stand_in;
    return form;
}

bool rule_path__is_own_form(std::wstring_view path)
{
    size_t first = 0, end = 0;
    inside_of(path, first, end);
    if (first != 0 || end != path.size())
        return false;
    for (wchar_t c : path)
        if (!held_inside(c))
            return false;
    return true;
}

void rule_path__keep_form(std::wstring_view path, CStdStr<wchar_t>& form)
{
    form.clear();
    form.shrink_to_fit();
    if (!rule_path__is_own_form(path))
        form = rule_path__form(path);
}
