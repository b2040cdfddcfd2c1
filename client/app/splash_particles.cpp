#include "client/app/splash_particles.h"

#include "foundation/random.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{

constexpr double pi = 3.1415927410125732;

bool inside(const splash_canvas& c, int32_t x, int32_t y)
{
    return x >= 0 && y >= 0 && x < c.width && y < c.height;
}

// Moves (x0, y0) along the line towards (x1, y1), which is inside, to the first
// point inside the canvas. False when the line misses the canvas.
bool clip_start(const splash_canvas& c, int32_t& x0, int32_t& y0, int32_t x1, int32_t y1)
{
    const double dx = double(x1) - double(x0), dy = double(y1) - double(y0);
    double t0 = 0.0, t1 = 1.0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {double(x0), double(c.width - 1) - double(x0), double(y0),
                         double(c.height - 1) - double(y0)};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0)
                return false;
            continue;
        }
        const double r = q[i] / p[i];
        if (p[i] < 0.0)
            t0 = std::max(t0, r);
        else
            t1 = std::min(t1, r);
        if (t0 > t1)
            return false;
    }
    const double nx = std::round(double(x0) + t0 * dx), ny = std::round(double(y0) + t0 * dy);
    x0 = int32_t(std::clamp(nx, 0.0, double(c.width - 1)));
    y0 = int32_t(std::clamp(ny, 0.0, double(c.height - 1)));
    return true;
}

// Float to whole pixels toward zero, bounded so that a wild value stays defined.
int32_t truncate(float v)
{
    if (!(v > -1.0e6f))
        return -1000000;
    if (v > 1.0e6f)
        return 1000000;
    return int32_t(v);
}

} // namespace

float vec2f::distance(const vec2f& other) const
{
    const float dx = x - other.x, dy = y - other.y;
    const float sum = dx * dx + dy * dy;
    return float(std::sqrt(double(sum)));
}

void splash_particle::init(int32_t canvas_width, int32_t canvas_height, float x, float y, int32_t lo_ms,
                           int32_t hi_ms, uint32_t rgb)
{
    init_flight(canvas_width, canvas_height, x, y,
                random__int_range(random_charset::instance(), lo_ms, hi_ms), rgb);
}

void splash_particle::init_flight(int32_t canvas_width, int32_t canvas_height, float x, float y,
                                  int32_t flight_ms, uint32_t rgb)
{
    *this = splash_particle();
    target.set(x, y);
    const vec2f centre(float(canvas_width / 2), float(canvas_height / 2));
    const float radius = 2.0f * centre.distance(vec2f(0.0f, 0.0f));
    const float angle = float((double(flight_ms) / 4000.0) * 2.0 * pi);
    start.set(std::cos(angle) * radius + centre.x, std::sin(angle) * radius + centre.y);
    color = 0xFF000000u | (rgb & 0x00FFFFFFu);
    flight_time = int64_t(flight_ms) * 1000;
    elapsed = 0;
}

void splash_particle::advance(int64_t dt_us)
{
    if (!flying())
        return;
    elapsed = std::min(elapsed + dt_us, flight_time + splash__trail_us);
    const int64_t d_ms = flight_time / 1000;
    const float d = d_ms == 0 ? 1.0f : float(d_ms);
    const float e = float(elapsed / 1000);
    const float t1 = std::min(d, e) / d;
    const float t2 = e - 300.0f < 0.0f ? 0.0f : std::min(d, e - 300.0f) / d;
    head.set(t1 * target.x + (1.0f - t1) * start.x, t1 * target.y + (1.0f - t1) * start.y);
    tail.set(t2 * target.x + (1.0f - t2) * start.x, t2 * target.y + (1.0f - t2) * start.y);
}

void splash_particle::draw(splash_canvas& canvas) const
{
    const int32_t hx = truncate(head.x), hy = truncate(head.y);
    if (hx <= 0 || hy <= 0 || hx >= canvas.width || hy >= canvas.height)
        return;
    if (flying())
        splash__draw_line(canvas, truncate(tail.x), truncate(tail.y), hx, hy, color);
    else
        canvas.pixels[size_t(hy) * size_t(canvas.stride) + size_t(hx)] = color;
}

void splash__advance_and_draw(splash_particle* particles, size_t count, int64_t dt_us, splash_canvas& canvas)
{
    for (size_t i = 0; i < count; ++i) {
        particles[i].advance(dt_us);
        particles[i].draw(canvas);
    }
}

void splash__draw_line(splash_canvas& canvas, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color)
{
    if (canvas.width <= 0 || canvas.height <= 0)
        return;
    // Clip from whichever end lies inside; with both outside, a line of ours
    // never crosses the canvas (the head is always inside when one is drawn),
    // but check the general case all the same.
    if (!inside(canvas, x1, y1)) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    if (!inside(canvas, x1, y1)) {
        // Both outside: find an inside point by clipping the far end first.
        int32_t ax = x1, ay = y1;
        if (!clip_start(canvas, ax, ay, x0, y0) || !inside(canvas, ax, ay))
            return;
        x1 = ax;
        y1 = ay;
    }
    if (!inside(canvas, x0, y0) && !clip_start(canvas, x0, y0, x1, y1))
        return;
    // Both ends inside now; the whole line lies in their bounding box.
    const int32_t dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int32_t dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int32_t err = dx + dy;
    uint32_t* const pixels = canvas.pixels;
    const size_t stride = size_t(canvas.stride);
    for (;;) {
        pixels[size_t(y0) * stride + size_t(x0)] = color;
        if (x0 == x1 && y0 == y1)
            break;
        const int32_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}
