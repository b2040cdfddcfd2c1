// One 10 ms tick of the splash: the canvas cleared to its frame and panel, and
// every particle advanced and drawn straight into it. Measured with the real
// picture and with a picture that has no key colour at all (every one of the
// 754 x 146 pixels a particle), at several moments of the flight.
#include "client/app/splash_display.h"
#include "client/app/splash_particles.h"
#include "bench/qt_benchmark_main.h"

#include <QApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace
{

std::vector<splash_particle> particles_at(bool full, int64_t at_ms)
{
    QImage solid(754, 146, QImage::Format_ARGB32);
    solid.fill(QColor(40, 90, 160));
    CSplashDisplay__Impl splash(nullptr, full ? &solid : nullptr);
    splash.prepare();
    std::vector<splash_particle> out(splash.particles().begin(),
                                     splash.particles().begin() + std::ptrdiff_t(splash.particles_used()));
    for (auto& p : out)
        p.advance(at_ms * 1000);
    return out;
}

void BM_Splash_Tick(benchmark::State& state)
{
    const bool full = state.range(0) != 0;
    const std::vector<splash_particle> start = particles_at(full, state.range(1));
    std::vector<splash_particle> particles = start;
    QImage canvas(splash__canvas_width, splash__canvas_height, QImage::Format_RGB32);
    splash_canvas c{reinterpret_cast<uint32_t*>(canvas.bits()), canvas.width(), canvas.height(),
                    int32_t(canvas.bytesPerLine() / 4)};
    for (auto _ : state) {
        state.PauseTiming();
        particles = start;
        state.ResumeTiming();
        canvas.fill(QColor(0, 0, 0));
        for (int32_t y = 4; y < c.height - 4; ++y)
            std::fill(c.pixels + y * c.stride + 4, c.pixels + y * c.stride + c.width - 4, 0xFF969696u);
        splash__advance_and_draw(particles.data(), particles.size(), 10'000, c);
        benchmark::DoNotOptimize(c.pixels[1000]);
    }
    state.counters["particles"] = double(particles.size());
}
BENCHMARK(BM_Splash_Tick)
    ->ArgsProduct({{0, 1}, {0, 1000, 2500, 5000}})
    ->ArgNames({"full", "ms"})
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return qt_benchmark_main(argc, argv);
}
