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

} // namespace

CStdStr<wchar_t> rule_path__form(std::wstring_view path)
{
    CStdStr<wchar_t> form(std::wstring{path});
    size_t first = 0, end = form.size();
    // A line loses its blanks at either end; text loses a byte-order mark at
    // its start on its way into the editor.
    while (first < end && (is_blank(form[first]) || (first == 0 && form[first] == L'\uFEFF')))
        form[first++] = rule_path__stand_in;
    while (end > first && is_blank(form[end - 1]))
        form[--end] = rule_path__stand_in;
    for (size_t i = first; i < end; ++i)
        if (!held_inside(form[i]))
            form[i] = rule_path__stand_in;
    return form;
}
