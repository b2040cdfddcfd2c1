/*
 * Holds the compressed full state for newcomers and builds new states on a builder thread or on
 * the calling thread. build stores one entry in m_pending; the builder compresses it outside
 * m_lock and sets done under m_lock. collect, called on the update thread, promotes a finished
 * entry to m_ready or drops it. stale and crowded tell the caller when to build anew, and
 * states_alive counts the lists still held through weak pointers.
 */
#include "server/full_state_cache.h"

#include "foundation/crypto.h"
#include "protocol/net_frame.h"

#include <algorithm>

size_t full_state__snapshot::head_wire() const
{
    // Sums the wire sizes of the four shared messages, skipping any that is null.
    size_t n = 0;
    for (const NetSock__shared* m : {&list, &history, &log, &pacekeeper})
        if (*m)
            n += (*m)->wire_size();
    return n;
}

full_state__cache::full_state__cache()
{
    // Events are made signalled.
    m_work.Reset();
    m_stop.Reset();
    m_builder = std::thread([this] { Builder__callback(); });
}

full_state__cache::~full_state__cache()
{
    // The builder's go_on callback checks m_stop, so a compression in progress ends within a piece
    // before the join.
    m_stop.Set();
    if (m_builder.joinable())
        m_builder.join();
}

bool full_state__cache::compress(entry& e, const std::function<bool()>& go_on)
{
    // The Pacekeeper message is not in this loop because build compresses it on the caller's
    // thread.
    for (auto [packet, shared] : {std::pair{&e.list, &e.made.list}, std::pair{&e.history, &e.made.history},
                                  std::pair{&e.log, &e.made.log}}) {
        // An empty payload counts as a failure, and so does a gzip stopped by go_on. Either leaves
        // the entry failed.
        if (packet->payload.empty() ||
            !crypto__gzip_into(packet->payload, packet->scratch, NetSock__frame_gzip_level, go_on))
            return false;
        *shared = NetSock__share(*packet);
        // Only the compressed bytes are kept.
        Network_Packet().payload.swap(packet->payload);
    }
    return true;
}

void full_state__cache::build(Network_Packet& list, Network_Packet& history, Network_Packet& log,
                              Network_Packet& pacekeeper, NetSock__stream_place tail, uint64_t cycle, bool at_once)
{
    // Only one state is in the making at a time, and a missing tail place makes no state.
    if (m_pending || !tail)
        return;
    auto e = std::make_unique<entry>();
    e->list.payload.swap(list.payload);
    e->history.payload.swap(history.payload);
    e->log.payload.swap(log.payload);
    NetSock__compress(pacekeeper);
    e->made.pacekeeper = NetSock__share(pacekeeper);
    e->made.tail = std::move(tail);
    e->made.cycle = cycle;
    // done is set before the entry is stored, and m_work is not signalled, so the builder never
    // takes an entry built at once.
    if (at_once) {
        e->failed = !compress(*e, {});
        e->done = true;
        m_pending = std::move(e);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending = std::move(e);
    }
    m_work.Set();
}

bool full_state__cache::usable(const full_state__snapshot& s, const NetSock__stream& stream) const
{
    // A state stays usable while the list's wire size plus the stream bytes behind it fit in
    // most_state_bytes, which is 56 MiB.
    return s.list->wire_size() + s.tail_bytes(stream) <= most_state_bytes;
}

void full_state__cache::collect(const NetSock__stream& stream)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_pending && m_pending->done) {
            // The messages behind it while it was made may already have outgrown it.
            if (!m_pending->failed && !m_pending->cancel && usable(m_pending->made, stream)) {
                m_ready = std::make_unique<full_state__snapshot>(std::move(m_pending->made));
                // The weak pointer to the list lets states_alive count this state for as long as
                // any holder keeps the list.
                m_made.emplace_back(m_ready->list);
            }
            m_pending.reset();
        } else if (m_pending && m_pending->made.tail_bytes(stream) > most_state_bytes) {
            // An unfinished state whose tail already passed the bound is cancelled, and the
            // builder then stops. A later collect discards it once it is done.
            m_pending->cancel = true;
        }
    }
    if (m_ready && !usable(*m_ready, stream))
        m_ready.reset();
}

size_t full_state__cache::state_bytes(const NetSock__stream& stream) const
{
    return m_ready ? m_ready->head_wire() + size_t(m_ready->tail_bytes(stream)) : 0;
}

bool full_state__cache::stale(const NetSock__stream& stream, uint64_t cycle) const
{
    // Unsigned cycle difference. For example, a list of 8 MiB compressed makes the state stale
    // once more than 2 MiB lie behind it, or after 40 cycles.
    return m_ready && (cycle - m_ready->cycle >= stale_cycles ||
                       m_ready->tail_bytes(stream) > m_ready->list->wire_size() / 4);
}

bool full_state__cache::crowded(const NetSock__stream& stream, uint64_t cycle) const
{
    if (!m_ready)
        return false;
    const uint64_t behind = m_ready->tail_bytes(stream);
    // For example, with a list of 40 MiB and 9 MiB behind it, 40 + 2 × 9 = 58 MiB exceeds 56 MiB,
    // so the state is crowded even though 40 + 9 is still usable.
    return cycle - m_ready->cycle >= most_cycles || behind > m_ready->list->wire_size() ||
           m_ready->list->wire_size() + 2 * behind > most_state_bytes;
}

size_t full_state__cache::states_alive()
{
    // The count includes the list of m_ready, which holds its own reference, plus one for an entry
    // in the making.
    std::erase_if(m_made, [](const auto& w) { return w.expired(); });
    return m_made.size() + (m_pending ? 1 : 0);
}

void full_state__cache::clear()
{
    // m_ready is touched only by the update thread, so it is reset outside m_lock.
    m_ready.reset();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pending) {
        // The builder may still hold it: it lets it go within a piece.
        m_pending->cancel = true;
        if (m_pending->done)
            m_pending.reset();
    }
}

void full_state__cache::Builder__callback()
{
    for (;;) {
        CWaitableObject::WaitForMultiple({&m_work, &m_stop}, 0xFFFFFFFF, false);
        if (m_stop.IsSet())
            return;
        // m_work is reset before the entry is looked up, so a build stored after this point
        // signals the event again and is not missed.
        m_work.Reset();
        entry* e = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_pending && !m_pending->done)
                e = m_pending.get();
        }
        if (!e)
            continue;
        // The compression runs without m_lock, so the update thread can keep collecting and
        // cancelling meanwhile.
        const bool ok = compress(*e, [&] { return !m_stop.IsSet() && !e->cancel; });
        std::lock_guard<std::mutex> guard(m_lock);
        e->failed = !ok;
        e->done = true;
    }
}
