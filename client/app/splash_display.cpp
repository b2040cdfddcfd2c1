/*
 * Drives the splash window. prepare centres a canvas-sized window on the screen under the pointer,
 * builds one particle per non-key picture pixel and starts a precise 10 ms timer. DoSplash then
 * waits in a local event loop. Each tick advances the fade, repaints frame, panel and particles
 * into canvas_image, and adds the elapsed milliseconds to total_ms. Past the done mark it stops
 * the timer and closes the window, and closeEvent quits the loop. The frame and fade stopwatches
 * measure time separately.
 */
#include "client/app/splash_display.h"

#include "client/app/embedded_images.h"
#include "foundation/os_helpers.h"
#include "foundation/stopwatch.h"

#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>

namespace
{
// Compared with alpha masked off; pixels of this colour get no particle.
constexpr QRgb key_color = 0x00FF00FFu; // magenta: no particle
constexpr uint32_t frame_color = 0xFF000000u;
constexpr uint32_t panel_color = 0xFF969696u; // (150, 150, 150)
// Each measured step is clamped to 0..1 s, so one long stall moves particles and fade by at most a
// second.
constexpr int64_t longest_step_us = 1'000'000;

int64_t clamp_step(int64_t us)
{
    return std::clamp<int64_t>(us, 0, longest_step_us);
}

// Clips the rectangle to the canvas. For example, x = -3 and w = 10 fill columns 0..6; a width of
// zero or less fills nothing.
void fill(splash_canvas& c, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color)
{
    const int32_t x0 = std::max(0, x), y0 = std::max(0, y);
    const int32_t x1 = std::min(c.width, x + w), y1 = std::min(c.height, y + h);
    for (int32_t row = y0; row < y1; ++row)
        std::fill(c.pixels + size_t(row) * size_t(c.stride) + x0,
                  c.pixels + size_t(row) * size_t(c.stride) + x1, color);
}
} // namespace

QRect splash__window_rect(const QRect& area)
{
    // On a 1920 x 1080 area at the origin, the centre is (960, 540), so the window's corner is
    // (575, 388).
    const int32_t cx = area.x() + area.width() / 2, cy = area.y() + area.height() / 2;
    return QRect(cx - splash__canvas_width / 2, cy - splash__canvas_height / 2, splash__canvas_width,
                 splash__canvas_height);
}

CSplashDisplay__Impl::CSplashDisplay__Impl(int64_t (*now_ns)(), const QImage* picture)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      frame_watch(std::make_unique<CStopwatch>(now_ns)), fade_watch(std::make_unique<CStopwatch>(now_ns))
{
    if (picture) {
        picture_override = *picture;
        has_picture_override = true;
    }
    setAttribute(Qt::WA_OpaquePaintEvent);
    // A 1 x 1 placeholder until prepare places the window; both stopwatches share the same now_ns
    // clock.
    setGeometry(0, 0, 1, 1);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, [this] { tick(); });
}

CSplashDisplay__Impl::~CSplashDisplay__Impl()
{
    timer.stop();
}

QRect CSplashDisplay__Impl::prepare()
{
    direction = 0;
    current_opacity = 0.0f;
    is_fade_complete = false;

    // Used only when there is no screen under the pointer and no primary screen.
    QRect area(0, 0, 1024, 768);
    if (const QScreen* screen = QGuiApplication::screenAt(QCursor::pos()))
        area = screen->geometry();
    else if (const QScreen* primary = QGuiApplication::primaryScreen())
        area = primary->geometry();
    place = splash__window_rect(area);
    setGeometry(place);

    // The first tick overwrites this black fill with the frame and panel.
    canvas_image = QImage(splash__canvas_width, splash__canvas_height, QImage::Format_RGB32);
    canvas_image.fill(Qt::black);
    build_particles();

    // A total of zero is how tick recognises its first call and starts the fade-in.
    total_ms = 0;
    timer.start(static_cast<int>(splash__tick_ms));
    return place;
}

void CSplashDisplay__Impl::DoSplash()
{
    // The first tick's fade step shows the window.
    prepare();
    setWindowModality(Qt::ApplicationModal);
    QEventLoop local;
    loop = &local;
    // Skipped when the splash has already finished, since nothing would close the window again and
    // the loop would never end.
    if (!is_done)
        local.exec();
    loop = nullptr;
    timer.stop();
}

