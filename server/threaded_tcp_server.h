#pragma once
// The listening side: a listener thread that binds the port and turns each
// accepted connection into a threaded socket with the owner's callbacks, the
// set of live connections, the list of ended ones and a reaper thread that
// deletes them. The owner's firewall decides on a peer before anything else;
// slots per address and in all, with a handshake deadline, bound what peers
// who never authenticate can hold.
#include "platform/heap.h"
#include "platform/net_socket.h"
#include "protocol/threaded_socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

// Held by a listener thread while it binds, so listeners starting together
// take their turns.
CriticalSection_Wrapper& NetSock__listener_lock();

// Ports 1..65535. Port 0 would bind an ephemeral port nobody can reach.
bool NetSock__port_valid(uint64_t port);
// Digits only (blanks around them allowed); false for anything else or an invalid port.
bool NetSock__port_from_text(const std::wstring& text, uint32_t& port);

// Peers that have not authenticated hold two threads and small buffers each on
// nothing but a TCP connect, so they have caps of their own; past one, a new
// peer displaces one of them instead of being refused, so that squatters
// cannot keep a good client out. A captured first frame replayed passes the
// handshake, and until a frame arrives under the session key nothing tells it
// from a client that keeps to the protocol's timing (silent for 5 s after the
// key switch): both stay on these caps, and the caps leave each address room
// for more such sessions than one flood holds, so that the good one among them
// is never the one to go. Authenticated clients never count against these
// caps; theirs leave room for a team behind one address. A slot is held until
// its connection's threads have ended, so the caps bound the threads:
// connection_threads().
struct NetSock__connection_cap {
    uint32_t unauthenticated_per_address = 128;
    uint32_t unauthenticated_total = 768;
    uint32_t authenticated_per_address = 64;
    uint32_t authenticated_total = 256;
    // An unauthenticated connection that has not sent a valid first frame
    // this long after it was accepted is closed; trickled bytes do not extend it.
    uint32_t handshake_deadline_ms = 5000;
    // A newly admitted peer is not displaced for this long: enough for a
    // client's first frame to be read and answered, and for the client to
    // answer in turn, on a loaded machine.
    uint32_t grace_ms = 250;
    // How long after its key switch a session not yet proven may still be a
    // client keeping to the protocol: such a client sends a keep-alive once it
    // has been silent 5 s, and looks at least every 2 s. Past this the
    // session is a replay (or a client that breaks the protocol's timing): it
    // gives way to a newcomer of its own address as a peer without a valid
    // first frame does.
    uint32_t proof_window_ms = 10000;
    // Of an address's sessions within their proof window, all but this many
    // (the oldest) never give way to its own newcomers; the newest this many
    // do, once past their grace, when the address is full. A flood of replays
    // larger than the cap thus churns through these few slots, and a client
    // that proves itself at once (ours) still gets in through them.
    uint32_t unproven_churn_per_address = 8;
    // A peer that finds no slot it may take over waits, unserved (a
    // descriptor and no thread), and is admitted in its turn as slots free.
    // Past these the oldest waiting one of the address (else of all) gives way.
    uint32_t waiting_per_address = 64;
    uint32_t waiting_total = 256;

    // The most threads all connections hold together: two each.
    uint32_t connection_threads() const { return 2 * (unauthenticated_total + authenticated_total); }
};

// Whether a line about a refused or dropped peer goes out now: one per
// address and kind of line per minute, with the number held back since the
// last one. The memory of addresses is bounded: past it, the addresses not
// remembered share one allowance per kind.
class NetSock__refusal_log_limiter
{
  public:
    static constexpr int64_t interval_ms = 60000;
    static constexpr size_t memory = 1024;

    // now_ms replaces the monotonic clock, for tests.
    explicit NetSock__refusal_log_limiter(int64_t (*now_ms)() = nullptr) : now_ms(now_ms) {}
    bool should_log(const std::wstring& address, const std::wstring& kind, uint32_t& suppressed);
    // The line itself when it may go out now (with the count held back since
    // the last one appended), else empty.
    CStdStr<wchar_t> gate(const std::wstring& address, const std::wstring& kind,
                          const CStdStr<wchar_t>& line);
    size_t remembered();

