// The connection thread of one run and the socket's callbacks: connect,
// authenticate, keep alive, notice the end, clean up and try again.
#include "client/net/network_client_impl.h"

#include <utility>

namespace
{
const wchar_t* const refused_text =
    L"the server closed the connection before authentication: check the passphrase";
} // namespace

void CQUM_Client__socket_link::send(Network_Packet& packet)
{
    // A failed send stops the socket itself; the connection thread notices.
    NetSock__send(packet, socket, socket.state->key.key, socket.state->key.iv);
}

void CQUM_Client__Impl::set_run_status(CQUM_Client__run& run, const CStdStr<wchar_t>& text, log_level level,
                                       const CStdStr<wchar_t>& header)
{
    CriticalSection_EntryWrapper guard(runs_lock);
    if (current.get() != &run)
        return;
    // Set before the line goes out, so whoever hears the line reads the
    // status it tells of.
    const bool changed = status.peek() != text;
    status.set(text);
    if (level != log_level::none && changed) {
        switch (level) {
        case log_level::normal:
            log__client(logbuf__NORMAL(header).append(logbuf::text(text)));
            break;
        case log_level::warning:
            log__client(logbuf__WARNING(header).append(logbuf::text(text)));
            break;
        default:
            log__client(logbuf__ERROR(header).append(logbuf::text(text)));
            break;
        }
    }
}

void CQUM_Client__Impl::cleanup(CQUM_Client__run& run, const CStdStr<wchar_t>& header,
                                const CStdStr<wchar_t>& text, log_level level)
{
    std::unique_ptr<CQUM_Client__socket> socket;
    {
        CriticalSection_EntryWrapper guard(run.socket_lock);
        socket = std::move(run.socket);
    }
    socket.reset();
    request_resets(run, false, true);
    set_run_status(run, text, level, header);
}

void CQUM_Client__Impl::CLIENT_thread__callback(CQUM_Client__run& run)
{
    const CStdStr<wchar_t> header = LOGBUF__HEADER();
    const CStdStr<wchar_t> prefix = net_msg__peer_prefix(run.host, run.port);
    CQUM_Client__socket::callback on_receive;
    if (!run.decode_on_caller)
        on_receive = [this](CQUM_Client__socket& socket) {
            CQUM_Client__socket_link link(socket);
            while (OnReceive(link))
                on_received();
        };
    else
        // Decoding, however long a hostile message makes it, stays off the
        // caller's (GUI) thread; it only applies what is decoded.
        on_receive = [this](CQUM_Client__socket& socket) { decode_into_inbox(socket); };
    while (!run.stop_event.IsSet()) {
        if (run.socket) {
            if (!run.socket->is_stopping()) {
                // A living connection is watched through the two events
                // alone: either wakes this thread the moment it is set.
                CWaitableObject::WaitForMultiple({&run.stop_event, &run.socket->stop_event}, 0xFFFFFFFF,
                                                 false);
                continue;
            }
            const bool was_authenticated = run.socket->state->authenticated;
            bool faulted = run.socket->state->faulted;
            CStdStr<wchar_t> end_text;
            {
                CriticalSection_EntryWrapper guard(run.socket->state->end_lock);
                end_text = run.socket->state->end_text;
            }
            bool timed_out = false;
            {
                CriticalSection_EntryWrapper guard(run.end_lock);
                timed_out = !run.timeout_text.empty();
            }
            // A server that hangs up before it answers the challenge could not
            // read it: the passphrase is not the server's. Named once per run
            // of such refusals, shown for each.
            const bool refused = !was_authenticated && !faulted && !timed_out &&
                                 run.socket->drop_reason() == NetSock__drop_reason::none &&
                                 !run.stop_event.IsSet();
            if (refused) {
                cleanup(run, header, prefix + refused_text,
                        run.refusal_named ? log_level::none : log_level::error);
                run.refusal_named = true;
            } else {
                cleanup(run, header);
                run.refusal_named = false;
            }
            if (run.stop_event.IsSet())
                break;
            {
                CriticalSection_EntryWrapper guard(run.end_lock);
                if (!run.timeout_text.empty()) {
                    end_text = std::exchange(run.timeout_text, CStdStr<wchar_t>());
                    faulted = true;
                }
            }
            // Why the client ended it stays in view through the pause.
            if (!end_text.empty())
                set_run_status(run, end_text, log_level::none, header);
            // A connection refused before authentication (a wrong passphrase)
            // is a failed attempt, and one the client ended for a broken
            // message or a time-out a fault: retried after the pause, not at once.
            if (!was_authenticated || faulted) {
                run.stop_event.Wait(CQUM_Client__retry_pause_ms);
                continue;
            }
        }
        request_resets(run, true, false);
        set_run_status(run, prefix + L"connecting...", log_level::normal, header);
        auto socket = NetSock__connect<CQUM_Client__Impl__socket_instance>(
            run.host, run.port, CQUM_Client__connect_timeout_s, on_receive,
            [this, &run](CQUM_Client__socket& s) { OnPeriodic(run, s); },
            [this, &run](CQUM_Client__socket& s) { OnConnect(run, s); },
            [this, &run](CQUM_Client__socket& s) { OnDisconnect(run, s); }, nullptr, nullptr,
            NetSock__ring_limits__client);
        if (run.stop_event.IsSet())
            break;
        {
            CriticalSection_EntryWrapper guard(run.socket_lock);
            run.socket = std::move(socket);
        }
        if (!run.socket) {
            run.refusal_named = false;
            set_run_status(run, prefix + L"timeout, will try again...", log_level::error, header);
            run.stop_event.Wait(CQUM_Client__retry_pause_ms);
        }
    }
    if (run.socket)
        cleanup(run, header);
    run.ended = true;
}

void CQUM_Client__Impl::OnConnect(CQUM_Client__run& run, CQUM_Client__socket& socket)
{
    CQUM_Client__Impl__socket_instance& state = *socket.state;
    state.key = run.key;
    CStdStr<wchar_t> text = L"connected [";
    text += socket.peer_address;
    text += L":" + std::to_wstring(socket.peer_port) + L"]";
    set_run_status(run, text, log_level::none, CStdStr<wchar_t>());
    net_msg__build_auth_challenge(state.packet, net_msg__auth_token(), net_msg__protocol_version);
    NetSock__send(state.packet, socket, state.key.key, state.key.iv);
}

void CQUM_Client__Impl::OnPeriodic(CQUM_Client__run& run, CQUM_Client__socket& socket)
{
    CQUM_Client__Impl__socket_instance& state = *socket.state;
    // Counted from the last whole frame: a peer that trickles bytes without
    // ever completing one is not alive.
    const CStdStr<wchar_t> line =
        net_msg__periodic(socket, state.authenticated, state.key, state.periodic, true);
    if (!line.empty()) {
        log__client(logbuf__ERROR(LOGBUF__HEADER()).append(logbuf::text(line)));
        CriticalSection_EntryWrapper guard(run.end_lock);
        run.timeout_text = line;
    }
}

void CQUM_Client__Impl::OnDisconnect(CQUM_Client__run& run, CQUM_Client__socket& socket)
{
    if (is_current(run))
        process_data_received = false;
    log__client(logbuf__WARNING(LOGBUF__HEADER())
                    .append(logbuf::text(net_msg__peer_prefix(socket.peer_address, socket.peer_port) +
                                         L"socket-disconnect")));
}
