#include "client/app/about_page.h"
#include "client/widgets/ui_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>

namespace
{

bool pump(const std::function<bool()>& done, int timeout_ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Every reading of this clock is 100 ms later than the one before.
int64_t fast_clock()
{
    static int64_t now = 0;
    return now += 100'000'000;
}

TEST(AboutPage, GeometryTextsAndColours)
{
    QWidget owner;
    AboutPage__Impl page(&owner);
    EXPECT_FALSE(page.isVisible());
    EXPECT_EQ(page.windowTitle(), QStringLiteral("QUM, about..."));
    EXPECT_TRUE(page.windowFlags() & Qt::WindowStaysOnTopHint);
    ASSERT_EQ(page.picture().size(), QSize(870, 490));
    EXPECT_EQ(page.size(), QSize(870, 540));
    EXPECT_EQ(page.picture_panel().geometry(), QRect(0, 0, 870, 490));
    EXPECT_EQ(page.button().geometry(), QRect(0, 490, 870, 50));
    EXPECT_EQ(page.button().text(), QStringLiteral("Okay"));
    EXPECT_EQ(page.button().toolTip(),
              QStringLiteral(
                  "Closes this awesome page.\n\n-This button is also infused with the power of a million "
                  "roosters."));
    EXPECT_EQ(page.title(), QStringLiteral("QUM - Linux client, v1.0.9 *BETA*"));
    EXPECT_DOUBLE_EQ(page.title_font().pointSizeF(), 35.0);

    // The title is centred across the width and inside the 120-pixel band.
    const QRect title = page.title_rect();
    EXPECT_LE(std::abs(title.left() + title.width() / 2 - 435), 1);
    EXPECT_GE(title.top(), 0);
    EXPECT_LE(title.bottom(), 119);
    EXPECT_LE(std::abs((title.top() + title.height() / 2) - 60), 1);

    // Drawn: the panel shows the picture, and the title's colour over it.
    const QImage shot = page.picture_panel().grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(870, 490));
    EXPECT_EQ(shot.pixel(5, 480), page.picture().convertToFormat(QImage::Format_RGB32).pixel(5, 480));
    int title_pixels = 0;
    for (int y = title.top(); y <= title.bottom(); ++y)
        for (int x = title.left(); x <= title.right(); ++x)
            title_pixels += shot.pixel(x, y) == qRgb(0x2F, 0x4F, 0x4F);
    EXPECT_GT(title_pixels, 100);

    // The title reads on the picture: under it, every pixel of the picture is
    // far from its colour in lightness (contrast ratio of at least 7 to 1).
    auto luminance = [](QRgb c) {
        auto linear = [](int v) {
            const double s = v / 255.0;
            return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
    };
    const double ink = luminance(qRgb(0x2F, 0x4F, 0x4F));
    const QImage picture = page.picture().convertToFormat(QImage::Format_RGB32);
    double worst = 1e9;
    for (int y = title.top(); y <= title.bottom(); ++y)
        for (int x = title.left(); x <= title.right(); ++x) {
            const double under = luminance(picture.pixel(x, y));
            worst = std::min(worst, (std::max(under, ink) + 0.05) / (std::min(under, ink) + 0.05));
        }
    EXPECT_GE(worst, 7.0);
    const QImage button = page.button().grab().toImage();
    EXPECT_EQ(QColor(button.pixel(2, 2)), color__good());
}

// The button stays 50 pixels high at the bottom whatever the size.
TEST(AboutPage, LayoutFollowsTheSize)
{
    AboutPage__Impl page(nullptr);
    page.show(); // a hidden window gets its resize events only when shown
    const struct {
        QSize size;
        QRect panel;
        QRect button;
    } cases[] = {
        {{600, 300}, {0, 0, 600, 250}, {0, 250, 600, 50}},
        {{200, 50}, {0, 0, 200, 0}, {0, 0, 200, 50}},
        {{300, 60}, {0, 0, 300, 10}, {0, 10, 300, 50}},
    };
    for (const auto& c : cases) {
        page.setFixedSize(c.size);
        EXPECT_EQ(page.picture_panel().geometry(), c.panel) << c.size.width();
        EXPECT_EQ(page.button().geometry(), c.button) << c.size.width();
    }
}

TEST(AboutPage, UndecodablePictureKeepsAVisibleWindow)
{
    const unsigned char junk[] = "not a picture";
    AboutPage__Impl page(nullptr, junk, sizeof junk);
    EXPECT_TRUE(page.picture().isNull());
    EXPECT_EQ(page.size(), QSize(1, 50));
    EXPECT_EQ(page.button().geometry(), QRect(0, 0, 1, 50));
    page.picture_panel().grab(); // draws the title over nothing
}

// The close box and "Okay" fade the page out and keep it; it shows again.
TEST(AboutPage, CloseBoxAndOkayHideAndKeepThePage)
{
    QWidget owner;
    QPointer<AboutPage__Impl> page = new AboutPage__Impl(&owner);
    page->set_clock(fast_clock);
    page->fade_in();
    ASSERT_TRUE(pump([&] { return page->isVisible() && !page->is_fading(); }));

    EXPECT_FALSE(page->close());
    ASSERT_TRUE(pump([&] { return !page || !page->isVisible(); }));
    ASSERT_TRUE(page);

    page->fade_in();
    ASSERT_TRUE(pump([&] { return page->isVisible() && !page->is_fading(); }));
    page->button().click();
    ASSERT_TRUE(pump([&] { return !page || !page->isVisible(); }));
    ASSERT_TRUE(page);
}

} // namespace