  private:
    struct entry {
        int64_t logged_at = 0;
        uint32_t suppressed = 0;
    };
    int64_t (*now_ms)();
    CriticalSection_Wrapper lock;
    std::map<std::wstring, entry> entries;
};

// The listener's accounting of connection slots: every connection from its
// admission until its threads have ended, how far it has come, and when it
// came. Keys are the connections' addresses; the caller holds the lock across
// a reservation and the insertion that follows it.
class NetSock__admission
{
  public:
    struct slot {
        std::wstring address;
        uint16_t port = 0;
        int64_t accepted_ms = 0; // the handshake deadline counts from here
        int64_t admitted_ms = 0; // the grace from here
        bool authenticated = false;
        // A whole valid first frame came and the session key is in force:
        // only that costs a peer something (a byte or a partial header costs
        // nothing). The proof window counts from progressed_ms.
        bool progressed = false;
        int64_t progressed_ms = 0;
        // Closed by the listener (displaced or timed out) and still ending:
        // it counts until its threads have ended, and is chosen no more.
        bool leaving = false;
        uint64_t id = 0; // set by insert; never reused
    };

    enum class reserve_result {
        admit,     // there is room
        displaced, // the slot named is leaving for it: admit once it has gone
        wait,      // nothing it may take over yet; retry_at_ms says when to look again
    };
    // Room for one more unauthenticated peer from the address. Without room,
    // one slot gives way (it is marked leaving; the caller closes it): of the
    // newcomer's own address when that address is full; otherwise of the
    // address that holds the most, as long as it holds at least two more than
    // the newcomer's (or the newcomer's holds none), else of its own. First a
    // peer without a valid first frame, then a session past its proof window,
    // then one within it (of its own address only the newest few); of those
    // the address that holds the most first, then the oldest. None gives way
    // in its grace.
    reserve_result reserve(const std::wstring& address, const NetSock__connection_cap& cap, int64_t now_ms,
                           const void*& displaced, slot& displaced_slot, int64_t& retry_at_ms);
    // Returns the slot's id.
    uint64_t insert(const void* connection, slot s);
    // The connection sent a valid first frame; it stays on the unauthenticated caps.
    void mark_progress(const void* connection, int64_t now_ms);
    // False when the connection holds no slot.
    bool release(const void* connection);
    // Whether the slot with this id still counts (it has not been released).
    bool holds(uint64_t id) const;
    // Moves the connection to the authenticated caps. full: those caps are
    // full (the slot stays as it was); no_slot: it has none, or it is leaving.
    enum class mark_result { done, full, no_slot };
    mark_result mark_authenticated(const void* connection, const NetSock__connection_cap& cap);
    // Marks leaving and returns the unauthenticated slots without a valid
    // first frame accepted at or before deadline_ms.
    std::vector<std::pair<const void*, slot>> take_expired(int64_t deadline_ms);

    uint32_t count();
    uint32_t count_unauthenticated();
    uint32_t count_unauthenticated(const std::wstring& address);

    CriticalSection_Wrapper lock;

  private:
    struct per_address {
        uint32_t unauthenticated = 0;
        uint32_t authenticated = 0;
    };
    uint32_t unauthenticated_of(const std::wstring& address) const;

    std::map<const void*, slot> slots;
    std::map<uint64_t, const void*> ids;
    std::map<std::wstring, per_address> addresses;
    uint32_t unauthenticated = 0;
    uint32_t authenticated = 0;
    uint64_t next_id = 1;
};

int64_t NetSock__steady_ms();

