#pragma once
// The machine's load, one sample per update cycle: each logical processor's
// busy percentage since the previous sample and the physical memory in use,
// and the history of the recent samples that a newly connected client gets.
#include "platform/proc_parse.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct memory_history__record {
    uint64_t total = 0; // bytes of physical memory
    uint64_t used = 0;  // total less what is available
    uint64_t available = 0;
    bool operator==(const memory_history__record&) const = default;
};

struct sys_info__sample {
    std::vector<double> loads; // percent, one per logical processor in processor order
    memory_history__record memory;
};

// Busy percentages per processor from the deltas of /proc/stat. An entry keeps
// its last value while no delta can be formed (the first sample, an offline
// processor, a failed read).
class cpu_load_query
{
  public:
    // Takes the first reading; the processor count is known from then on.
    void init();
    int processor_count() const { return int(m_last.size()); }
    // Resizes loads to the processor count (new entries 0) and fills them.
    void cpu_loads(std::vector<double>& loads);
    // The same from a given reading, for callers that read /proc/stat themselves.
    void cpu_loads_from(const std::vector<proc_cpu_ticks>& now, std::vector<double>& loads);

  private:
    std::vector<proc_cpu_ticks> m_last;
    bool m_have_last = false;
};

// Total, used and available physical memory; all 0 when /proc/meminfo cannot be read.
memory_history__record system_load__memory_sample();
memory_history__record memory_history__from_meminfo(const proc_meminfo_fields& m);

// A fixed-capacity ring holding at most capacity - 1 entries; the push that
// would go beyond drops the oldest. Indexed newest first, as the history is
// described, though nothing moves on a push.
template <typename T> class history_ring
{
  public:
    explicit history_ring(size_t capacity = 4000) : m_slots(capacity > 1 ? capacity - 1 : 1) {}

    void push(const T& value)
    {
        m_head = (m_head + 1) % m_slots.size();
        m_slots[m_head] = value;
        if (m_count < m_slots.size())
            ++m_count;
    }
    size_t size() const { return m_count; }
    size_t limit() const { return m_slots.size(); }
    // Entry j, 0 being the newest; j must be below size().
    const T& newest(size_t j) const { return m_slots[(m_head + m_slots.size() - j) % m_slots.size()]; }

  private:
    std::vector<T> m_slots;
    size_t m_head = 0;
    size_t m_count = 0;
};

constexpr size_t history__capacity = 4000;
constexpr size_t history__max_processors = 256;

void history__push_cpu_sample(history_ring<double>& ring, double load);
void history__push_memory_sample(history_ring<memory_history__record>& ring,
                                 const memory_history__record& rec);

// The rings of the whole machine: one per processor index below 256 (created
// when an index first reports) and one of memory records.
class system_history
{
  public:
    void push(const sys_info__sample& sample);
    size_t size() const { return m_memory.size(); }
    size_t processor_rings() const { return m_cpus.size(); }
    // Every sample, oldest first: one load per processor ring (0 where a ring
    // holds no entry that old) and the memory record. The loads vector is
    // reused between calls.
    void for_each_oldest_first(
        const std::function<void(const std::vector<double>&, const memory_history__record&)>& visit) const;

  private:
    std::vector<history_ring<double>> m_cpus;
    history_ring<memory_history__record> m_memory{history__capacity};
};
