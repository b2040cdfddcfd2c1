#include "client/app/embedded_images.h"

#include <gtest/gtest.h>

#include <QImage>

namespace {

struct Picture {
    const char* name;
    const unsigned char* (*data)();
    unsigned (*size)();
    const char* format;
    int width;
    int height;
};

// Each picture decodes at the size its users lay out, with the trailing zero
// byte handed to the decoder as well.
TEST(EmbeddedImages, DecodeAtTheirSizes)
{
    const Picture pictures[] = {
        {"splash", resource__splash_picture, resource__splash_picture__size, "PNG", 754, 146},
        {"about", resource__about_picture, resource__about_picture__size, "PNG", 435, 245},
        {"tray main", resource__tray_icon_main, resource__tray_icon_main__size, "ICO", 32, 32},
        {"tray blocked", resource__tray_icon_blocked, resource__tray_icon_blocked__size, "ICO", 32, 32},
    };
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.name);
        ASSERT_GT(p.size(), 1u);
        EXPECT_EQ(p.data()[p.size() - 1], 0);
        QImage image = QImage::fromData(p.data(), static_cast<int>(p.size()), p.format);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), p.width);
        EXPECT_EQ(image.height(), p.height);
    }
}

// One 32 x 32 image at 24 bits: header, entry, bitmap header, pixels, mask, and the zero.
TEST(EmbeddedImages, TrayIconsAreOneTwentyFourBitImage)
{
    EXPECT_EQ(resource__tray_icon_main__size(), 3263u);
    EXPECT_EQ(resource__tray_icon_blocked__size(), 3263u);
    EXPECT_NE(QImage::fromData(resource__tray_icon_main(), 3263, "ICO"),
              QImage::fromData(resource__tray_icon_blocked(), 3263, "ICO"));
}

// The splash's background is the key colour, so only the artwork becomes particles.
TEST(EmbeddedImages, SplashBackgroundIsTheKeyColour)
{
    QImage image = QImage::fromData(resource__splash_picture(), resource__splash_picture__size(), "PNG")
                       .convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 255));
    int particles = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            particles += image.pixel(x, y) != qRgb(255, 0, 255);
    EXPECT_GT(particles, 1000);
    EXPECT_LT(particles, image.width() * image.height() / 2);
}

} // namespace