template <typename T> class TCP_ThreadedServer
{
  public:
    using connection = TCP_ThreadedSocket<T>;
    using callback = typename connection::callback;

    // Passed to every new connection; the owner assigns them before start.
    callback OnReceive = nothing, OnPeriodic = nothing, OnConnect = nothing, OnDisconnect = nothing;
    // Decides on a peer before it costs anything (no slot, no thread): false
    // closes the accepted socket at once. The owner's firewall.
    std::function<bool(const std::wstring& address, uint16_t port)> OnAdmit;
    // Receives the lines about peers the listener displaces, times out or
    // refuses, already rate-limited.
    std::function<void(const CStdStr<wchar_t>&)> OnRefused;
    // Called by the reaper before it deletes ended connections: the owner
    // waits there until nothing of its own still uses them (a broadcast pass
    // that took them before they ended), so that ending never waits for it.
    std::function<void()> reap_fence;
    NetSock__connection_cap cap;
    NetSock__ring_limits ring_limits = NetSock__ring_limits__server;
    // How long start keeps trying to bind a port that is taken (every 250 ms).
    uint32_t bind_retry_ms = 0;

    explicit TCP_ThreadedServer(bool owns_connections = true, int64_t (*now_ms)() = nullptr)
        : owns(owns_connections), clock(now_ms), refusals(now_ms)
    {
        listener_stop.Reset();
        reaper_stop.Reset();
        bind_done.Reset();
        if (owns)
            reaper_thread.start([this] { reaper__callback(); });
    }
    ~TCP_ThreadedServer()
    {
        stop();
        reaper_stop.Set();
        if (reaper_thread.joinable())
            reaper_thread.join();
    }
    TCP_ThreadedServer(const TCP_ThreadedServer&) = delete;
    TCP_ThreadedServer& operator=(const TCP_ThreadedServer&) = delete;

    // Stops what runs, then listens on the port. True once the port is bound
    // (only then may the owner report it listening); otherwise error_text says why.
    bool start(uint32_t port)
    {
        stop();
        {
            CriticalSection_EntryWrapper guard(error_lock);
            error.clear();
        }
        bind_done.Reset();
        if (listener_thread.start([this, port] { listen__callback(port); }) != 0) {
            set_error(L"failed to bind listening socket");
            return false;
        }
        bind_done.Wait(0xFFFFFFFF);
        return listening.load();
    }

    // Ends the listener and every live connection; returns once none is live,
    // that is once every disconnect path (OnDisconnect included) has finished.
    void stop()
    {
        if (listener_thread.joinable()) {
            listener_stop.Set();
            {
                // The listener may wait on its socket without a time limit.
                CriticalSection_EntryWrapper guard(listen_fd_lock);
                net_socket__stop_listening(listen_fd);
            }
            listener_thread.join();
            listener_stop.Reset();
        }
        {
            CriticalSection_EntryWrapper guard(live.lock);
            for (auto& [c, unused] : live.set)
                c->close();
        }
        for (;;) {
            size_t n;
            {
                CriticalSection_EntryWrapper guard(live.lock);
                n = live.set.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (n == 0)
                break;
        }
    }

    // The owner calls this when a connection has authenticated: from then on
    // it counts against the authenticated caps and has no handshake deadline.
    // False when those caps are full (the line is logged) or the connection
    // has lost its slot meanwhile; the owner then closes it.
    bool mark_authenticated(connection& c)
    {
        NetSock__admission::mark_result result;
        {
            CriticalSection_EntryWrapper guard(admission.lock);
            result = admission.mark_authenticated(&c, cap);
        }
        if (result == NetSock__admission::mark_result::done)
            room_freed = true;
        if (result == NetSock__admission::mark_result::full)
            refused_line(c.peer_address, c.peer_port, L"Connection refused: too many connections");
        return result == NetSock__admission::mark_result::done;
    }

    // The owner calls this when a connection's first frame was whole and
    // valid: it still counts against the unauthenticated caps, but gives way
    // after the peers that have sent nothing of worth.
    void mark_progress(connection& c)
    {
        CriticalSection_EntryWrapper guard(admission.lock);
        admission.mark_progress(&c, now());
    }

    CStdStr<wchar_t> error_text()
    {
        CriticalSection_EntryWrapper guard(error_lock);
        return error;
    }
    bool is_listening() const { return listening.load(); }
    // Connections holding a slot (admitted and not yet closed).
    uint32_t connection_count() { return admission.count(); }
    uint32_t unauthenticated_count(const std::wstring& address)
    {
        return admission.count_unauthenticated(address);
    }
    size_t live_count()
    {
        CriticalSection_EntryWrapper guard(live.lock);
        return live.set.size();
    }
    // Shared with the owner, so every line about a refused peer counts against
    // the same allowance.
    NetSock__refusal_log_limiter& refusal_log() { return refusals; }

    static CStdStr<wchar_t> peer_name(connection& c)
    {
        CStdStr<wchar_t> out = c.peer_address;
        out += L":";
        out += std::to_wstring(c.peer_port);
        return out;
    }

    void listen__callback(uint32_t port)
    {
        int fd = -1;
        if (!bind_with_retry(port, fd)) {
            bind_done.Set();
            return;
        }
        {
            CriticalSection_EntryWrapper guard(listen_fd_lock);
            listen_fd = fd;
        }
        listening = true;
        bind_done.Set();
        // Waited with poll: the poller keeps descriptors for every process, so
        // the listener's number can be past what a select set holds. While
        // peers wait, slots leaving their grace are looked for often; while
        // handshakes run, their deadlines are; otherwise only a connection
        // or the stop wakes the thread.
        while (!listener_stop.IsSet()) {
            const uint32_t wait_ms = !waiting.empty()                      ? 10
                                     : admission.count_unauthenticated() ? 100
                                                                         : 0xFFFFFFFFu;
            const bool readable = net_socket__wait_readable(fd, wait_ms) == 1;
            // Slots freed meanwhile go to those who waited for them first.
            serve_waiting();
            if (readable && !listener_stop.IsSet()) {
                const int accepted = net_socket__accept(fd);
                if (accepted >= 0)
                    arrive(accepted);
            }
            serve_waiting();
            expire_handshakes();
        }
        waiting.clear();
        {
            CriticalSection_EntryWrapper guard(listen_fd_lock);
            listen_fd = -1;
            net_socket__close(fd);
        }
        listening = false;
    }

    void reaper__callback()
    {
        for (;;) {
            std::vector<connection*> local;
            {
                CriticalSection_EntryWrapper guard(ended.lock);
                local.swap(ended.list);
            }
            if (!local.empty() && reap_fence)
                reap_fence();
            for (connection* c : local) {
                if (owns && c)
                    delete c;
                --unreaped;
            }
            // What ended connections held (rings, answers, thread caches)
            // goes back to the system; the allocator would keep it otherwise.
            // At most once a second, for a flood of short connections, and
            // always after the last of them.
            trim_due = trim_due || !local.empty();
            const int64_t t = NetSock__steady_ms();
            if (trim_due && t - last_trim_ms >= 1000) {
                trim_due = false;
                last_trim_ms = t;
                heap__return_free_memory();
            }
            if (reaper_stop.IsSet() && unreaped.load() == 0)
                break;
            // Asleep until a connection ends, the trim falls due or the stop;
            // while stopping, the last connections are waited for in steps.
            uint32_t wait_ms = trim_due ? uint32_t(std::max<int64_t>(1, last_trim_ms + 1000 - t)) : 0xFFFFFFFFu;
            if (reaper_stop.IsSet())
                wait_ms = std::min<uint32_t>(wait_ms, 50);
            CWaitableObject::WaitForMultiple({&reaper_stop, &ended.arrived}, wait_ms, false);
            CriticalSection_EntryWrapper guard(ended.lock);
            ended.arrived.Reset();
        }
    }

  private:
    static void nothing(connection&) {}

    int64_t now() { return clock ? clock() : NetSock__steady_ms(); }

    void set_error(const wchar_t* text)
    {
        CriticalSection_EntryWrapper guard(error_lock);
        error = text;
    }

    bool bind_with_retry(uint32_t port, int& fd)
    {
        if (!NetSock__port_valid(port)) {
            set_error(L"invalid port number");
            return false;
        }
        const int64_t give_up = NetSock__steady_ms() + bind_retry_ms;
        for (;;) {
            {
                CriticalSection_EntryWrapper guard(NetSock__listener_lock());
                if (net_socket__listen(static_cast<uint16_t>(port), fd) == 0)
                    return true;
            }
            if (NetSock__steady_ms() >= give_up || listener_stop.Wait(250) == 0 || listener_stop.IsSet()) {
                set_error(L"failed to bind listening socket");
                return false;
            }
        }
    }

    void refused_line(const std::wstring& address, uint16_t port, const wchar_t* what)
    {
        if (!OnRefused)
            return;
        CStdStr<wchar_t> text = L"[";
        text += address;
        text += L":";
        text += std::to_wstring(port);
        text += L"] => ";
        text += what;
        const CStdStr<wchar_t> line = refusals.gate(address, what, text);
        if (!line.empty())
            OnRefused(line);
    }

    struct waiting_peer {
        std::unique_ptr<sf::TcpSocket> socket;
        std::wstring address;
        uint16_t port = 0;
        int64_t accepted_ms = 0;
        // The slot that is leaving for this peer, while it still counts.
        uint64_t awaits = 0;
    };

    void arrive(int fd)
    {
        auto socket = std::make_unique<sf::TcpSocket>();
        NetSock__adopt_descriptor(*socket, fd);
        waiting_peer peer{std::move(socket), L"", 0, now()};
        peer.address = ss_utf8_to_wide(peer.socket->getRemoteAddress().toString());
        peer.port = peer.socket->getRemotePort();
        // The firewall first: a refused peer holds nothing, not even a slot.
        if (OnAdmit && !OnAdmit(peer.address, peer.port))
            return; // the socket closes as it goes
        // Behind the peers of its address that already wait, in its turn,
        // and behind any for which a slot is leaving.
        const bool queued = std::any_of(waiting.begin(), waiting.end(), [&](const waiting_peer& w) {
            return w.address == peer.address || w.awaits != 0;
        });
        if (queued) {
            enqueue(std::move(peer));
            room_freed = true; // it may fit at once, in its turn
        } else if (!try_admit(peer)) {
            enqueue(std::move(peer));
        }
    }

    // Past a bound the oldest waiting peer gives way: of the newcomer's own
    // address when that address has its fill waiting, else of the address
    // with the most waiting.
    void enqueue(waiting_peer peer)
    {
        std::map<std::wstring, size_t> per_address;
        for (const waiting_peer& w : waiting)
            ++per_address[w.address];
        std::wstring from;
        if (per_address[peer.address] >= cap.waiting_per_address) {
            from = peer.address;
        } else if (waiting.size() >= cap.waiting_total) {
            size_t most = 0;
            for (const auto& [address, n] : per_address)
                if (n > most) {
                    most = n;
                    from = address;
                }
        }
        auto gone = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (it->address == from && (gone == waiting.end() || it->accepted_ms < gone->accepted_ms))
                gone = it;
        if (gone != waiting.end()) {
            const std::wstring address = gone->address;
            const uint16_t port = gone->port;
            waiting.erase(gone);
            refused_line(address, port, L"Unauthenticated connection displaced by a newer one");
        }
        waiting.push_back(std::move(peer));
    }

    // Admits the waiting peers that have room now, in their order (those for
    // which a slot has left first); each address's peers keep theirs.
    void serve_waiting()
    {
        if (waiting.empty())
            return;
        const int64_t t = now();
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->accepted_ms + int64_t(cap.handshake_deadline_ms) <= t) {
                const std::wstring address = it->address;
                const uint16_t port = it->port;
                it = waiting.erase(it);
                refused_line(address, port, L"handshake timeout");
            } else {
                ++it;
            }
        }
        if (t < retry_at_ms && !room_freed.exchange(false))
            return;
        retry_at_ms = INT64_MAX;
        std::stable_partition(waiting.begin(), waiting.end(),
                              [](const waiting_peer& w) { return w.awaits != 0; });
        std::vector<std::wstring> blocked;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (std::find(blocked.begin(), blocked.end(), it->address) != blocked.end()) {
                ++it;
            } else if (try_admit(*it)) {
                it = waiting.erase(it);
            } else {
                blocked.push_back(it->address);
                ++it;
            }
        }
    }

    // False when the peer is not admitted yet (it keeps its socket and
    // waits): there is no room, or a slot is leaving for it and has not gone.
    bool try_admit(waiting_peer& peer)
    {
        const void* displaced = nullptr;
        NetSock__admission::slot displaced_slot;
        connection* c = nullptr;
        bool no_thread = false;
        {
            // Held until the connection is in the table, so that one that
            // ends at once finds its slot there when it releases it.
            CriticalSection_EntryWrapper guard(admission.lock);
            if (peer.awaits != 0 && admission.holds(peer.awaits))
                return false;
            peer.awaits = 0;
            const int64_t t = now();
            int64_t retry_at = INT64_MAX;
            switch (admission.reserve(peer.address, cap, t, displaced, displaced_slot, retry_at)) {
            case NetSock__admission::reserve_result::wait:
                retry_at_ms = std::min(retry_at_ms, retry_at);
                return false;
            case NetSock__admission::reserve_result::displaced:
                // Still alive: it leaves the table only under this lock, as
                // its threads end. Its slot goes to this peer once it has.
                static_cast<connection*>(const_cast<void*>(displaced))->close();
                peer.awaits = displaced_slot.id;
                break;
            case NetSock__admission::reserve_result::admit: {
                CriticalSection_EntryWrapper live_guard(live.lock);
                // Held as well: one whose threads could not start has run its
                // disconnect path on this thread, into the ended list, and the
                // reaper may delete it only once this is done with it.
                CriticalSection_EntryWrapper ended_guard(ended.lock);
                // Owned by the live set, then the ended list; the reaper deletes it.
                ++unreaped;
                c = new connection(peer.socket.release(), OnReceive, OnPeriodic, OnConnect, on_disconnect(),
                                   &live, &ended, ring_limits);
                no_thread = c->thread_start_failed();
                // One whose threads could not start has already run its
                // disconnect path (or runs it once these locks are let go):
                // in the set and the table only if it had not begun, so that
                // it leaves both.
                if (!c->has_ended()) {
                    live.set[c] = true;
                    admission.insert(c, {peer.address, peer.port, peer.accepted_ms, t});
                }
                break;
            }
            }
        }
        if (displaced)
            refused_line(displaced_slot.address, displaced_slot.port,
                         L"Unauthenticated connection displaced by a newer one");
        if (no_thread)
            refused_line(peer.address, peer.port, L"Connection closed: no thread could be started for it");
        return c != nullptr;
    }

    callback on_disconnect()
    {
        // The slot goes when the connection's threads end (this is the last
        // step of the second of them), not when it is reaped: what it held
        // is gone by then, its send ring emptied when it closed.
        return [this, owner = OnDisconnect](connection& c) {
            owner(c);
            CriticalSection_EntryWrapper guard(admission.lock);
            if (admission.release(&c))
                room_freed = true;
        };
    }

    void expire_handshakes()
    {
        const int64_t t = now();
        if (t - last_sweep_ms < 100)
            return;
        last_sweep_ms = t;
        std::vector<std::pair<const void*, NetSock__admission::slot>> expired;
        {
            CriticalSection_EntryWrapper guard(admission.lock);
            expired = admission.take_expired(t - int64_t(cap.handshake_deadline_ms));
            for (auto& [c, slot] : expired)
                static_cast<connection*>(const_cast<void*>(c))->close();
        }
        for (auto& [c, slot] : expired)
            refused_line(slot.address, slot.port, L"handshake timeout");
    }

    bool owns;
    int64_t (*clock)();
    CriticalSection_Wrapper error_lock;
    CStdStr<wchar_t> error;
    typename connection::live_set live;
    typename connection::ended_list ended;
    NetSock__admission admission;
    NetSock__refusal_log_limiter refusals;
    int64_t last_sweep_ms = 0;
    // The listener thread's own.
    std::deque<waiting_peer> waiting;
    int64_t retry_at_ms = INT64_MAX;
    // A slot was freed since the waiting peers were last looked at.
    std::atomic<bool> room_freed{false};
    std::atomic<uint32_t> unreaped{0};
    int64_t last_trim_ms = 0; // the reaper's own
    bool trim_due = false;    // the reaper's own
    std::atomic<bool> listening{false};
    CriticalSection_Wrapper listen_fd_lock;
    int listen_fd = -1; // under listen_fd_lock
    CWaitableObject listener_stop;
    CWaitableObject reaper_stop;
    CWaitableObject bind_done;
    CPlatformThread listener_thread;
    CPlatformThread reaper_thread;
};
