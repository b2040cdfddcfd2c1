#include "client/app/embedded_images.h"
#include "client/app/splash_display.h"
#include "client/app/splash_particles.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <vector>

namespace
{

constexpr int32_t W = splash__canvas_width, H = splash__canvas_height;
constexpr uint32_t guard = 0x12345678u;

// A canvas inside a larger buffer whose margin must stay untouched.
struct guarded_canvas {
    static constexpr int32_t margin = 64;
    guarded_canvas(int32_t w, int32_t h)
        : stride(w + 2 * margin), rows(h + 2 * margin), buffer(size_t(stride) * size_t(rows), guard)
    {
        canvas = {buffer.data() + margin * stride + margin, w, h, stride};
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                at(x, y) = 0;
    }
    uint32_t& at(int32_t x, int32_t y)
    {
        return buffer[size_t(y + margin) * size_t(stride) + size_t(x + margin)];
    }
    bool margin_intact()
    {
        for (int32_t y = -margin; y < canvas.height + margin; ++y)
            for (int32_t x = -margin; x < canvas.width + margin; ++x)
                if ((x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) && at(x, y) != guard)
                    return false;
        return true;
    }
    int32_t stride, rows;
    std::vector<uint32_t> buffer;
    splash_canvas canvas;
};

TEST(SplashParticle, FlightOf800ms)
{
    splash_particle p;
    p.init_flight(W, H, 100.0f, 50.0f, 800, 0x00AB12CDu);
    const float radius = float(2.0 * std::sqrt(385.0 * 385.0 + 152.0 * 152.0));
    const double angle = 0.4 * 3.1415927410125732;
    EXPECT_NEAR(p.start.x, std::cos(angle) * radius + 385.0, 1e-3);
    EXPECT_NEAR(p.start.y, std::sin(angle) * radius + 152.0, 1e-3);
    EXPECT_NEAR(p.start.distance(vec2f(385.0f, 152.0f)), radius, 1e-3);
    EXPECT_EQ(p.color, 0xFFAB12CDu); // full alpha
    EXPECT_EQ(p.flight_time, 800'000);

    // A frame time of 0 moves nothing: the head sits at the start.
    p.advance(0);
    EXPECT_EQ(p.head.x, p.start.x);
    EXPECT_EQ(p.tail.y, p.start.y);

    p.advance(400'000); // half way, the trail 300 ms behind
    EXPECT_NEAR(p.head.x, 0.5f * 100.0f + 0.5f * p.start.x, 1e-3);
    EXPECT_NEAR(p.tail.x, 0.125f * 100.0f + 0.875f * p.start.x, 1e-3);

    p.advance(400'000); // arrived; the trail is 300 ms short of it
    EXPECT_EQ(p.head.x, 100.0f);
    EXPECT_EQ(p.head.y, 50.0f);
    EXPECT_NEAR(p.tail.x, 0.625f * 100.0f + 0.375f * p.start.x, 1e-3);
    EXPECT_TRUE(p.flying());

    p.advance(299'999);
    EXPECT_TRUE(p.flying());
    p.advance(5'000'000); // cut at the trail's arrival
    EXPECT_FALSE(p.flying());
    EXPECT_EQ(p.elapsed, 1'100'000);
    EXPECT_EQ(p.tail.x, 100.0f);
    EXPECT_EQ(p.tail.y, 50.0f);

    // Resting: one pixel at the target, nothing else.
    guarded_canvas g(W, H);
    p.draw(g.canvas);
    size_t lit = 0;
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            lit += g.at(x, y) != 0;
    EXPECT_EQ(lit, 1u);
    EXPECT_EQ(g.at(100, 50), 0xFFAB12CDu);
}

// The start angle follows the flight time: 4000 ms starts a full turn round.
TEST(SplashParticle, StartAngleFollowsTheFlightTime)
{
    for (const int32_t d : {800, 1000, 2000, 3000, 4000}) {
        splash_particle p;
        p.init_flight(W, H, 10.0f, 10.0f, d, 0);
        const double angle = std::atan2(double(p.start.y) - 152.0, double(p.start.x) - 385.0);
        double expected = (d / 4000.0) * 2.0 * M_PI;
        if (expected > M_PI)
            expected -= 2.0 * M_PI;
        EXPECT_NEAR(std::remainder(angle - expected, 2.0 * M_PI), 0.0, 1e-5) << d;
    }
    splash_particle drawn;
    for (int i = 0; i < 200; ++i) {
        drawn.init(W, H, 1.0f, 1.0f, splash__flight_min_ms, splash__flight_max_ms, 0);
        EXPECT_GE(drawn.flight_time, 800'000);
        EXPECT_LE(drawn.flight_time, 4'000'000);
        EXPECT_EQ(drawn.flight_time % 1000, 0);
    }
}

// Every pixel of a line, both ends included, where the canvas has it.
std::vector<std::pair<int32_t, int32_t>> reference_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    std::vector<std::pair<int32_t, int32_t>> out;
    const int64_t dx = std::abs(int64_t(x1) - x0), dy = -std::abs(int64_t(y1) - y0);
    const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int64_t err = dx + dy;
    for (;;) {
        if (x0 >= 0 && y0 >= 0 && x0 < W && y0 < H)
            out.emplace_back(x0, y0);
        if (x0 == x1 && y0 == y1)
            break;
        const int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
    return out;
}

// A trail from far outside, or a line with both ends outside, writes only
// inside the canvas, and inside it lights what the whole line would, give or
// take a pixel where it is cut.
TEST(SplashParticle, LinesAreCutToTheCanvas)
{
    const struct {
        int32_t x0, y0, x1, y1;
    } cases[] = {
        {-500, -300, 1, 1},   {1200, 900, 768, 303},     {-828, 152, 300, 152}, {385, -900, 385, 10},
        {-10, -10, 800, 320}, {-10, 400, -5, -300},      {5, 5, 5, 5},          {769, 0, 0, 304},
        {-3, 150, 900, 151},  {2000000, 5, -2000000, 5},
    };
    for (const auto& c : cases) {
        guarded_canvas g(W, H);
        splash__draw_line(g.canvas, c.x0, c.y0, c.x1, c.y1, 0xFF00FF00u);
        EXPECT_TRUE(g.margin_intact()) << c.x0 << "," << c.y0;
        const auto expected = reference_line(c.x0, c.y0, c.x1, c.y1);
        std::vector<uint8_t> near(size_t(W) * H, 0);
        for (const auto& [x, y] : expected)
            for (int32_t ny = std::max(0, y - 1); ny <= std::min(H - 1, y + 1); ++ny)
                for (int32_t nx = std::max(0, x - 1); nx <= std::min(W - 1, x + 1); ++nx)
                    near[size_t(ny) * W + nx] = 1;
        size_t lit = 0, stray = 0;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x)
                if (g.at(x, y) != 0) {
                    ++lit;
                    stray += near[size_t(y) * W + x] == 0;
                }
        EXPECT_EQ(stray, 0u) << c.x0 << "," << c.y0;
        EXPECT_LE(std::max(lit, expected.size()) - std::min(lit, expected.size()), 2u) << c.x0 << "," << c.y0;
    }

    // A head just inside with its trail starting on the far circle.
    splash_particle p;
    p.init_flight(W, H, 1.0f, 1.0f, 4000, 0x00FFFFFFu);
    guarded_canvas g(W, H);
    for (int i = 0; i < 450; ++i) {
        p.advance(10'000);
        p.draw(g.canvas);
    }
    EXPECT_TRUE(g.margin_intact());
}

// Pixels of the key colour become no particle; every other colour does, with
// full alpha, and rests on its pixel's place.
TEST(SplashDisplay, KeyColourIsNeverDrawn)
{
    QImage picture(4, 3, QImage::Format_ARGB32);
    picture.fill(QColor(255, 0, 255));
    picture.setPixel(0, 0, qRgba(10, 20, 30, 0)); // transparent but not the key: drawn opaque
    picture.setPixel(3, 2, qRgb(255, 0, 254));
    picture.setPixel(2, 1, qRgb(0, 0, 0));
    static int64_t now = 0;
    now = 0;
    CSplashDisplay__Impl splash([] { return now; }, &picture);
    splash.prepare();
    EXPECT_EQ(splash.particles().size(), 12u);
    EXPECT_EQ(splash.particles_used(), 3u);
    // Offsets: (770/2 - 4/2, 305/2 - 3/2) = (383, 151).
    EXPECT_EQ(splash.particles()[0].target.x, 383.0f);
    EXPECT_EQ(splash.particles()[0].target.y, 151.0f);
    EXPECT_EQ(splash.particles()[1].target.x, 385.0f); // x is the outer loop
    EXPECT_EQ(splash.particles()[2].target.x, 386.0f);
    EXPECT_EQ(splash.particles()[2].target.y, 153.0f);

    for (int i = 0; i < 50; ++i) {
        now += 100'000'000;
        splash.tick();
    }
    const QImage& canvas = splash.canvas();
    EXPECT_EQ(canvas.pixel(383, 151), qRgb(10, 20, 30));
    EXPECT_EQ(canvas.pixel(385, 152), qRgb(0, 0, 0));
    EXPECT_EQ(canvas.pixel(386, 153), qRgb(255, 0, 254));
    EXPECT_EQ(canvas.pixel(384, 151), qRgb(150, 150, 150));
    EXPECT_EQ(canvas.pixel(2, 2), qRgb(0, 0, 0)); // the frame
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            ASSERT_NE(canvas.pixel(x, y) & 0xFFFFFFu, 0xFF00FFu) << x << "," << y;
}

TEST(SplashDisplay, WindowRectangle)
{
    const struct {
        QRect area;
        QRect window;
    } cases[] = {
        {{0, 0, 1024, 768}, {127, 232, 770, 305}},
        {{1920, 0, 1920, 1080}, {2495, 388, 770, 305}},
        {{0, 0, 1367, 769}, {298, 232, 770, 305}},
        {{-1280, 0, 1280, 1024}, {-1025, 360, 770, 305}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splash__window_rect(c.area), c.window) << c.area.x();

    CSplashDisplay__Impl splash;
    const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect expected = splash__window_rect(screen ? screen->geometry() : QRect(0, 0, 1024, 768));
    EXPECT_EQ(splash.prepare(), expected);
    EXPECT_EQ(splash.geometry(), expected);
    EXPECT_FALSE(splash.isVisible()); // the first tick shows it
    splash.tick();
    EXPECT_TRUE(splash.isVisible());
}

// The whole run on an injected clock: the first ticks with the real picture at
// a normal frame rate, the fade-in, a late tick cut to one second, the
// fade-out at 6 s and the end after 7 s.
TEST(SplashDisplay, RunsSevenSecondsOfInjectedTime)
{
    static int64_t now = 0;
    now = 1'000'000'000;
    CSplashDisplay__Impl splash([] { return now; });
    splash.prepare();
    ASSERT_EQ(splash.particles().size(), 754u * 146u);
    ASSERT_GT(splash.particles_used(), 1000u);

    splash.tick();
    EXPECT_EQ(splash.total_time_ms(), 0u); // the first frame time is 0
    EXPECT_EQ(splash.particles()[0].elapsed, 0);
    for (int i = 0; i < 20; ++i) {
        now += 10'000'000;
        splash.tick();
    }
    EXPECT_EQ(splash.total_time_ms(), 200u);
    // The second tick still sees a total time of 0 and restarts the fade.
    EXPECT_NEAR(splash.opacity(), 0.19f, 1e-4);
    EXPECT_EQ(splash.fade_direction(), 0);

    now += 5'000'000'000; // a stall: everything moves one second only
    splash.tick();
    EXPECT_EQ(splash.total_time_ms(), 1200u);
    // Flight times are drawn at random: a short flight has landed before then.
    const splash_particle& first = splash.particles()[0];
    EXPECT_EQ(first.elapsed, std::min<int64_t>(1'200'000, first.flight_time + splash__trail_us));
    EXPECT_TRUE(splash.fade_complete());
    EXPECT_EQ(splash.opacity(), 1.0f);

    while (splash.total_time_ms() < 6000) {
        now += 100'000'000;
        splash.tick();
    }
    EXPECT_FALSE(splash.fade_out_started()); // noticed on the next tick
    now += 100'000'000;
    splash.tick();
    EXPECT_TRUE(splash.fade_out_started());
    EXPECT_EQ(splash.fade_direction(), 1);
    EXPECT_NEAR(splash.opacity(), 1.0f, 1e-4);
    // Every particle rests by now.
    for (size_t i = 0; i < splash.particles_used(); ++i)
        ASSERT_FALSE(splash.particles()[i].flying()) << i;

    while (!splash.done()) {
        ASSERT_LT(splash.total_time_ms(), 7100u);
        now += 100'000'000;
        splash.tick();
    }
    EXPECT_EQ(splash.total_time_ms(), 7000u);
    EXPECT_FALSE(splash.isVisible());
    const uint32_t at_end = splash.total_time_ms();
    now += 100'000'000;
    splash.tick(); // done: nothing more happens
    EXPECT_EQ(splash.total_time_ms(), at_end);
}

// DoSplash runs its own loop on the timer and returns once the window closed.
TEST(SplashDisplay, DoSplashReturnsAfterSevenSecondsOfInjectedTime)
{
    static int64_t now = 0;
    // Every reading is 100 ms later than the one before.
    CSplashDisplay__Impl display([] { return now += 100'000'000; });
    display.DoSplash();
    EXPECT_TRUE(display.done());
    EXPECT_GE(display.total_time_ms(), 7000u) << "not before its time";
    EXPECT_LT(display.total_time_ms(), 7500u) << "nor much after it";
    EXPECT_FALSE(display.isVisible());
}

} // namespace
