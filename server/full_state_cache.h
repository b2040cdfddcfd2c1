#pragma once
// A newcomer's process list when the list is large: compressed once and used
// for the newcomers of many cycles. Compressing the list of thousands of
// processes with long command lines takes a second or more; done on the
// update thread in every cycle that had a newcomer, it held every client's
// cycle that long, and a flood of sessions that come and go kept it so. Here
// the list of one cycle is compressed on a thread of its own, and the
// compressed differences of every later cycle (what every other client was
// sent) are kept beside it: a newcomer sent the list and then those
// differences, in order, holds what the others hold.
#include "foundation/network_packet.h"
#include "foundation/sync.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class full_state__cache
{
  public:
    full_state__cache();
    // Stops a compression in progress within a piece of it.
    ~full_state__cache();
    full_state__cache(const full_state__cache&) = delete;
    full_state__cache& operator=(const full_state__cache&) = delete;

    // The newest finished list replaces the one in use (call once a cycle,
    // before looking at list()).
    void collect();
    // The list in use, compressed (its payload keeps only the type byte);
    // null while there is none.
    Network_Packet* list() { return m_ready ? &m_ready->list : nullptr; }
    // The differences of the cycles since that list, oldest first.
    std::deque<Network_Packet>& differences() { return m_ready->differences; }
    size_t difference_bytes() const { return m_ready->difference_bytes; }
    // Whether a list is in use or in the making: the differences of every
    // cycle must then be added.
    bool active() const { return m_ready || (m_pending && !m_pending->cancel); }
    // The differences since the list in use have grown to where a newer list
    // is worth making for a newcomer waiting now.
    bool stale() const;
    // The differences have taken half the room that most_state_bytes leaves
    // beside the list: a newer one is made now, before newcomers would have
    // to wait for it.
    bool crowded() const;
    bool building() const { return m_pending != nullptr; }

    // Starts compressing the list of this cycle (its payload is taken); the
    // differences of the cycles after this one are to be added.
    void build(Network_Packet& list);
    // Takes a list the update cycle compressed itself (its compressed bytes
    // are taken) as the one in use, unless one is in the making; the
    // differences of the cycles after this one are to be added.
    void adopt(Network_Packet& list);
    // Adds this cycle's compressed differences message to every list in use
    // or in the making. A list whose differences have outgrown it is dropped.
    void add_difference(const Network_Packet& difference);
    // Forgets everything: a cycle's changes went into no message.
    void clear();

    // A list is made anew once the differences after it pass either (ten
    // seconds of cycles, or a quarter of what the list takes compressed)...
    static constexpr size_t stale_differences = 40;
    // ...and is no longer used past these: a newcomer would be sent more in
    // differences than in a list, or wait for a new one.
    static constexpr size_t most_differences = 240;
    // What a newcomer is handed of its processes at most: the list and the
    // differences after it, compressed, together. The list alone takes at
    // most its budget (32 MiB, a little more when it does not compress), so
    // this leaves at least 8 MiB for differences; with the history (at most
    // about 8.3 MB) and the log backlog the whole state stays well within
    // what any client may be queued (64 MiB), and a session not yet proven is
    // never held to its own bound for it. A list whose differences would pass
    // it is given up: a newcomer then waits for a newer one or is sent the
    // list of its own cycle.
    static constexpr size_t most_state_bytes = size_t(40) << 20;

  private:
    struct entry {
        Network_Packet list;
        std::deque<Network_Packet> differences;
        size_t difference_bytes = 0;
        // Set by the builder when it lets the entry go (under m_lock).
        bool done = false, failed = false;
        // The update thread no longer wants it: the builder stops.
        std::atomic<bool> cancel{false};
    };
    void Builder__callback();
    static void add_to(entry& e, const Network_Packet& difference);
    // Whether the differences after a finished list (or one in the making,
    // whose size is not known yet) have grown past use.
    static bool outgrown(const entry& e, bool finished);

    std::unique_ptr<entry> m_ready;
    // The list in the making; its differences are the update thread's, the
    // rest the builder's until done is set (under m_lock).
    std::unique_ptr<entry> m_pending;
    std::mutex m_lock;
    CWaitableObject m_work, m_stop;
    std::thread m_builder;
};
