#pragma once
// When the next poller pass begins: a period of 250 ms less the time the pass
// took, and never less than 125 ms of rest. Only the pass itself is measured,
// never the rest before it; otherwise every rest after the first would count
// the previous rest and fall to the floor.
#include <cstdint>

class poll_pacer
{
  public:
    static constexpr uint32_t period_ms = 250;
    static constexpr uint32_t floor_ms = 125;

    // now_ns replaces the monotonic clock (nanoseconds), for tests.
    explicit poll_pacer(int64_t (*now_ns)() = nullptr);

    void pass_begins();
    // After the pass: how long to rest before the next one.
    uint32_t rest_ms() const;
    // The rest that follows a pass of the given length.
    static uint32_t rest_after(int64_t pass_ms);

  private:
    int64_t (*m_now_ns)();
    int64_t m_pass_start_ns = 0;
};
