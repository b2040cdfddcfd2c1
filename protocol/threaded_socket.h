#pragma once
// One established TCP connection with a receive thread and a send thread of
// its own. Owners never touch the socket: they queue whole byte vectors on the
// bounded send ring, take bytes off the bounded receive ring, and react to
// four callbacks. A connection is closed by setting its stop event from any
// thread; once both threads have ended, the one that ended second calls
// OnDisconnect, exactly once, then leaves the owner's live set and joins its
// ended list.
#include "foundation/cbc_writer.h"
#include "foundation/crypto.h"
#include "foundation/encoding.h"
#include "foundation/std_str.h"
#include "foundation/stopwatch.h"
#include "foundation/sync.h"
#include "platform/thread.h"
#include "protocol/broadcast_stream.h"
#include "protocol/frame_writer.h"

#include <SFML/Network/IpAddress.hpp>
#include <SFML/Network/TcpSocket.hpp>
#include <boost/circular_buffer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// The ring size the wire was designed around: every message a client sends fits.
inline constexpr size_t NetSock__ring_limit__default = size_t(2) << 20;
// Enough for one frame of any payload the receiver can inflate (plus length
// and padding), so the full state a new client gets always fits, whatever the
// machine's processor count. The rings allocate only what they hold.
inline constexpr size_t NetSock__ring_limit__full_state = crypto__max_inflated_size + (size_t(1) << 20);

// What the server holds of its own for one client at most (answers and
// keep-alives, encrypted as they are queued; what goes to many sessions is
// held once and not counted here): an answer of the largest size waits while
// the client holds more than its share, so this is only reached by a client
// that asks without reading.
inline constexpr size_t NetSock__ring_limit__server_send = size_t(32) << 20;

struct NetSock__ring_limits {
    size_t send = NetSock__ring_limit__default;
    size_t receive = NetSock__ring_limit__default;
};
// The server sends the large state and receives small requests; the client the reverse.
inline constexpr NetSock__ring_limits NetSock__ring_limits__server{NetSock__ring_limit__server_send,
                                                                   NetSock__ring_limit__default};
inline constexpr NetSock__ring_limits NetSock__ring_limits__client{NetSock__ring_limit__default,
                                                                   NetSock__ring_limit__full_state};

// What a reading peer takes from its send ring in moments; one that takes
// less for seconds is reading slowly (send_slow_ms).
inline constexpr size_t NetSock__send_progress_bytes = size_t(128) << 10;

// The sender encrypts what goes to many sessions as its peer reads: it keeps
// at most about this much encrypted ahead (one piece more), and the pieces
// are this large.
inline constexpr size_t NetSock__send_ahead_bytes = size_t(32) << 10;

// Send time-out and the receive time-out that paces OnPeriodic.
inline constexpr uint32_t NetSock__send_timeout_s = 10;
inline constexpr uint32_t NetSock__receive_timeout_ms = 2000;

// Time since bytes last arrived, since bytes were last sent and since the
// owner last took a whole frame (bytes that never complete a frame do not
// keep a connection alive).
class NetSock__idle_timers
{
  public:
    void restart_receive();
    void restart_send();
    void restart_frame();
    void restart_both();
    // Both in seconds, read under the lock.
    void read_s(float& since_receive, float& since_send);
    void read_frame_s(float& since_frame, float& since_send);

    CriticalSection_Wrapper lock;
    CStopwatch receive;
    CStopwatch send;
    CStopwatch frame;
};

// Why the transport itself ended a connection, for the owner's log line.
enum class NetSock__drop_reason : uint8_t { none, receive_overflow, send_queue_full };

// Process-wide observers of connection construction and destruction (tests
// count live connections through them). Both do nothing by default.
class NetSock__hooks
{
  public:
    static NetSock__hooks& instance();
    void set(std::function<void(const void*)> on_construct, std::function<void(const void*)> on_destruct);
    void call__Constructor__callback(const void* connection);
    void call__Destructor__callback(const void* connection);

  private:
    CriticalSection_Wrapper lock;
    std::function<void(const void*)> constructor;
    std::function<void(const void*)> destructor;
};

