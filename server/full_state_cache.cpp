#include "server/full_state_cache.h"

#include "foundation/crypto.h"
#include "protocol/net_frame.h"

#include <algorithm>
#include <vector>

namespace
{
// The payload is dropped once compressed: the cached list would otherwise
// hold its plain bytes (up to the list's 16 MiB budget) beside the
// compressed ones. Its type byte stays, so that the packet still counts as
// one to send.
void keep_compressed_only(Network_Packet& p)
{
    if (p.payload.empty())
        return;
    const uint8_t type = p.payload[0];
    byte_vector().swap(p.payload);
    p.payload.push_back(type);
}
} // namespace

full_state__cache::full_state__cache()
{
    // Events are made signalled.
    m_work.Reset();
    m_stop.Reset();
    m_builder = std::thread([this] { Builder__callback(); });
}

full_state__cache::~full_state__cache()
{
    m_stop.Set();
    if (m_builder.joinable())
        m_builder.join();
}

void full_state__cache::collect()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pending || !m_pending->done)
        return;
    // The differences added while it was made may already have outgrown it.
    if (!m_pending->failed && !m_pending->cancel && !outgrown(*m_pending, true))
        m_ready = std::move(m_pending);
    m_pending.reset();
}

bool full_state__cache::stale() const
{
    return m_ready && (m_ready->differences.size() >= stale_differences ||
                       m_ready->difference_bytes > m_ready->list.scratch.size() / 4);
}

bool full_state__cache::crowded() const
{
    return m_ready && m_ready->list.scratch.size() + 2 * m_ready->difference_bytes > most_state_bytes;
}

void full_state__cache::build(Network_Packet& list)
{
    if (m_pending)
        return;
    auto e = std::make_unique<entry>();
    e->list.payload.swap(list.payload);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending = std::move(e);
    }
    m_work.Set();
}

void full_state__cache::adopt(Network_Packet& list)
{
    if (m_pending || list.payload.empty() || list.scratch.empty())
        return;
    auto e = std::make_unique<entry>();
    e->list.payload.assign(list.payload.begin(), list.payload.begin() + 1);
    e->list.scratch.swap(list.scratch);
    m_ready = std::move(e);
}

void full_state__cache::add_to(entry& e, const Network_Packet& difference)
{
    Network_Packet& d = e.differences.emplace_back();
    d.payload.assign(difference.payload.begin(), difference.payload.begin() + 1);
    d.scratch = difference.scratch;
    e.difference_bytes += d.scratch.size();
}

bool full_state__cache::outgrown(const entry& e, bool finished)
{
    return e.differences.size() > most_differences || e.difference_bytes > most_state_bytes ||
           (finished && (e.difference_bytes > e.list.scratch.size() ||
                         e.list.scratch.size() + e.difference_bytes > most_state_bytes));
}

void full_state__cache::add_difference(const Network_Packet& difference)
{
    if (difference.payload.empty() || difference.scratch.empty()) {
        // Nothing to hand on: what clients were sent cannot be told again.
        clear();
        return;
    }
    if (m_ready) {
        add_to(*m_ready, difference);
        if (outgrown(*m_ready, true))
            m_ready.reset();
    }
    if (m_pending && !m_pending->cancel) {
        add_to(*m_pending, difference);
        if (outgrown(*m_pending, false))
            m_pending->cancel = true;
    }
}

void full_state__cache::clear()
{
    m_ready.reset();
    if (m_pending) {
        // The builder still holds it: it lets it go within a piece.
        m_pending->cancel = true;
        m_pending->differences.clear();
    }
}

void full_state__cache::Builder__callback()
{
    for (;;) {
        CWaitableObject::WaitForMultiple({&m_work, &m_stop}, 0xFFFFFFFF, false);
        if (m_stop.IsSet())
            return;
        m_work.Reset();
        entry* e = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_pending && !m_pending->done)
                e = m_pending.get();
        }
        if (!e)
            continue;
        const bool ok = crypto__gzip_into(e->list.payload, e->list.scratch, NetSock__frame_gzip_level,
                                          [&] { return !m_stop.IsSet() && !e->cancel; });
        keep_compressed_only(e->list);
        std::lock_guard<std::mutex> guard(m_lock);
        e->failed = !ok;
        e->done = true;
    }
}
