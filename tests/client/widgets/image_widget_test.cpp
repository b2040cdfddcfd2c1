#include "client/widgets/image_widget.h"

#include "client/widgets/image_painter.h"
#include "client/widgets/image_picture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <stdexcept>

namespace
{

// A 16 × 16 picture: left half red, right half blue; byte 0 of every pixel is
// junk that must not matter.
std::vector<uint8_t> two_halves(int32_t w, int32_t h)
{
    std::vector<uint8_t> data;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool left = x < w / 2;
            data.insert(data.end(), {0x5A, uint8_t(left ? 255 : 0), 0, uint8_t(left ? 0 : 255)});
        }
    return data;
}

QImage grab_of(nana__image& image)
{
    return image.events().grab().toImage();
}

bool near(QRgb pixel, int r, int g, int b, int tolerance = 2)
{
    return std::abs(qRed(pixel) - r) <= tolerance && std::abs(qGreen(pixel) - g) <= tolerance &&
           std::abs(qBlue(pixel) - b) <= tolerance;
}

class image_widget_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        parent.resize(300, 100);
        image.init(&parent);
        image.move(QRect(0, 0, 200, 20));
        image.set_bgcolor(Qt::white);
        image.set_fgcolor(Qt::black);
    }
    QWidget parent;
    nana__image image;
};

TEST_F(image_widget_test, picture_fills_a_square_at_the_left_and_the_caption_follows)
{
    image.set_image(two_halves(16, 16), 16, 16);
    image.set_text(std::string("MMMM"));
    const QImage shot = grab_of(image);
    ASSERT_EQ(shot.size(), QSize(200, 20));
    EXPECT_EQ(shot.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(shot.pixel(9, 19), qRgb(255, 0, 0));
    EXPECT_EQ(shot.pixel(10, 0), qRgb(0, 0, 255));
    EXPECT_EQ(shot.pixel(19, 19), qRgb(0, 0, 255));
    // The caption starts right of the 20-pixel square.
    int first_dark = -1;
    for (int x = 20; x < 200 && first_dark < 0; ++x)
        for (int y = 0; y < 20; ++y)
            if (qGray(shot.pixel(x, y)) < 128) {
                first_dark = x;
                break;
            }
    EXPECT_GE(first_dark, 20);
    EXPECT_LT(first_dark, 30);

    // Taller than wide: the square is as wide as the widget, the caption is off it.
    image.move(QRect(0, 0, 20, 50));
    const QImage tall = grab_of(image);
    EXPECT_EQ(tall.pixel(0, 19), qRgb(255, 0, 0));
    EXPECT_EQ(tall.pixel(19, 0), qRgb(0, 0, 255));
    EXPECT_EQ(tall.pixel(10, 30), qRgb(255, 255, 255));
}

TEST_F(image_widget_test, rejected_pictures_never_show_old_or_foreign_pixels)
{
    struct {
        std::vector<uint8_t> data;
        int32_t w, h;
        bool black_square; // else no picture at all
    } const cases[] = {
        {std::vector<uint8_t>(100), 16, 16, true},
        {std::vector<uint8_t>(16 * 16 * 4 + 1), 16, 16, true},
        {std::vector<uint8_t>(64 * 64 * 4), 16, 16, true}, // more data than the size needs
        {std::vector<uint8_t>(16), -2, -2, false},         // 4 × (-2) × (-2) bytes, still refused
        {std::vector<uint8_t>(64), -4, 16, false},
        {{}, 0, 0, false},
        {std::vector<uint8_t>(size_t(300) * 300 * 4), 300, 300, true}, // above the size limit
    };
    for (const auto& c : cases) {
        image.set_image(two_halves(16, 16), 16, 16);
        image.set_image(c.data, c.w, c.h);
        const QImage shot = grab_of(image);
        const QRgb expected = c.black_square ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
        for (const QPoint p : {QPoint(0, 0), QPoint(9, 9), QPoint(15, 15), QPoint(19, 19)})
            EXPECT_EQ(shot.pixel(p), expected) << c.w << "x" << c.h << " at " << p.x() << "," << p.y();
        EXPECT_EQ(shot.pixel(25, 10), qRgb(255, 255, 255));
    }
    EXPECT_TRUE(nana__image__decode(std::vector<uint8_t>(16), -2, -2).isNull());
    EXPECT_EQ(nana__image__decode(two_halves(256, 1), 256, 1).size(), QSize(256, 1));
}

TEST_F(image_widget_test, selection_and_hover_tints)
{
    // White under each tint: the inside mixes white with the tint lightened
    // towards white, the one-pixel frame mixes white with the tint itself.
    const QColor sel = nana__image__selection_color();
    const QColor hov = nana__image__hover_color();
    auto light = [](int c) { return int(0.4 * c + 153 + 0.5); };
    auto mix = [](int under, int over) { return (under + over) / 2; };

    image.set_selected(true);
    QImage shot = grab_of(image);
    EXPECT_TRUE(near(shot.pixel(100, 10), mix(255, light(sel.red())), mix(255, light(sel.green())),
                     mix(255, light(sel.blue()))));
    EXPECT_TRUE(near(shot.pixel(100, 0), mix(255, sel.red()), mix(255, sel.green()), mix(255, sel.blue())));
    EXPECT_TRUE(near(shot.pixel(0, 10), mix(255, sel.red()), mix(255, sel.green()), mix(255, sel.blue())));

    // The row under the mouse adds the hover tint over the selection.
    image.set_hovered(true);
    shot = grab_of(image);
    const int r1 = mix(255, light(sel.red())), g1 = mix(255, light(sel.green())),
              b1 = mix(255, light(sel.blue()));
    EXPECT_TRUE(near(shot.pixel(100, 10), mix(r1, light(hov.red())), mix(g1, light(hov.green())),
                     mix(b1, light(hov.blue())), 3));

    image.set_selected(false);
    image.set_hovered(false);
    EXPECT_EQ(grab_of(image).pixel(100, 10), qRgb(255, 255, 255));

    // The mouse over the widget itself tints it until it leaves.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&image.events(), &enter);
    EXPECT_TRUE(near(grab_of(image).pixel(100, 10), mix(255, light(hov.red())), mix(255, light(hov.green())),
                     mix(255, light(hov.blue()))));
    // A second init creates nothing and leaves the widget as it was.
    image.init(&parent);
    EXPECT_TRUE(near(grab_of(image).pixel(100, 10), mix(255, light(hov.red())), mix(255, light(hov.green())),
                     mix(255, light(hov.blue()))));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&image.events(), &leave);
    EXPECT_EQ(grab_of(image).pixel(100, 10), qRgb(255, 255, 255));
}

