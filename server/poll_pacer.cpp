/*
 * Measures each poller pass on a monotonic clock and turns the pass's length into the rest before
 * the next pass.
 */
#include "server/poll_pacer.h"

#include <chrono>

namespace
{
int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

poll_pacer::poll_pacer(int64_t (*now_ns)()) : m_now_ns(now_ns ? now_ns : steady_now_ns) {}

void poll_pacer::pass_begins()
{
    m_pass_start_ns = m_now_ns();
}

uint32_t poll_pacer::rest_ms() const
{
    return rest_after((m_now_ns() - m_pass_start_ns) / 1'000'000);
}

uint32_t poll_pacer::rest_after(int64_t pass_ms)
{
    // A clock that went backwards counts as an instant pass.
    if (pass_ms < 0)
        pass_ms = 0;
    // A 100 ms pass rests 150 ms, while a pass of 125 ms or longer rests only the 125 ms floor.
    if (pass_ms >= int64_t(period_ms - floor_ms))
        return floor_ms;
    return uint32_t(period_ms - pass_ms);
}
