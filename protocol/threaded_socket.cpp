#include "protocol/threaded_socket.h"

#include "platform/net_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace
{

// sf::Socket keeps its descriptor protected; a pointer to the inherited member,
// formed inside a derived class, reads it from any TCP socket.
struct socket_handle_access : sf::TcpSocket {
    static int of(const sf::TcpSocket& s)
    {
        return static_cast<int>((s.*(&socket_handle_access::getHandle))());
    }
    static void adopt(sf::TcpSocket& s, int fd)
    {
        void (sf::Socket::*create_from)(sf::SocketHandle) = &socket_handle_access::create;
        s.disconnect();
        (s.*create_from)(static_cast<sf::SocketHandle>(fd));
    }
};

constexpr size_t receive_chunk = 4096;
constexpr size_t send_chunk = 32768;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

void NetSock__idle_timers::restart_receive()
{
    CriticalSection_EntryWrapper guard(lock);
    receive.Lap_ms();
}

void NetSock__idle_timers::restart_send()
{
    CriticalSection_EntryWrapper guard(lock);
    send.Lap_ms();
}

void NetSock__idle_timers::restart_frame()
{
    CriticalSection_EntryWrapper guard(lock);
    frame.Lap_ms();
}

void NetSock__idle_timers::restart_both()
{
    CriticalSection_EntryWrapper guard(lock);
    receive.Lap_ms();
    send.Lap_ms();
    frame.Lap_ms();
}

void NetSock__idle_timers::read_frame_s(float& since_frame, float& since_send)
{
    CriticalSection_EntryWrapper guard(lock);
    since_frame = frame.Elapsed_s();
    since_send = send.Elapsed_s();
}

void NetSock__idle_timers::read_s(float& since_receive, float& since_send)
{
    CriticalSection_EntryWrapper guard(lock);
    since_receive = receive.Elapsed_s();
    since_send = send.Elapsed_s();
}

NetSock__hooks& NetSock__hooks::instance()
{
    static NetSock__hooks hooks;
    return hooks;
}

void NetSock__hooks::set(std::function<void(const void*)> on_construct,
                         std::function<void(const void*)> on_destruct)
{
    CriticalSection_EntryWrapper guard(lock);
    constructor = std::move(on_construct);
    destructor = std::move(on_destruct);
}

void NetSock__hooks::call__Constructor__callback(const void* connection)
{
    CriticalSection_EntryWrapper guard(lock);
    if (constructor)
        constructor(connection);
}

void NetSock__hooks::call__Destructor__callback(const void* connection)
{
    CriticalSection_EntryWrapper guard(lock);
    if (destructor)
        destructor(connection);
}

bool NetSock__set_socket_timeouts(sf::TcpSocket& socket, uint32_t seconds)
{
    const int fd = socket_handle_access::of(socket);
    if (fd < 0)
        return false;
    return net_socket__set_timeouts(fd, seconds * 1000, NetSock__receive_timeout_ms) == 0;
}

void NetSock__adopt_descriptor(sf::TcpSocket& socket, int fd)
{
    socket_handle_access::adopt(socket, fd);
}

NetSock__connection::NetSock__connection(sf::TcpSocket* connected, NetSock__ring_limits ring_limits)
    : socket(connected), limits(ring_limits)
{
    net_socket__ignore_sigpipe();
    stop_event.Reset();
    data_event.Set();
    // Own frames wait in their queue; the ring holds what is encrypted ahead.
    send_ring.set_capacity(decltype(send_ring)::capacity_type(4 * NetSock__send_ahead_bytes + 64, 0));
    receive_ring.set_capacity(decltype(send_ring)::capacity_type(limits.receive, 0));
    threads_done.reset(1);
    idle_clocks.restart_both();
    if (!socket) {
        stop_event.Set();
        return;
    }
    NetSock__set_socket_timeouts(*socket, NetSock__send_timeout_s);
    socket->setBlocking(true);
    peer_address = ss_utf8_to_wide(socket->getRemoteAddress().toString());
    peer_port = socket->getRemotePort();
}

NetSock__connection::~NetSock__connection()
{
    // Whatever never went out leaves the shared account with the queue.
    CriticalSection_EntryWrapper guard(send_lock);
    let_go_locked();
}

void NetSock__connection::start_threads()
{
    // A thread that cannot start counts as ended, so the disconnect path
    // still runs once the other one ends.
    if (receive_thread.start([this] { receive__callback(); }) != 0) {
        start_failed = true;
        stop_event.Set();
        end_of_thread();
    }
    if (send_thread.start([this] { send__callback(); }) != 0) {
        start_failed = true;
        stop_event.Set();
        end_of_thread();
    }
}

void NetSock__connection::stop_and_join()
{
    close();
    if (receive_thread.joinable())
        receive_thread.join();
    if (send_thread.joinable())
        send_thread.join();
}

void NetSock__connection::close()
{
    stop_event.Set();
    {
        CriticalSection_EntryWrapper guard(socket_lock);
        if (socket)
            net_socket__shutdown(socket_handle_access::of(*socket));
    }
    NetSock__stream_place place;
    {
        CriticalSection_EntryWrapper guard(send_lock);
        place = std::move(stream_next);
        let_go_locked();
    }
}

void NetSock__connection::let_go_locked()
{
    if (shared_account)
        *shared_account -= send_ring.size() + own_raw;
    own_raw = 0;
    own_wire = 0;
    std::deque<send_item>().swap(own_queue);
    decltype(send_ring)(send_ring.capacity()).swap(send_ring);
    stream_next.reset();
    stream = nullptr;
    // The send thread still holds what it was writing; it lets go when it
    // sees the stop event, and counts nothing more.
}

void NetSock__connection::drop(NetSock__drop_reason reason)
{
    NetSock__drop_reason none = NetSock__drop_reason::none;
    dropped.compare_exchange_strong(none, reason);
    close();
}

bool NetSock__connection::pending_locked() const
{
    return !own_queue.empty() || writing.active || (stream_next && stream_next->filled.load());
}

void NetSock__connection::note_queued_locked()
{
    if (!idle)
        return;
    idle = false;
    // Bytes start to wait for the peer only if it had taken all before;
    // otherwise they join those it has not taken.
    if (caught_up)
        send_waiting.Lap_ms();
    caught_up = false;
    send_progress.Lap_ms();
    sent_since_progress = 0;
}

bool NetSock__connection::queue_bytes(byte_vector bytes, bool wake)
{
    CriticalSection_EntryWrapper guard(send_lock);
    // Once closed nothing more is sent, so nothing more is held either.
    if (stop_event.IsSet())
        return false;
    if (uint64_t(limits.send) - std::min<uint64_t>(limits.send, send_ring.size() + own_raw) < bytes.size()) {
        drop(NetSock__drop_reason::send_queue_full);
        return false;
    }
    if (bytes.empty())
        return true;
    note_queued_locked();
    const size_t n = bytes.size();
    own_queue.push_back({std::move(bytes), nullptr, stream ? stream->end_offset() : 0});
    own_raw += n;
    own_wire += n;
    if (shared_account)
        *shared_account += n;
    if (wake)
        data_event.Set();
    return true;
}

void NetSock__connection::set_shared_key(const byte_vector& key, const byte_vector& iv)
{
    CriticalSection_EntryWrapper guard(send_lock);
    if (has_shared_key || key.empty() || iv.empty())
        return;
    shared_key = crypto__cbc_writer::prepare(key);
    shared_iv = crypto__cbc_writer::prepare(iv);
    has_shared_key = true;
}

bool NetSock__connection::queue_shared(NetSock__shared message, bool wake)
{
    CriticalSection_EntryWrapper guard(send_lock);
    if (stop_event.IsSet() || !has_shared_key || !message)
        return false;
    note_queued_locked();
    own_wire += message->wire_size();
    own_queue.push_back({byte_vector(), std::move(message), stream ? stream->end_offset() : 0});
    if (wake)
        data_event.Set();
    return true;
}

void NetSock__connection::join_stream(NetSock__stream& s, NetSock__stream_place from, uint64_t state_end)
{
    CriticalSection_EntryWrapper guard(send_lock);
    if (stop_event.IsSet() || !has_shared_key || !from)
        return;
    note_queued_locked();
    stream = &s;
    stream_next = std::move(from);
    stream_sent = stream_next->offset;
    stream_state_end = state_end;
    data_event.Set();
}

bool NetSock__connection::in_stream()
{
    CriticalSection_EntryWrapper guard(send_lock);
    return stream != nullptr;
}

void NetSock__connection::stream_grew()
{
    CriticalSection_EntryWrapper guard(send_lock);
    if (!stream)
        return;
    note_queued_locked();
    data_event.Set();
}

uint64_t NetSock__connection::stream_waiting_beyond_state()
{
    CriticalSection_EntryWrapper guard(send_lock);
    if (!stream)
        return 0;
    const uint64_t from = std::max(stream_sent.load(), stream_state_end);
    const uint64_t end = stream->end_offset();
    return end > from ? end - from : 0;
}

size_t NetSock__connection::send_queued_size()
{
    CriticalSection_EntryWrapper guard(send_lock);
    uint64_t n = send_ring.size() + own_wire;
    if (stream) {
        const uint64_t end = stream->end_offset();
        n += end > stream_sent.load() ? end - stream_sent.load() : 0;
    }
    return size_t(n);
}

size_t NetSock__connection::send_own_size()
{
    CriticalSection_EntryWrapper guard(send_lock);
    return send_ring.size() + own_raw;
}

uint32_t NetSock__connection::send_stalled_ms()
{
    // The send lock keeps the count written from growing while the kernel's
    // queue is read, so what the peer took is never overstated; a count read
    // short is no progress, as only a new high counts.
    CriticalSection_EntryWrapper guard(send_lock);
    uint64_t unacknowledged = 0;
    {
        CriticalSection_EntryWrapper socket_guard(socket_lock);
        if (!socket || net_socket__unacknowledged(socket_handle_access::of(*socket), unacknowledged) != 0)
            return 0; // closed: nothing can wait for the peer any more
    }
    const uint64_t taken = written > unacknowledged ? written - unacknowledged : 0;
    caught_up = send_ring.empty() && !pending_locked() && unacknowledged == 0;
    if (caught_up || taken > taken_seen) {
        taken_seen = std::max(taken_seen, taken);
        send_waiting.Lap_ms();
        return 0;
    }
    return send_waiting.Elapsed_ms();
}

uint32_t NetSock__connection::send_slow_ms()
{
    CriticalSection_EntryWrapper guard(send_lock);
    return send_ring.empty() && !pending_locked() ? 0 : send_progress.Elapsed_ms();
}

bool NetSock__connection::read_buffered(uint8_t* destination, size_t n, bool peek)
{
    CriticalSection_EntryWrapper guard(receive_lock);
    if (receive_ring.size() < n)
        return false;
    std::copy_n(receive_ring.begin(), n, destination);
    if (!peek)
        receive_ring.rerase(receive_ring.begin(), receive_ring.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

size_t NetSock__connection::receive_buffered_size()
{
    CriticalSection_EntryWrapper guard(receive_lock);
    return receive_ring.size();
}

void NetSock__connection::receive__callback()
{
    std::vector<uint8_t> buffer(receive_chunk);
    CStopwatch waited;
    while (!stop_event.IsSet()) {
        waited.Lap_ms();
        size_t count = 0;
        const sf::Socket::Status status = socket->receive(buffer.data(), buffer.size(), count);
        // A signal handled on this thread ends the wait early, and a socket
        // with a receive time-out is never restarted: no bytes yet, not a
        // closed peer (a program that starts children and hears them end
        // gets one each time).
        const bool interrupted = status == sf::Socket::Error && errno == EINTR;
        if (count > 0) {
            idle_clocks.restart_receive();
            bool overflow = false;
            {
                CriticalSection_EntryWrapper guard(receive_lock);
                if (limits.receive - receive_ring.size() < count)
                    overflow = true;
                else
                    receive_ring.insert(receive_ring.end(), buffer.begin(), buffer.begin() + count);
            }
            if (overflow) {
                drop(NetSock__drop_reason::receive_overflow);
                break;
            }
            call__OnReceive();
        } else if (!interrupted && waited.Elapsed_ms() < 100) {
            // No bytes without waiting out the time-out: the peer closed or the socket failed.
            stop_event.Set();
        }
        if (!stop_event.IsSet())
            call__OnPeriodic();
    }
    end_of_thread();
}

void NetSock__connection::fill_ring(byte_vector& piece)
{
    for (;;) {
        bool starting = false;
        {
            CriticalSection_EntryWrapper guard(send_lock);
            if (stop_event.IsSet() || send_ring.size() >= NetSock__send_ahead_bytes)
                return;
            if (!writing.active) {
                // Own frames go before the stream's messages queued after them.
                const bool stream_ready = stream_next && stream_next->filled.load(std::memory_order_acquire);
                if (!own_queue.empty() && (!stream_ready || stream_next->offset >= own_queue.front().before)) {
                    writing.item = std::move(own_queue.front());
                    own_queue.pop_front();
                    writing.from_stream = false;
                } else if (stream_ready) {
                    writing.item = send_item{byte_vector(), stream_next->message, 0};
                    writing.from_stream = true;
                } else {
                    return;
                }
                writing.active = true;
                writing.done = 0;
                starting = true;
            }
        }
        // Encrypted outside the lock: those who queue need not wait for it.
        piece.clear();
        bool complete = false;
        const send_item& item = writing.item;
        if (!item.shared) {
            const size_t n = std::min(NetSock__send_ahead_bytes, item.raw.size() - writing.done);
            piece.insert(piece.end(), item.raw.begin() + std::ptrdiff_t(writing.done),
                         item.raw.begin() + std::ptrdiff_t(writing.done + n));
            complete = writing.done + n == item.raw.size();
        } else {
            if (starting)
                frame_writer.begin(item.shared->compressed(), shared_key, shared_iv);
            complete = frame_writer.next(piece, NetSock__send_ahead_bytes);
        }
        NetSock__stream_place passed;
        {
            CriticalSection_EntryWrapper guard(send_lock);
            if (stop_event.IsSet()) {
                writing = in_progress();
                return; // closed meanwhile: everything was let go and left the account
            }
            send_ring.insert(send_ring.end(), piece.begin(), piece.end());
            writing.done += piece.size();
            if (!item.shared) {
                own_raw -= piece.size();
                own_wire -= piece.size();
            } else if (!writing.from_stream) {
                own_wire -= piece.size();
                if (shared_account)
                    *shared_account += piece.size();
            } else {
                stream_sent += piece.size();
                if (shared_account)
                    *shared_account += piece.size();
            }
            if (complete) {
                if (writing.from_stream && stream_next) {
                    passed = std::move(stream_next);
                    stream_next = passed->next;
                    stream_sent = stream_next->offset;
                }
                writing = in_progress();
            }
        }
        // A message no other session waits for goes here, outside the lock.
        passed.reset();
    }
}

void NetSock__connection::send__callback()
{
    std::vector<uint8_t> buffer(send_chunk);
    byte_vector piece;
    piece.reserve(NetSock__send_ahead_bytes + NetSock__frame_writer::least_piece);
    while (!stop_event.IsSet()) {
        fill_ring(piece);
        size_t n = 0;
        {
            CriticalSection_EntryWrapper guard(send_lock);
            if (send_ring.empty()) {
                if (!pending_locked()) {
                    idle = true;
                    data_event.Reset();
                }
            } else {
                n = std::min(send_ring.size(), buffer.size());
                std::copy_n(send_ring.begin(), n, buffer.begin());
            }
        }
        if (n == 0) {
            CWaitableObject::WaitForMultiple({&stop_event, &data_event}, 0xFFFFFFFF, false);
            continue;
        }
        size_t sent = 0;
        const sf::Socket::Status status = socket->send(buffer.data(), n, sent);
        // As on the receive side: a signal handled on this thread ends a send
        // that waits for the peer to read, and a socket with a send time-out
        // is never restarted. What went out counts; the rest is sent again.
        const bool interrupted = status == sf::Socket::Error && errno == EINTR;
        if (!interrupted && (status == sf::Socket::Disconnected || status == sf::Socket::Error)) {
            stop_event.Set();
            break;
        }
        if (sent == 0) {
            if (interrupted)
                continue;
            if (status == sf::Socket::NotReady) {
                sleep_ms(10);
                continue;
            }
            stop_event.Set();
            break;
        }
        idle_clocks.restart_send();
        {
            CriticalSection_EntryWrapper guard(send_lock);
            // A close while the bytes were out has emptied the ring already.
            const size_t gone = std::min(sent, send_ring.size());
            send_ring.rerase(send_ring.begin(), send_ring.begin() + static_cast<std::ptrdiff_t>(gone));
            if (shared_account)
                *shared_account -= gone;
            written += sent;
            sent_since_progress += gone;
            const bool nothing_waits = send_ring.empty() && !pending_locked();
            if (nothing_waits || sent_since_progress >= NetSock__send_progress_bytes) {
                send_progress.Lap_ms();
                sent_since_progress = 0;
            }
            if (nothing_waits) {
                idle = true;
                data_event.Reset();
            }
        }
        if (status == sf::Socket::NotReady)
            sleep_ms(10);
        // Otherwise straight on: the ring is refilled before the next send.
    }
    {
        CriticalSection_EntryWrapper guard(send_lock);
        writing = in_progress();
    }
    end_of_thread();
}

void NetSock__connection::end_of_thread()
{
    if (threads_done.try_take())
        return;
    ended = true;
    {
        CriticalSection_EntryWrapper guard(socket_lock);
        if (socket)
            socket->disconnect();
    }
    call__ended();
}
