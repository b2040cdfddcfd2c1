#pragma once
// A colour setting's text ("r, g, b", as Format("%u, %u, %u") writes it) read
// the way the settings rows read it: parentheses are dropped, the text is split
// at every comma keeping empty parts, and exactly three whole numbers 0..255
// (decimal, or hexadecimal after "0x") make the colour. Anything else reads as
// black, which is what the rows show for it.
#include "foundation/std_str.h"

#include <QColor>

// False (and black in `out`) for a text that is no colour; `wrong_parts` then
// tells whether it failed on the number of parts, which the rows log.
bool client_color__from_text(const CStdStr<wchar_t>& text, QColor& out, bool* wrong_parts = nullptr);
// The stored form of a colour: "r, g, b".
CStdStr<wchar_t> client_color__to_text(const QColor& color);
