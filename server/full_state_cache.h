#pragma once
// A newcomer's whole state, held once for the newcomers of many cycles: the
// process list, the history, the log backlog and the Pacekeeper state of one
// cycle, each compressed once, and the place in the broadcast stream where
// the messages of the cycles after it begin. A newcomer is queued the four
// (references, not copies) and joins the stream at that place, so it is sent
// what every other client was sent since, in order, and holds what they hold.
// Compressing a list of thousands of processes with long command lines takes
// a second or more: a large state is compressed on a thread of its own while
// the cycles go on (their messages join the stream behind its place), a small
// one at once. However many newcomers came, and in whatever cycles, a few
// states at most are alive at once.
#include "foundation/network_packet.h"
#include "foundation/sync.h"
#include "protocol/broadcast_stream.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct full_state__snapshot {
    // Messages 4, 9, 7 and 1, compressed.
    NetSock__shared list, history, log, pacekeeper;
    // The first message of the cycles after it.
    NetSock__stream_place tail;
    // The update cycle it was made in.
    uint64_t cycle = 0;
    size_t head_wire() const;
    // Stream bytes behind it so far.
    uint64_t tail_bytes(const NetSock__stream& stream) const { return stream.end_offset() - tail->offset; }
};

class full_state__cache
{
  public:
    full_state__cache();
    // Stops a compression in progress within a piece of it.
    ~full_state__cache();
    full_state__cache(const full_state__cache&) = delete;
    full_state__cache& operator=(const full_state__cache&) = delete;

    // The state of this cycle: the payloads of the four messages are taken,
    // `tail` is the stream's end now. Compressed before this returns when
    // at_once, else on the builder thread.
    void build(Network_Packet& list, Network_Packet& history, Network_Packet& log, Network_Packet& pacekeeper,
               NetSock__stream_place tail, uint64_t cycle, bool at_once);
    // Once a cycle, before ready(): a finished state replaces the one in use,
    // and one whose messages behind it have outgrown what a newcomer is
    // handed is given up (those that hold it keep it until they have sent it).
    void collect(const NetSock__stream& stream);
    // The state in use; null while there is none.
    const full_state__snapshot* ready() const { return m_ready.get(); }
    // What a newcomer handed the state in use now is queued, on the wire.
    size_t state_bytes(const NetSock__stream& stream) const;
    // The messages behind the state in use have grown to where a newer state
    // is worth making for a newcomer waiting now...
    bool stale(const NetSock__stream& stream, uint64_t cycle) const;
    // ...or are worth making now, before newcomers would have to wait for one.
    bool crowded(const NetSock__stream& stream, uint64_t cycle) const;
    bool building() const { return m_pending != nullptr; }
    // States alive: the one in use, those newcomers still hold, one in the
    // making. No new one is made while most_states are.
    size_t states_alive();
    bool may_build() { return !building() && states_alive() < most_states; }
    // Forgets the state in use and gives up one in the making.
    void clear();

    // A state is made anew once the messages behind it pass either (ten
    // seconds of cycles, or a quarter of what the list takes compressed)...
    static constexpr uint64_t stale_cycles = 40;
    // ...and now, whether a newcomer waits or not, past these (a newcomer
    // would be sent more in differences than in a list).
    static constexpr uint64_t most_cycles = 240;
    // What a newcomer is handed of its processes at most: the list and the
    // messages behind it, compressed, together. The list alone takes at most
    // its hard bound (48 MiB, a little more when it does not compress), so
    // this leaves at least 8 MiB behind it; a state past it is given up.
    static constexpr size_t most_state_bytes = size_t(56) << 20;
    // At most this many states alive at once (each at most most_state_bytes
    // with the messages behind it, the history and the log backlog).
    static constexpr size_t most_states = 3;

  private:
    struct entry {
        Network_Packet list, history, log;
        full_state__snapshot made;
        // Set by the builder when it lets the entry go (under m_lock).
        bool done = false, failed = false;
        // The update thread no longer wants it: the builder stops.
        std::atomic<bool> cancel{false};
    };
    void Builder__callback();
    // Compresses the entry's three large payloads into its snapshot.
    static bool compress(entry& e, const std::function<bool()>& go_on);
    bool usable(const full_state__snapshot& s, const NetSock__stream& stream) const;

    std::unique_ptr<full_state__snapshot> m_ready;
    // The state in the making; the builder's until done is set (under m_lock).
    std::unique_ptr<entry> m_pending;
    // The lists of the states made, to count those still alive.
    std::vector<std::weak_ptr<const NetSock__shared_message>> m_made;
    std::mutex m_lock;
    CWaitableObject m_work, m_stop;
    std::thread m_builder;
};