// Where the frame decoder takes its bytes from: a connection's receive ring,
// or a plain buffer in tests and fuzzing.
class NetSock__byte_source
{
  public:
    virtual ~NetSock__byte_source() = default;
    virtual size_t receive_buffered_size() = 0;
    // False when fewer than n bytes are buffered; else copies the first n and
    // removes them unless peeking.
    virtual bool read_buffered(uint8_t* destination, size_t n, bool peek) = 0;
    // The most the source can ever hold: a frame longer than this never completes.
    virtual size_t receive_capacity() const = 0;
};

// Sets SO_SNDTIMEO to seconds and SO_RCVTIMEO to 2000 ms on the socket's
// descriptor; false when it has none or the system refuses.
bool NetSock__set_socket_timeouts(sf::TcpSocket& socket, uint32_t seconds);

// Makes the socket own a connected descriptor (one accepted outside the
// library); the socket closes it when it goes.
void NetSock__adopt_descriptor(sf::TcpSocket& socket, int fd);

// Everything of a connection but the owner's state type.
class NetSock__connection : public NetSock__byte_source
{
  public:
    ~NetSock__connection() override;
    NetSock__connection(const NetSock__connection&) = delete;
    NetSock__connection& operator=(const NetSock__connection&) = delete;

    // All or nothing: when the connection's own bytes (those queued this way
    // and not yet sent) would pass its send limit, the connection is dropped
    // (send_queue_full) and false returned. The bytes are sent as they are,
    // in order with everything else queued.
    // wake false leaves the sender asleep: a caller queueing several frames
    // for one peer wakes it once afterwards (wake_sender).
    bool queue_bytes(byte_vector bytes, bool wake = true);
    void wake_sender() { data_event.Set(); }
    // The key every shared message sent on this connection is encrypted
    // under; set once (the session key), before any is queued.
    void set_shared_key(const byte_vector& key, const byte_vector& iv);
    // Queues a shared message for this connection alone, in order with the
    // rest (a newcomer's state, samples while it waits for one). False when
    // no key is set or the connection is closing.
    bool queue_shared(NetSock__shared message, bool wake = true);
    // From now on the connection also sends the stream's messages from
    // `from` on, in order with what it is queued of its own (which goes after
    // what the stream held when it was queued). Bytes of the stream before
    // `state_end` are the session's state. The stream must outlive the
    // connection's use of it (it lives as long as the owner of the
    // connections).
    void join_stream(NetSock__stream& stream, NetSock__stream_place from, uint64_t state_end);
    bool in_stream();
    // The stream has grown: wakes the sender.
    void stream_grew();
    // Stream bytes not yet encrypted for the peer past its state (and past
    // what it has been sent of it).
    uint64_t stream_waiting_beyond_state();
    bool read_buffered(uint8_t* destination, size_t n, bool peek) override;
    size_t receive_buffered_size() override;
    size_t receive_capacity() const override { return limits.receive; }
    size_t send_capacity() const { return limits.send; }
    // Wire bytes waiting for the peer: encrypted and not yet sent, its own
    // frames, shared messages queued for it and the stream ahead of it.
    size_t send_queued_size();
    // Bytes of its own that wait for the peer: its frames not yet sent and
    // what its sender has encrypted ahead (what it holds in memory; shared
    // messages are held once for all and not counted).
    size_t send_own_size();
    // Counts this connection's own bytes (its frames waiting and what it has
    // encrypted ahead) in an account shared with others (the owner's bound on
    // what all its connections hold together) until it is destroyed. Called
    // before anything is queued (in OnConnect).
    void count_sends_in(std::atomic<size_t>* account) { shared_account = account; }
    // How long bytes have waited for the peer without it taking any of them:
    // what it acknowledged is what it took, so bytes moving from the ring into
    // the kernel's buffer, or new bytes queued behind them, are no progress.
    // 0 while nothing waits (ring and kernel queue empty). Read at least every
    // few seconds: a reading tells progress from the one before it, so the
    // time is never longer than the stall, at most one interval shorter.
    uint32_t send_stalled_ms();
    // How long bytes have waited without the peer once taking
    // NetSock__send_progress_bytes or all of them; 0 while nothing waits.
    uint32_t send_slow_ms();