void CSplashDisplay__Impl::build_particles()
{
    particle_slots.clear();
    used = 0;
    QImage decoded = has_picture_override
                         ? picture_override
                         : QImage::fromData(resource__splash_picture(),
                                            static_cast<int>(resource__splash_picture__size()), "PNG");
    // A picture that fails to decode leaves no particles, and the splash shows only frame and
    // panel.
    if (decoded.width() == 0 || decoded.height() == 0)
        return;
    const QImage picture = decoded.convertToFormat(QImage::Format_ARGB32);
    const int32_t w = picture.width(), h = picture.height();
    // Sized for every pixel; used counts the slots filled. The offsets centre the picture and are
    // clamped at 0 for oversized pictures.
    particle_slots.assign(size_t(w) * size_t(h), splash_particle());
    const int32_t ox = std::max(0, splash__canvas_width / 2 - w / 2);
    const int32_t oy = std::max(0, splash__canvas_height / 2 - h / 2);
    for (int32_t x = 0; x < w; ++x)
        for (int32_t y = 0; y < h; ++y) {
            const QRgb rgb = picture.pixel(x, y) & 0x00FFFFFFu;
            if (rgb == key_color)
                continue;
            particle_slots[used++].init(splash__canvas_width, splash__canvas_height, float(x + ox),
                                        float(y + oy), splash__flight_min_ms, splash__flight_max_ms, rgb);
        }
}

void CSplashDisplay__Impl::tick()
{
    if (is_done)
        return;
    if (total_ms == 0) {
        current_opacity = 0.0f;
        direction = 0;
        is_fade_complete = false;
        fade_watch->Start();
    } else if (total_ms >= splash__fade_out_ms && direction == 0 && is_fade_complete && !fading_out_started) {
        current_opacity = 1.0f;
        direction = 1;
        is_fade_complete = false;
        fading_out_started = true;
        fade_watch->Start();
    }
    if (!is_fade_complete)
        fade_step();

    if (!canvas_image.isNull()) {
        splash_canvas c{reinterpret_cast<uint32_t*>(canvas_image.bits()), canvas_image.width(),
                        canvas_image.height(), int32_t(canvas_image.bytesPerLine() / 4)};
        fill(c, 0, 0, c.width, c.height, frame_color);
        fill(c, 4, 4, c.width - 8, c.height - 8, panel_color);
        const int64_t dt = clamp_step(frame_watch->Lap_us());
        splash__advance_and_draw(particle_slots.data(), used, dt, c);
        // Microseconds are cut down to whole milliseconds, so a 10,900 µs step adds 10.
        total_ms += uint32_t(dt / 1000);
        if (total_ms > splash__done_ms) {
            is_done = true;
            timer.stop();
            sleep_ms(100);
            // close triggers closeEvent, which ends DoSplash's loop. The return skips a final
            // update.
            close();
            return;
        }
    }
    update();
}

void CSplashDisplay__Impl::fade_step()
{
    // Opacity moves by one unit per second, so a 10 ms lap adds 0.01, giving level int(2.55) = 2.
    // A full fade takes about one second.
    const float dts = float(clamp_step(fade_watch->Lap_us())) / 1'000'000.0f;
    if (!isVisible())
        show();
    int level = 0;
    if (direction == 0) {
        current_opacity += dts;
        if (current_opacity >= 0.99999f) {
            current_opacity = 1.0f;
            is_fade_complete = true;
            level = 255;
        } else {
            level = std::clamp(int(current_opacity * 255.0f), 0, 255);
        }
    } else {
        current_opacity -= dts;
        if (current_opacity <= 1e-5f) {
            current_opacity = 0.0f;
            is_fade_complete = true;
            level = 0;
        } else {
            level = std::clamp(int(current_opacity * 255.0f), 0, 255);
        }
    }
    setWindowOpacity(level / 255.0);
}

void CSplashDisplay__Impl::paintEvent(QPaintEvent*)
{
    if (canvas_image.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), canvas_image);
}

void CSplashDisplay__Impl::closeEvent(QCloseEvent* event)
{
    event->accept();
    // loop is set only while DoSplash waits.
    if (loop)
        loop->quit();
}

// No picture is passed, so the built-in splash picture is used.
CSplashDisplay::CSplashDisplay(int64_t (*now_ns)()) : impl(std::make_unique<CSplashDisplay__Impl>(now_ns)) {}

CSplashDisplay::~CSplashDisplay() = default;

void CSplashDisplay::DoSplash()
{
    impl->DoSplash();
}
