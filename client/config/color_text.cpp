/*
 * Reads and writes the "r, g, b" text of a colour setting.
 */
#include "client/config/color_text.h"

#include "foundation/text.h"

bool client_color__from_text(const CStdStr<wchar_t>& text, QColor& out, bool* wrong_parts)
{
    // Set first, so every false return below leaves black in out.
    out = QColor(0, 0, 0);
    CStdStr<wchar_t> bare = text;
    bare.Replace(L"(", L"");
    bare.Replace(L")", L"");
    const auto parts = ss_split(bare, L",", false, -1);
    if (wrong_parts)
        *wrong_parts = parts.size() != 3;
    if (parts.size() != 3)
        return false;
    int rgb[3] = {};
    for (int i = 0; i < 3; ++i) {
        rgb[i] = ss_to_int(parts[i]);
        // For example "10, 300, 5" fails at the second part, and out stays black.
        if (rgb[i] < 0 || rgb[i] > 255)
            return false;
    }
    out = QColor(rgb[0], rgb[1], rgb[2]);
    return true;
}

CStdStr<wchar_t> client_color__to_text(const QColor& color)
{
    return ssformat(L"%u, %u, %u", unsigned(color.red()), unsigned(color.green()), unsigned(color.blue()));
}
