#pragma once
// Elapsed time on the monotonic clock. Not running until Start or the first
// lap; once running it never stops, a lap only moves its start. No lock of its
// own: a caller that shares one between threads guards it.
#include <cstdint>
#include <memory>

struct CStopwatch__Impl;

class CStopwatch
{
  public:
    // now_ns replaces the monotonic clock (nanoseconds), for tests.
    explicit CStopwatch(int64_t (*now_ns)() = nullptr);
    ~CStopwatch();
    CStopwatch(const CStopwatch& other);
    CStopwatch& operator=(const CStopwatch& other);

    void Start();
    bool IsRunning() const;
    // 0 while not running; milliseconds wrap after 2^32.
    uint32_t Elapsed_ms() const;
    float Elapsed_s() const;
    // Time since the start, then restart; a watch that was not running starts
    // and returns 0.
    uint32_t Lap_ms();
    int64_t Lap_us();
    float Lap_s();

  private:
    int64_t lap_ns();
    std::unique_ptr<CStopwatch__Impl> impl;
};
