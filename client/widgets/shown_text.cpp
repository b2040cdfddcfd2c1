/*
 * Turns server text into what is drawn. It classifies direction controls and control characters,
 * replaces each with the mark, and wraps the result in a left-to-right override and its pop. The
 * QString forms copy the text only when something must be replaced, while the wide-character form
 * counts code units first and then fills one buffer.
 */
#include "client/widgets/shown_text.h"

namespace
{

constexpr char16_t left_to_right_override = 0x202D;
constexpr char16_t pop_directional_formatting = 0x202C;

} // namespace

bool shown_text__is_direction_control(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool shown_text__is_marked(char32_t c)
{
    if (c < 0x20)
        return c != U'\t';
    if (c >= 0x7F && c < 0xA0)
        return true;
    // Values above U+FFFF are never marked, so the narrowing cast only ever sees values that fit
    // in one code unit.
    return c == 0x2028 || c == 0x2029 || (c <= 0xFFFF && shown_text__is_direction_control(char16_t(c)));
}

QString shown_text__stored_order(const QString& text)
{
    // Every marked character is a single code unit.
    qsizetype i = 0;
    // Finds the first marked unit; text without one is returned as it is, with no copy.
    while (i < text.size() && !shown_text__is_marked(text[i].unicode()))
        ++i;
    if (i == text.size())
        return text;
    QString out = text;
    for (; i < out.size(); ++i)
        if (shown_text__is_marked(out[i].unicode()))
            out[i] = QChar(shown_text__mark);
    return out;
}

QString shown_text__drawn(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QChar(left_to_right_override);
    out += shown_text__stored_order(text);
    out += QChar(pop_directional_formatting);
    return out;
}

QString shown_text__drawn(const wchar_t* text, size_t n)
{
    // Starts at 2 for the override and the pop, and a code point above U+FFFF needs a surrogate
    // pair. For example, L"a\U0001F600" gives 2 + 1 + 2 = 5 units.
    qsizetype units = 2;
    for (size_t i = 0; i < n; ++i)
        units +=
            static_cast<uint32_t>(text[i]) > 0xFFFF && static_cast<uint32_t>(text[i]) <= 0x10FFFF ? 2 : 1;
    QString out(units, Qt::Uninitialized);
    char16_t* q = reinterpret_cast<char16_t*>(out.data());
    *q++ = left_to_right_override;
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<uint32_t>(text[i]);
        // Values that are not code points become the mark before encoding, which takes one unit,
        // as the count above assumed.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || shown_text__is_marked(c))
            c = shown_text__mark;
        if (c > 0xFFFF) {
            *q++ = char16_t(0xD800 + ((c - 0x10000) >> 10));
            *q++ = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            *q++ = char16_t(c);
        }
    }
    *q = pop_directional_formatting;
    return out;
}

std::wstring shown_text__name(const std::wstring& name)
{
    std::wstring out = name;
    for (wchar_t& c : out) {
        const char32_t u = static_cast<char32_t>(c);
        if (u == U'\t' || shown_text__is_marked(u))
            c = static_cast<wchar_t>(shown_text__mark);
    }
    return out;
}