    // Sets the stop event and ends both directions of the socket, so the
    // receive thread leaves at once instead of after its receive time-out.
    // Nothing queued is sent afterwards: what waits is let go and leaves the
    // shared account now, not when the connection is deleted.
    void close();
    // Closes, remembering the first reason given.
    void drop(NetSock__drop_reason reason);
    NetSock__drop_reason drop_reason() const { return dropped.load(); }
    bool is_stopping() { return stop_event.IsSet(); }
    // The disconnect path has begun (both threads ended, or could not start).
    bool has_ended() const { return ended.load(); }
    // A thread of the connection could not be started (the system's thread
    // or task limit): it closed at once.
    bool thread_start_failed() const { return start_failed.load(); }

    CStdStr<wchar_t> peer_address;
    uint16_t peer_port = 0;
    CWaitableObject stop_event;
    CWaitableObject data_event;
    NetSock__idle_timers idle_clocks;
    // Re-entrant: the frame sender holds it across encoding and queueing.
    CriticalSection_Wrapper send_lock;

  protected:
    NetSock__connection(sf::TcpSocket* socket, NetSock__ring_limits limits);
    // The derived constructor calls this after OnConnect.
    void start_threads();
    // The derived destructor calls this first, before its own state goes.
    void stop_and_join();

    virtual void call__OnReceive() = 0;
    virtual void call__OnPeriodic() = 0;
    // The disconnect path's owner steps: leave the live set, join the ended
    // list, OnDisconnect.
    virtual void call__ended() = 0;

  private:
    void receive__callback();
    void send__callback();
    void end_of_thread();
    // Encrypts what is next into the send ring, a piece at a time, while the
    // ring holds less than NetSock__send_ahead_bytes (the send thread's).
    void fill_ring(byte_vector& piece);
    // Under the send lock: something waits that is not in the ring yet.
    bool pending_locked() const;
    // Under the send lock: something is queued; restarts the clocks when
    // nothing waited (idle).
    void note_queued_locked();
    // Under the send lock: lets go of everything that waits.
    void let_go_locked();

    // One thing to send: a frame already encrypted, or a shared message that
    // is encrypted on the way. Own frames go before the stream's messages
    // from `before` on.
    struct send_item {
        byte_vector raw;
        NetSock__shared shared;
        uint64_t before = 0;
    };
    // What the send thread is writing into the ring.
    struct in_progress {
        bool active = false;
        bool from_stream = false;
        send_item item;
        size_t done = 0;
    };

    std::unique_ptr<sf::TcpSocket> socket;
    // Orders close() against the disconnect path's closing of the descriptor,
    // so a shutdown can never reach a number the system has handed out again.
    CriticalSection_Wrapper socket_lock;
    NetSock__ring_limits limits;
    CriticalSection_Wrapper receive_lock;
    // Under the send lock: what is encrypted and waits for the socket, the
    // connection's own queue, the stream it takes part in and its place in it
    // (the next message to send), the stream bytes it has sent or begun,
    // where its state ends in the stream, its own bytes (frames queued and
    // not yet in the ring) and the wire bytes of its queue.
    boost::circular_buffer_space_optimized<uint8_t> send_ring;
    std::deque<send_item> own_queue;
    NetSock__stream* stream = nullptr;
    NetSock__stream_place stream_next;
    std::atomic<uint64_t> stream_sent{0};
    uint64_t stream_state_end = 0;
    size_t own_raw = 0;
    size_t own_wire = 0;
    in_progress writing;
    bool has_shared_key = false;
    crypto__cbc_writer::key16 shared_key{}, shared_iv{};
    // The send thread's.
    NetSock__frame_writer frame_writer;
    std::atomic<size_t>* shared_account = nullptr;
    // Under the send lock: the stall clock, restarted when the peer is seen
    // taking bytes (or nothing waits for it), and when bytes are queued after
    // a reading that found it had taken everything; bytes handed to the
    // kernel; the most the peer was seen to have taken; whether the last
    // reading found nothing waiting.
    CStopwatch send_waiting;
    uint64_t written = 0;
    uint64_t taken_seen = 0;
    bool caught_up = true;
    // The sender found nothing to send (under the send lock).
    bool idle = true;
    // Restarted when bytes come to wait from nothing waiting, when nothing
    // waits any more and each time NetSock__send_progress_bytes more have
    // gone out; guarded by the send lock.
    CStopwatch send_progress;
    size_t sent_since_progress = 0;
    std::atomic<NetSock__drop_reason> dropped{NetSock__drop_reason::none};
    std::atomic<bool> ended{false};
    std::atomic<bool> start_failed{false};
    boost::circular_buffer_space_optimized<uint8_t> receive_ring;
    locked_counter threads_done;
    CPlatformThread receive_thread;
    CPlatformThread send_thread;
};

