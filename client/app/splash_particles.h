#pragma once
// The splash's particles: every pixel of the splash picture flies in from a
// circle around the canvas centre and settles on its place, trailed by a
// streak 300 ms behind its head. They are drawn straight into a 32-bit pixel
// buffer, one line or one pixel each, since there are up to 110,084 of them
// on every 10 ms tick. No toolkit here.
#include <cstddef>
#include <cstdint>

struct vec2f {
    float x = 0.0f;
    float y = 0.0f;

    vec2f() = default;
    vec2f(float x_, float y_) : x(x_), y(y_) {}
    void set(float x_, float y_)
    {
        x = x_;
        y = y_;
    }
    // Squares summed in single precision, the root taken in double.
    float distance(const vec2f& other) const;
};

// 32-bit pixels 0xAARRGGBB, row after row, `stride` pixels apart.
struct splash_canvas {
    uint32_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
};

inline constexpr int64_t splash__trail_us = 300'000;
inline constexpr int32_t splash__flight_min_ms = 800;
inline constexpr int32_t splash__flight_max_ms = 4000;

struct splash_particle {
    vec2f target;
    vec2f start;
    vec2f head;
    vec2f tail;
    uint32_t color = 0xFFFFFFFFu;
    int64_t elapsed = 0;     // microseconds of flight so far
    int64_t flight_time = 0; // microseconds from start to target

    // Target (x, y); the flight time drawn uniformly from lo_ms..hi_ms.
    void init(int32_t canvas_width, int32_t canvas_height, float x, float y, int32_t lo_ms, int32_t hi_ms,
              uint32_t rgb);
    // The same with a given flight time: the start lies on a circle of twice the
    // centre's distance from the corner, at the angle flight_ms / 4000 of a turn.
    void init_flight(int32_t canvas_width, int32_t canvas_height, float x, float y, int32_t flight_ms,
                     uint32_t rgb);

    bool flying() const { return elapsed < flight_time + splash__trail_us; }
    // Moves head and tail on by dt microseconds; a resting particle stays.
    void advance(int64_t dt_us);
    // A streak from the tail to the head while flying, then the head's pixel;
    // only when the head is inside the canvas past row and column 0.
    void draw(splash_canvas& canvas) const;
};

// Advances and draws the particles in order, later ones over earlier ones.
void splash__advance_and_draw(splash_particle* particles, size_t count, int64_t dt_us, splash_canvas& canvas);

// A line with both ends included, cut to the canvas: only pixels inside it are
// written, however far outside either end lies.
void splash__draw_line(splash_canvas& canvas, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color);
