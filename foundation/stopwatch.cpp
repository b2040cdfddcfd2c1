/*
 * Measures elapsed time in nanoseconds from steady_clock, or from a clock function given to the
 * constructor, and reports it as milliseconds, microseconds or seconds. The state lives in a
 * separately allocated impl, and copies duplicate its start, running flag and clock. Start and the
 * lap methods move the start point, while the Elapsed methods only read it. Every public lap goes
 * through lap_ns and turns its idle result of -1 into 0.
 */
#include "foundation/stopwatch.h"

#include <chrono>

struct CStopwatch__Impl {
    int64_t start = 0;
    bool running = false;
    int64_t (*now_ns)() = nullptr;

    int64_t now() const
    {
        if (now_ns)
            return now_ns();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

CStopwatch::CStopwatch(int64_t (*now_ns)()) : impl(std::make_unique<CStopwatch__Impl>())
{
    impl->now_ns = now_ns;
}
CStopwatch::~CStopwatch() = default;
CStopwatch::CStopwatch(const CStopwatch& other) : impl(std::make_unique<CStopwatch__Impl>(*other.impl)) {}
CStopwatch& CStopwatch::operator=(const CStopwatch& other)
{
    *impl = *other.impl;
    return *this;
}

void CStopwatch::Start()
{
    impl->start = impl->now();
    impl->running = true;
}

bool CStopwatch::IsRunning() const
{
    return impl->running;
}

uint32_t CStopwatch::Elapsed_ms() const
{
    if (!impl->running)
        return 0;
    // The division by 1,000,000 truncates toward zero, and the cast to uint32_t keeps only the low
    // 32 bits, so 4,294,967,296 ms (about 49.7 days) reads as 0.
    return static_cast<uint32_t>(static_cast<uint64_t>((impl->now() - impl->start) / 1000000));
}

float CStopwatch::Elapsed_s() const
{
    if (!impl->running)
        return 0.0f;
    return static_cast<float>(static_cast<double>(impl->now() - impl->start) / 1e9);
}

// Elapsed nanoseconds, restarting at that moment; -1 when the watch was idle
// (it is started then).
int64_t CStopwatch::lap_ns()
{
    const int64_t now = impl->now();
    if (!impl->running) {
        impl->start = now;
        impl->running = true;
        return -1;
    }
    const int64_t elapsed = now - impl->start;
    impl->start = now;
    return elapsed;
}

uint32_t CStopwatch::Lap_ms()
{
    const int64_t ns = lap_ns();
    return ns < 0 ? 0u : static_cast<uint32_t>(static_cast<uint64_t>(ns / 1000000));
}

int64_t CStopwatch::Lap_us()
{
    const int64_t ns = lap_ns();
    return ns < 0 ? 0 : ns / 1000;
}

float CStopwatch::Lap_s()
{
    const int64_t ns = lap_ns();
    return ns < 0 ? 0.0f : static_cast<float>(static_cast<double>(ns) / 1e9);
}
