/*
 * Checks desktop_icon__for_executable, which finds the .desktop entry whose Exec runs a given
 * program, loads the icon it names from the hicolor theme or pixmaps under the given data folders
 * and scales it to the requested size, and desktop_icon__default. icon_tree builds a fresh data
 * folder per test, named by process id and test name so parallel runs don't collide, writes PNGs
 * with libpng's simplified API and removes everything in TearDown.
 */
#include "platform/desktop_icon.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// A data folder of our own: one .desktop entry and its icon in the theme.
struct icon_tree : ::testing::Test {
    fs::path root;
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("icon_tree_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "applications");
        fs::create_directories(root / "icons/hicolor/48x48/apps");
    }
    void TearDown() override { fs::remove_all(root); }

    void write_png(const fs::path& path, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a)
    {
        // Every pixel gets the same four bytes, in RGBA order as PNG_FORMAT_RGBA expects.
        std::vector<uint8_t> px(size_t(w) * h * 4);
        for (size_t i = 0; i < px.size(); i += 4)
            px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        img.width = w;
        img.height = h;
        img.format = PNG_FORMAT_RGBA;
        ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr));
    }
    void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    std::vector<std::string> dirs() const { return {root.string()}; }
};

} // namespace

TEST_F(icon_tree, EntryNamingTheProgramGivesItsThemeIconScaled)
{
    write_png(root / "icons/hicolor/48x48/apps/tool-icon.png", 48, 48, 255, 0, 0, 255);
    // The program is matched although Exec puts env LANG=C before it and %U after it; the action
    // section's Exec and Icon are not used.
    write_text(root / "applications/tool.desktop",
               "[Desktop Entry]\nName=Tool\nExec=env LANG=C /opt/tool/bin/tool --flag %U\nIcon=tool-icon\n"
               "[Desktop Action New]\nExec=/other\nIcon=other\n");
    desktop_icon__pixels px;
    ASSERT_TRUE(desktop_icon__for_executable("/opt/tool/bin/tool", dirs(), 32, px));
    // The 48×48 icon comes back scaled to the requested 32×32.
    ASSERT_EQ(px.width, 32u);
    ASSERT_EQ(px.height, 32u);
    ASSERT_EQ(px.argb.size(), 32u * 32 * 4);
    // Pixel bytes run alpha, red, green, blue.
    EXPECT_EQ(px.argb[0], 0xFF); // alpha
    EXPECT_EQ(px.argb[1], 255);  // red
    EXPECT_EQ(px.argb[2], 0);
    EXPECT_EQ(px.argb[3], 0);

    EXPECT_FALSE(desktop_icon__for_executable("/opt/tool/bin/other", dirs(), 32, px));
}

TEST_F(icon_tree, PixmapFallbackTransparencyOverWhiteAndBrokenPng)
{
    fs::create_directories(root / "pixmaps");
    // Half-transparent black: alpha 128 out of 255.
    write_png(root / "pixmaps/half.png", 16, 16, 0, 0, 0, 128); // half-transparent black
    write_text(root / "pixmaps/broken.png", "not a png");
    write_text(root / "applications/half.desktop", "[Desktop Entry]\nExec=half\nIcon=half\n");
    write_text(root / "applications/broken.desktop", "[Desktop Entry]\nExec=\"broken\"\nIcon=broken\n");

    desktop_icon__pixels px;
    ASSERT_TRUE(desktop_icon__for_executable("/usr/bin/half", dirs(), 32, px));
    EXPECT_EQ(px.argb[0], 0xFF);
    // Blended over white, about 255 × (1 − 128/255) = 127 remains in each colour, with full alpha.
    EXPECT_NEAR(px.argb[1], 127, 1); // black at half strength over white
    // A quoted Exec still matches, but an unreadable PNG gives no icon.
    EXPECT_FALSE(desktop_icon__for_executable("/usr/bin/broken", dirs(), 32, px));

    // The default icon also comes back at the requested size.
    desktop_icon__pixels def = desktop_icon__default(dirs(), 32);
    EXPECT_EQ(def.width, 32u);
    EXPECT_EQ(def.argb.size(), 32u * 32 * 4);
}
