#pragma once
// Process icons as the server sends them: width × height pixels, rows from the
// top, 4 bytes per pixel (byte 0 unused, then red, green, blue).
#include <QImage>

#include <cstdint>
#include <vector>

// The server sends 32 × 32; anything above this per side is refused rather
// than held.
constexpr int32_t nana__image__max_side = 256;

// The decoded, opaque picture. Data of the wrong length, or a size above the
// limit, gives a 1 × 1 black picture (a black square once stretched); a zero
// or negative size gives a null image (no picture at all).
QImage nana__image__decode(const std::vector<uint8_t>& data, int32_t width, int32_t height);
