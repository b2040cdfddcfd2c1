#pragma once
// Golden byte vectors written as hexadecimal text; blanks are ignored.
#include "foundation/encoding.h"

#include <string>

inline byte_vector hex_bytes(const std::string& text)
{
    byte_vector out;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n')
            digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}
