#pragma once
// Program icons from the freedesktop data: the .desktop entry whose Exec or
// TryExec names an executable, its Icon from the hicolor theme or pixmaps,
// decoded from PNG and scaled to a square. Pixels are 4 bytes each in the
// order alpha, red, green, blue, composed over opaque white as the icon would
// be drawn on a white surface.
#include <cstdint>
#include <string>
#include <vector>

struct desktop_icon__pixels {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> argb;
};

// The folders searched: $XDG_DATA_DIRS, else /usr/local/share and /usr/share.
std::vector<std::string> desktop_icon__data_dirs();

// Icon of an executable (full path) found under data_dirs; false when no entry
// names it or its icon cannot be read as PNG.
bool desktop_icon__for_executable(const std::string& exe_path, const std::vector<std::string>& data_dirs,
                                  uint32_t size, desktop_icon__pixels& out);

// The generic program icon of the installed themes, else one drawn here; never empty.
desktop_icon__pixels desktop_icon__default(const std::vector<std::string>& data_dirs, uint32_t size);

// PNG decoding to straight RGBA (4 bytes per pixel, rows from the top); false
// for anything that is not a readable PNG of at most 4096 x 4096 pixels.
bool png__decode_file(const std::string& path, uint32_t& width, uint32_t& height, std::vector<uint8_t>& rgba);

// Box-filtered scale of straight RGBA to size x size, composed over white, as
// alpha-red-green-blue bytes.
desktop_icon__pixels rgba__scale_over_white(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                                            uint32_t size);
