#pragma once
// The last load samples of a process, as many as the longer average covers,
// with running sums for both averages (the shorter takes the newest samples
// of the same ring), so an average costs one division. Samples are held as
// whole 1/640ths of a percentage point: the sums are then exact integers, no
// rounding piles up however long a process runs, and a sample takes two
// bytes. While every sample held is 0 (most processes idle) no ring is held
// at all, and it is given back once they all are again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

class cpu_load_ring
{
  public:
    static constexpr double units_per_point = 640.0; // 100 % is 64,000

    cpu_load_ring(uint32_t short_limit, uint32_t long_limit)
        : m_long_limit(std::max<uint32_t>(1, long_limit)),
          m_short_limit(std::clamp<uint32_t>(short_limit, 1, m_long_limit))
    {
    }

    void push(double load)
    {
        const uint16_t q = uint16_t(std::lround(std::clamp(load, 0.0, 100.0) * units_per_point));
        if (!m_samples && q == 0) {
            m_count = std::min(m_count + 1, m_long_limit);
            m_next = (m_next + 1) % m_long_limit;
            return;
        }
        if (!m_samples)
            m_samples = std::make_unique<uint16_t[]>(m_long_limit); // zeros: what was pushed so far
        if (m_count >= m_short_limit)
            m_sum_short -= m_samples[(m_next + m_long_limit - m_short_limit) % m_long_limit];
        if (m_count == m_long_limit)
            m_sum_long -= m_samples[m_next];
        else
            ++m_count;
        m_samples[m_next] = q;
        m_sum_short += q;
        m_sum_long += q;
        m_next = (m_next + 1) % m_long_limit;
        if (m_sum_long == 0)
            m_samples.reset();
    }

    double average_short() const
    {
        const uint32_t n = std::min(m_count, m_short_limit);
        return n ? double(m_sum_short) / double(n) / units_per_point : 0.0;
    }
    double average_long() const
    {
        return m_count ? double(m_sum_long) / double(m_count) / units_per_point : 0.0;
    }

    size_t size() const { return m_count; }
    // Bytes held for the samples.
    size_t held_bytes() const { return m_samples ? m_long_limit * sizeof(uint16_t) : 0; }

  private:
    uint32_t m_long_limit;
    uint32_t m_short_limit;
    std::unique_ptr<uint16_t[]> m_samples;
    uint32_t m_next = 0;
    uint32_t m_count = 0;
    uint64_t m_sum_short = 0;
    uint64_t m_sum_long = 0;
};