// A set of live connections and a list of ended ones, each with its lock.
template <typename C> struct NetSock__live_set {
    CriticalSection_Wrapper lock;
    std::map<C*, bool> set;
};
template <typename C> struct NetSock__ended_list {
    CriticalSection_Wrapper lock;
    std::vector<C*> list;
    // Set when a connection joins the list; the reaper sleeps on it.
    CWaitableObject arrived;
};

template <typename T> class TCP_ThreadedSocket : public NetSock__connection
{
  public:
    using callback = std::function<void(TCP_ThreadedSocket&)>;
    using live_set = NetSock__live_set<TCP_ThreadedSocket>;
    using ended_list = NetSock__ended_list<TCP_ThreadedSocket>;

    // Takes ownership of a connected socket; calls OnConnect on this thread
    // before the threads start (OnConnect may already stop the connection).
    TCP_ThreadedSocket(sf::TcpSocket* connected, callback on_receive, callback on_periodic,
                       callback on_connect, callback on_disconnect, live_set* live, ended_list* ended,
                       NetSock__ring_limits ring_limits = NetSock__ring_limits__client)
        : NetSock__connection(connected, ring_limits), OnReceive(or_nothing(std::move(on_receive))),
          OnPeriodic(or_nothing(std::move(on_periodic))), OnConnect(or_nothing(std::move(on_connect))),
          OnDisconnect(or_nothing(std::move(on_disconnect))), live(live), ended(ended)
    {
        NetSock__hooks::instance().call__Constructor__callback(this);
        state = std::make_unique<T>();
        OnConnect(*this);
        start_threads();
    }
    // Must not run on the connection's own threads.
    ~TCP_ThreadedSocket() override
    {
        stop_and_join();
        state.reset();
        NetSock__hooks::instance().call__Destructor__callback(this);
    }

    std::unique_ptr<T> state;
    callback OnReceive, OnPeriodic, OnConnect, OnDisconnect;

  protected:
    void call__OnReceive() override { OnReceive(*this); }
    void call__OnPeriodic() override { OnPeriodic(*this); }
    void call__ended() override
    {
        // The owner lets go of it first (it leaves the owner's tables), then
        // it goes to the reaper: a reaper that took it before would pass its
        // fence while the owner could still hand it to a new pass, and delete
        // it under that pass. It leaves the live set only after OnDisconnect
        // has returned: an owner that stops waits for the live set to empty
        // and then frees what OnDisconnect uses (its listener, its log).
        OnDisconnect(*this);
        if (live) {
            CriticalSection_EntryWrapper guard(live->lock);
            live->set.erase(this);
        }
        if (ended) {
            CriticalSection_EntryWrapper guard(ended->lock);
            ended->list.push_back(this);
            ended->arrived.Set();
        }
    }

  private:
    static callback or_nothing(callback fn)
    {
        return fn ? std::move(fn) : callback([](TCP_ThreadedSocket&) {});
    }
    live_set* live;
    ended_list* ended;
};

// Connects within timeout_s seconds; null when the connection cannot be made.
template <typename T>
std::unique_ptr<TCP_ThreadedSocket<T>>
NetSock__connect(const std::wstring& address, uint16_t port, uint32_t timeout_s,
                 typename TCP_ThreadedSocket<T>::callback on_receive,
                 typename TCP_ThreadedSocket<T>::callback on_periodic,
                 typename TCP_ThreadedSocket<T>::callback on_connect,
                 typename TCP_ThreadedSocket<T>::callback on_disconnect,
                 typename TCP_ThreadedSocket<T>::live_set* live = nullptr,
                 typename TCP_ThreadedSocket<T>::ended_list* ended = nullptr,
                 NetSock__ring_limits limits = NetSock__ring_limits__client)
{
    auto socket = std::make_unique<sf::TcpSocket>();
    if (socket->connect(sf::IpAddress(ss_wide_to_utf8(address)), port, sf::seconds(float(timeout_s))) !=
        sf::Socket::Done)
        return nullptr;
    return std::make_unique<TCP_ThreadedSocket<T>>(socket.release(), std::move(on_receive),
                                                   std::move(on_periodic), std::move(on_connect),
                                                   std::move(on_disconnect), live, ended, limits);
}
