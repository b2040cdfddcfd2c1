#pragma once
// The listening side: a listener thread that binds the port and turns each
// accepted connection into a threaded socket with the owner's callbacks, the
// set of live connections, the list of ended ones and a reaper thread that
// deletes them. The owner's firewall decides on a peer before anything else;
// slots per address and in all, with a handshake deadline, bound what peers
// who never authenticate can hold.
#include "platform/net_socket.h"
#include "protocol/threaded_socket.h"

#include <atomic>
#include <chrono>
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

// Peers that have not authenticated hold a few threads and buffers each on
// nothing but a TCP connect, so they have small caps of their own; past one, a
// new peer displaces the oldest of them instead of being refused, so that
// squatters cannot keep a good client out. Authenticated clients never count
// against those caps; theirs leave room for a team behind one address.
struct NetSock__connection_cap {
    uint32_t unauthenticated_per_address = 8;
    uint32_t unauthenticated_total = 64;
    uint32_t authenticated_per_address = 64;
    uint32_t authenticated_total = 256;
    // An unauthenticated connection that has not completed its handshake by
    // then is closed; trickled bytes do not extend it.
    uint32_t handshake_deadline_ms = 5000;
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
// admission until it closes, whether it has authenticated, and when it came.
// Keys are the connections' addresses; the caller holds the lock across a
// reservation and the insertion that follows it.
class NetSock__admission
{
  public:
    struct slot {
        std::wstring address;
        uint16_t port = 0;
        int64_t admitted_ms = 0;
        bool authenticated = false;
        bool spoke = false; // bytes were waiting when it was accepted
    };

    // Room for one more unauthenticated peer from the address, with displaced
    // set to the slot it takes over (already removed) when the caps were
    // full, or null. Peers that have not sent a byte give way first: a good
    // client's challenge is on its way at once, a squatter's never is.
    void reserve(const std::wstring& address, const NetSock__connection_cap& cap, const void*& displaced,
                 slot& displaced_slot, const std::function<bool(const void*)>& has_spoken);
    void insert(const void* connection, slot s);
    // False when the connection holds no slot (it was displaced or timed out).
    bool release(const void* connection);
    // Moves the connection to the authenticated caps. full: those caps are
    // full (the slot stays as it was); no_slot: it was displaced or timed out.
    enum class mark_result { done, full, no_slot };
    mark_result mark_authenticated(const void* connection, const NetSock__connection_cap& cap);
    // Removes and returns the unauthenticated slots admitted at or before
    // deadline_ms.
    std::vector<std::pair<const void*, slot>> take_expired(int64_t deadline_ms);

    uint32_t count();
    uint32_t count_unauthenticated(const std::wstring& address);

    CriticalSection_Wrapper lock;

  private:
    struct per_address {
        uint32_t unauthenticated = 0;
        uint32_t authenticated = 0;
    };
    void forget(std::map<const void*, slot>::iterator it);

    std::map<const void*, slot> slots;
    std::map<std::wstring, per_address> addresses;
    uint32_t unauthenticated = 0;
    uint32_t authenticated = 0;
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

    // Ends the listener and every live connection; returns once none is live.
    void stop()
    {
        if (listener_thread.joinable()) {
            listener_stop.Set();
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
        if (result == NetSock__admission::mark_result::full)
            refused_line(c.peer_address, c.peer_port, L"Connection refused: too many connections");
        return result == NetSock__admission::mark_result::done;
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
        listening = true;
        bind_done.Set();
        // Waited with poll: the poller keeps descriptors for every process, so
        // the listener's number can be past what a select set holds.
        while (!listener_stop.IsSet()) {
            if (net_socket__wait_readable(fd, 100) == 1) {
                const int accepted = net_socket__accept(fd);
                if (accepted >= 0)
                    admit(accepted);
            }
            expire_handshakes();
        }
        net_socket__close(fd);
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
            for (connection* c : local) {
                if (owns && c)
                    delete c;
                --unreaped;
            }
            reaper_stop.Wait(250);
            if (reaper_stop.IsSet() && unreaped.load() == 0)
                break;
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

    void admit(int fd)
    {
        auto socket = std::make_unique<sf::TcpSocket>();
        NetSock__adopt_descriptor(*socket, fd);
        const std::wstring address = ss_utf8_to_wide(socket->getRemoteAddress().toString());
        const uint16_t port = socket->getRemotePort();
        // A client's challenge is usually there before the accept: it counts
        // as spoken before its receive thread has run.
        const bool spoke = net_socket__wait_readable(fd, 0) == 1;
        // The firewall first: a refused peer holds nothing, not even a slot.
        if (OnAdmit && !OnAdmit(address, port))
            return; // the socket closes as it goes
        const void* displaced = nullptr;
        NetSock__admission::slot displaced_slot;
        {
            // Held until the connection is in the table, so that one that
            // ends at once finds its slot there when it releases it.
            CriticalSection_EntryWrapper guard(admission.lock);
            admission.reserve(address, cap, displaced, displaced_slot, [](const void* c) {
                return static_cast<const connection*>(c)->has_received();
            });
            if (displaced)
                // Still alive: it leaves the table only under this lock, before its threads end.
                static_cast<connection*>(const_cast<void*>(displaced))->close();
            connection* c;
            {
                CriticalSection_EntryWrapper live_guard(live.lock);
                // Inserted under the lock it was built under, so a connection that
                // ends at once can only leave the set after it is in it.
                // Owned by the live set, then the ended list; the reaper deletes it.
                ++unreaped;
                c = new connection(socket.release(), OnReceive, OnPeriodic, OnConnect, on_disconnect(), &live,
                                   &ended, ring_limits);
                live.set[c] = true;
            }
            admission.insert(c, {address, port, now(), false, spoke});
        }
        if (displaced)
            refused_line(displaced_slot.address, displaced_slot.port,
                         L"Unauthenticated connection displaced by a newer one");
    }

    callback on_disconnect()
    {
        // The slot goes when the connection closes, not when it is reaped.
        return [this, owner = OnDisconnect](connection& c) {
            {
                CriticalSection_EntryWrapper guard(admission.lock);
                admission.release(&c);
            }
            owner(c);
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
    std::atomic<uint32_t> unreaped{0};
    std::atomic<bool> listening{false};
    CWaitableObject listener_stop;
    CWaitableObject reaper_stop;
    CWaitableObject bind_done;
    CPlatformThread listener_thread;
    CPlatformThread reaper_thread;
};
