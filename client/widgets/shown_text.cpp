#include "client/widgets/shown_text.h"

namespace
{

constexpr wchar_t first_strong_isolate = 0x2068;
constexpr wchar_t pop_directional_isolate = 0x2069;

bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029;
}

} // namespace

bool shown_text__is_direction_control(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

QString shown_text__stored_order(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && !shown_text__is_direction_control(text[i].unicode()))
        ++i;
    if (i == text.size())
        return text;
    QString out = text;
    for (; i < out.size(); ++i)
        if (shown_text__is_direction_control(out[i].unicode()))
            out[i] = QChar(shown_text__mark);
    return out;
}

std::wstring shown_text__name(const std::wstring& name)
{
    bool plain = true;
    std::wstring out = name;
    for (wchar_t& c : out) {
        const char32_t u = static_cast<char32_t>(c);
        if (u >= 0x20 && u < 0x7F)
            continue;
        plain = false;
        if (is_control(u) || (u <= 0xFFFF && shown_text__is_direction_control(static_cast<char16_t>(u))))
            c = static_cast<wchar_t>(shown_text__mark);
    }
    if (plain)
        return out;
    return first_strong_isolate + out + pop_directional_isolate;
}
