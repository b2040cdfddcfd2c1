/*
 * Turns /proc/stat tick readings into per-processor busy percentages by keeping the previous
 * reading in cpu_load_query, turns /proc/meminfo fields into memory records, and stores each
 * sample in system_history as one ring per processor plus one ring for memory.
 * for_each_oldest_first replays the stored samples by walking the memory ring from its oldest
 * entry, so the memory ring sets how many samples there are.
 */
#include "server/system_load.h"

#include "platform/proc_system.h"

#include <algorithm>

void cpu_load_query::init()
{
    // A failed first read leaves no baseline, so the next cpu_loads_from call only records ticks
    // and forms no deltas.
    m_have_last = proc_system__read_cpu_ticks(m_last) == 0;
    if (!m_have_last)
        m_last.clear();
}

void cpu_load_query::cpu_loads(std::vector<double>& loads)
{
    std::vector<proc_cpu_ticks> now;
    if (proc_system__read_cpu_ticks(now) != 0) {
        // On a failed read the loads keep their previous values; the resize only pads or cuts them
        // to the known processor count.
        loads.resize(m_last.size(), 0.0);
        return;
    }
    cpu_loads_from(now, loads);
}

void cpu_load_query::cpu_loads_from(const std::vector<proc_cpu_ticks>& now, std::vector<double>& loads)
{
    // A processor that comes online later grows the count; one that goes
    // offline keeps its slot, so indices keep naming the same processors.
    size_t count = std::max(now.size(), m_last.size());
    loads.resize(count, 0.0);
    if (m_have_last)
        for (size_t i = 0; i < now.size() && i < m_last.size(); ++i)
            if (now[i].present && m_last[i].present)
                loads[i] = proc_cpu_ticks__busy_percent(m_last[i], now[i]);
    // m_last only grows, and only present entries are overwritten, so an offline processor's old
    // ticks stay as its baseline for when it returns.
    if (m_last.size() < now.size())
        m_last.resize(now.size());
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i].present)
            m_last[i] = now[i];
    m_have_last = true;
}

memory_history__record memory_history__from_meminfo(const proc_meminfo_fields& m)
{
    memory_history__record r;
    r.total = m.mem_total;
    // The clamp keeps used from wrapping: total 8 GiB with available 9 GiB gives used 0.
    r.available = std::min(m.mem_available, m.mem_total);
    r.used = r.total - r.available;
    return r;
}

memory_history__record system_load__memory_sample()
{
    proc_meminfo_fields m;
    if (proc_system__read_meminfo(m) != 0)
        return {};
    return memory_history__from_meminfo(m);
}

void history__push_cpu_sample(history_ring<double>& ring, double load)
{
    ring.push(load);
}

void history__push_memory_sample(history_ring<memory_history__record>& ring,
                                 const memory_history__record& rec)
{
    ring.push(rec);
}

void system_history::push(const sys_info__sample& sample)
{
    // Loads past index 255 are dropped; a ring created later holds fewer entries than the memory
    // ring.
    size_t n = std::min(sample.loads.size(), history__max_processors);
    while (m_cpus.size() < n)
        m_cpus.emplace_back(history__capacity);
    for (size_t i = 0; i < n; ++i)
        history__push_cpu_sample(m_cpus[i], sample.loads[i]);
    history__push_memory_sample(m_memory, sample.memory);
}

void system_history::for_each_oldest_first(
    const std::function<void(const std::vector<double>&, const memory_history__record&)>& visit) const
{
    std::vector<double> loads(m_cpus.size());
    size_t n = m_memory.size();
    for (size_t k = 0; k < n; ++k) {
        // j counts back from the newest, so k = 0 gives j = n - 1, the oldest memory entry; a
        // processor ring shorter than j + 1 reports 0 for that sample.
        size_t j = n - 1 - k;
        for (size_t r = 0; r < m_cpus.size(); ++r)
            loads[r] = j < m_cpus[r].size() ? m_cpus[r].newest(j) : 0.0;
        visit(loads, m_memory.newest(j));
    }
}
