#pragma once
// The listening side: a listener thread that binds the port and turns each
// accepted connection into a threaded socket with the owner's callbacks, the
// set of live connections, the list of ended ones and a reaper thread that
// deletes them. A cap on connections, in total and per peer address, bounds
// the threads and buffers that peers who never authenticate can hold.
#include "platform/net_socket.h"
#include "protocol/threaded_socket.h"

#include <SFML/Network/TcpListener.hpp>

#include <atomic>
#include <map>

// Held by a listener thread while it binds, so listeners starting together
// take their turns.
CriticalSection_Wrapper& NetSock__listener_lock();

// Ports 1..65535. Port 0 would bind an ephemeral port nobody can reach.
bool NetSock__port_valid(uint64_t port);
// Digits only (blanks around them allowed); false for anything else or an invalid port.
bool NetSock__port_from_text(const std::wstring& text, uint32_t& port);

struct NetSock__connection_cap {
    uint32_t total = 64;
    uint32_t per_address = 8;
};

// Whether a refusal for an address is logged now: once per address per minute.
class NetSock__refusal_log_limiter
{
  public:
    // now_ms replaces the monotonic clock, for tests.
    explicit NetSock__refusal_log_limiter(int64_t (*now_ms)() = nullptr) : now_ms(now_ms) {}
    bool should_log(const std::wstring& address);

  private:
    int64_t (*now_ms)();
    std::map<std::wstring, int64_t> last_logged;
};

// The listener's accounting of connections accepted and not yet reaped.
class NetSock__admission
{
  public:
    // Counts the connection in when the cap allows it.
    bool try_admit(const std::wstring& address, const NetSock__connection_cap& cap);
    void release(const std::wstring& address);
    uint32_t count();

  private:
    CriticalSection_Wrapper lock;
    uint32_t total = 0;
    std::map<std::wstring, uint32_t> per_address;
};

// sf::TcpListener keeps its descriptor protected; a pointer to the inherited
// member, formed inside a derived class, reads it.
struct listener_handle : sf::TcpListener {
    static int of(const sf::TcpListener& l) { return static_cast<int>((l.*(&listener_handle::getHandle))()); }
};

template <typename T> class TCP_ThreadedServer
{
  public:
    using connection = TCP_ThreadedSocket<T>;
    using callback = typename connection::callback;

    // Passed to every new connection; the owner assigns them before start.
    callback OnReceive = nothing, OnPeriodic = nothing, OnConnect = nothing, OnDisconnect = nothing;
    // Receives the line about a peer refused by the cap (once per address per minute).
    std::function<void(const CStdStr<wchar_t>&)> OnRefused;
    NetSock__connection_cap cap;
    NetSock__ring_limits ring_limits = NetSock__ring_limits__server;

    explicit TCP_ThreadedServer(bool owns_connections = true, int64_t (*now_ms)() = nullptr)
        : owns(owns_connections), refusals(now_ms)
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

    CStdStr<wchar_t> error_text()
    {
        CriticalSection_EntryWrapper guard(error_lock);
        return error;
    }
    bool is_listening() const { return listening.load(); }
    // Connections accepted and not yet reaped.
    uint32_t connection_count() { return admission.count(); }
    size_t live_count()
    {
        CriticalSection_EntryWrapper guard(live.lock);
        return live.set.size();
    }

    static CStdStr<wchar_t> peer_name(connection& c)
    {
        CStdStr<wchar_t> out = c.peer_address;
        out += L":";
        out += std::to_wstring(c.peer_port);
        return out;
    }

    void listen__callback(uint32_t port)
    {
        sf::TcpListener listener;
        {
            CriticalSection_EntryWrapper guard(NetSock__listener_lock());
            if (!NetSock__port_valid(port)) {
                set_error(L"invalid port number");
                bind_done.Set();
                return;
            }
            if (listener.listen(static_cast<unsigned short>(port), sf::IpAddress::Any) != sf::Socket::Done) {
                set_error(L"failed to bind listening socket");
                bind_done.Set();
                return;
            }
            listener.setBlocking(true);
        }
        listening = true;
        bind_done.Set();
        // Waited with poll: the poller keeps descriptors for every process, so
        // the listener's number can be past what a select set holds.
        const int handle = listener_handle::of(listener);
        while (!listener_stop.IsSet()) {
            if (net_socket__wait_readable(handle, 100) != 1)
                continue;
            auto socket = std::make_unique<sf::TcpSocket>();
            if (listener.accept(*socket) == sf::Socket::Done)
                admit(std::move(socket));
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
            for (connection* c : local) {
                const std::wstring address = c->peer_address;
                if (owns && c)
                    delete c;
                admission.release(address);
            }
            reaper_stop.Wait(250);
            if (reaper_stop.IsSet() && admission.count() == 0)
                break;
        }
    }

  private:
    static void nothing(connection&) {}

    void set_error(const wchar_t* text)
    {
        CriticalSection_EntryWrapper guard(error_lock);
        error = text;
    }

    void admit(std::unique_ptr<sf::TcpSocket> socket)
    {
        const std::wstring address = ss_utf8_to_wide(socket->getRemoteAddress().toString());
        if (!admission.try_admit(address, cap)) {
            if (OnRefused && refusals.should_log(address)) {
                CStdStr<wchar_t> text = L"[";
                text += address;
                text += L":";
                text += std::to_wstring(socket->getRemotePort());
                text += L"] => Connection refused: too many connections";
                OnRefused(text);
            }
            return; // the socket closes as it goes
        }
        CriticalSection_EntryWrapper guard(live.lock);
        // Inserted under the lock it was built under, so a connection that
        // ends at once can only leave the set after it is in it.
        // Owned by the live set, then the ended list; the reaper deletes it.
        auto* c = new connection(socket.release(), OnReceive, OnPeriodic, OnConnect, OnDisconnect, &live,
                                 &ended, ring_limits);
        live.set[c] = true;
    }

    bool owns;
    CriticalSection_Wrapper error_lock;
    CStdStr<wchar_t> error;
    typename connection::live_set live;
    typename connection::ended_list ended;
    NetSock__admission admission;
    NetSock__refusal_log_limiter refusals;
    std::atomic<bool> listening{false};
    CWaitableObject listener_stop;
    CWaitableObject reaper_stop;
    CWaitableObject bind_done;
    CPlatformThread listener_thread;
    CPlatformThread reaper_thread;
};
