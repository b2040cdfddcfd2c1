#pragma once
// The last N load samples of a process with their running sum, so an average
// costs one division. The sum is rebuilt from the samples every so often, so
// rounding left behind by the subtractions cannot pile up over a long run.
#include <cstdint>
#include <vector>

class cpu_load_ring
{
  public:
    explicit cpu_load_ring(uint32_t limit) : m_samples(limit ? limit : 1) {}

    void push(double load)
    {
        if (m_count == m_samples.size())
            m_sum -= m_samples[m_next];
        else
            ++m_count;
        m_samples[m_next] = load;
        m_sum += load;
        m_next = (m_next + 1) % m_samples.size();
        if (m_recount < UINT16_MAX)
            ++m_recount;
    }

    double average()
    {
        if (m_count == 0)
            return 0.0;
        if (m_recount > recount_threshold) {
            m_sum = 0;
            for (size_t i = 0; i < m_count; ++i)
                m_sum += m_samples[i];
            m_recount = 0;
        }
        double avg = m_sum / double(m_count);
        return avg < 0 ? 0 : avg;
    }

    size_t size() const { return m_count; }
    uint32_t limit() const { return uint32_t(m_samples.size()); }

    static constexpr uint16_t recount_threshold = 1200;

  private:
    std::vector<double> m_samples;
    size_t m_next = 0;
    size_t m_count = 0;
    double m_sum = 0;
    uint16_t m_recount = 0;
};
