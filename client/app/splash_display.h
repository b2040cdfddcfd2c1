#pragma once
// The splash played before the main window shows: a borderless topmost window
// of 770 x 305 pixels centred on the screen under the mouse pointer, fading in
// over about a second, in which the splash picture builds itself from flying
// particles inside a black frame on grey; at 6 s it fades out, and a little
// after 7 s it closes. DoSplash blocks in a local event loop until then.
// GUI thread only.
#include "client/app/splash_particles.h"

#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class CStopwatch;
class QEventLoop;

inline constexpr int32_t splash__canvas_width = 770;
inline constexpr int32_t splash__canvas_height = 305;
inline constexpr uint32_t splash__tick_ms = 10;
inline constexpr uint32_t splash__fade_out_ms = 6000;
inline constexpr uint32_t splash__done_ms = 6999;

// The window's place for a screen area: centred, the halves rounded down.
QRect splash__window_rect(const QRect& area);

class CSplashDisplay__Impl : public QWidget
{
  public:
    // now_ns replaces the monotonic clock of the frame and fade watches; a
    // picture replaces the splash picture (a null one: no particles).
    explicit CSplashDisplay__Impl(int64_t (*now_ns)() = nullptr, const QImage* picture = nullptr);
    ~CSplashDisplay__Impl() override;

    // Everything up to the modal loop: the screen, the canvas, the particles
    // and the timer. Returns the window's rectangle.
    QRect prepare();
    // prepare, then the modal loop until the window has closed.
    void DoSplash();
    // The timer's handler.
    void tick();

    const QImage& canvas() const { return canvas_image; }
    const std::vector<splash_particle>& particles() const { return particle_slots; }
    size_t particles_used() const { return used; }
    uint32_t total_time_ms() const { return total_ms; }
    float opacity() const { return current_opacity; }
    bool done() const { return is_done; }
    bool fade_out_started() const { return fading_out_started; }
    bool fade_complete() const { return is_fade_complete; }
    // 0 fading in, 1 fading out.
    uint8_t fade_direction() const { return direction; }
    QRect window_rect() const { return place; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void build_particles();
    void fade_step();

    QImage picture_override;
    bool has_picture_override = false;
    QImage canvas_image;
    std::vector<splash_particle> particle_slots;
    size_t used = 0;
    uint32_t total_ms = 0;
    std::unique_ptr<CStopwatch> frame_watch;
    bool is_done = false;
    bool fading_out_started = false;
    std::unique_ptr<CStopwatch> fade_watch;
    uint8_t direction = 0;
    float current_opacity = 0.0f;
    bool is_fade_complete = false;
    QTimer timer;
    QRect place;
    QEventLoop* loop = nullptr;
};

class CSplashDisplay
{
  public:
    explicit CSplashDisplay(int64_t (*now_ns)() = nullptr);
    ~CSplashDisplay();
    CSplashDisplay(const CSplashDisplay&) = delete;
    CSplashDisplay& operator=(const CSplashDisplay&) = delete;

    // Returns once the splash has closed, about seven seconds later.
    void DoSplash();

  private:
    std::unique_ptr<CSplashDisplay__Impl> impl;
};