TEST(image_widget, operations_before_init_and_the_shared_painter)
{
    nana__image early;
    EXPECT_EQ(early.pos(), QPoint(0, 0));
    EXPECT_EQ(early.size(), QSize(0, 0));
    EXPECT_EQ(early.get_bgcolor().rgba(), QColor(0, 0, 0).rgba());
    early.move(QRect(1, 2, 3, 4)); // nothing yet
    early.set_bgcolor(Qt::red);
    EXPECT_THROW(early.set_text(std::wstring(L"x")), std::runtime_error);
    EXPECT_THROW(early.set_image({}, 1, 1), std::runtime_error);

    QWidget parent;
    early.init(&parent);
    QWidget* first = &early.events();
    early.init(&parent);
    EXPECT_EQ(&early.events(), first); // the second init creates nothing

    {
        // The parent may take the window with it before the widget goes.
        auto* doomed_parent = new QWidget;
        nana__image orphan(doomed_parent);
        delete doomed_parent;
        EXPECT_EQ(orphan.size(), QSize(0, 0));
    }

    // A list delegate draws a cell at an offset; nothing lands outside it.
    QImage canvas(100, 60, QImage::Format_RGB32);
    canvas.fill(Qt::green);
    QPainter painter(&canvas);
    nana__image__look look;
    look.background = Qt::white;
    look.selected = true;
    nana__image__paint(painter, QRect(30, 20, 40, 10), nana__image__decode(two_halves(4, 4), 4, 4), "caption",
                       look);
    painter.end();
    EXPECT_EQ(canvas.pixel(29, 25), qRgb(0, 255, 0));
    EXPECT_EQ(canvas.pixel(70, 25), qRgb(0, 255, 0));
    EXPECT_EQ(canvas.pixel(50, 19), qRgb(0, 255, 0));
    EXPECT_EQ(canvas.pixel(50, 30), qRgb(0, 255, 0));
    EXPECT_GT(qRed(canvas.pixel(32, 25)), 100); // red half of the picture, tinted
}

} // namespace
