// The client's half of the protocol on one connection: send what is queued,
// then take one frame and apply its message to the records and callbacks.
// Every fault in a message drops the connection; nothing is skipped.
#include "client/net/network_client_impl.h"
#include "foundation/crypto.h"

namespace
{

// Every line of the dispatcher names it, whichever helper writes the line.
const CStdStr<wchar_t>& receive_header()
{
    static const CStdStr<wchar_t> header =
        logbuf__function_header("OnReceive", "bool CQUM_Client__Impl::OnReceive(CQUM_Client__link&)");
    return header;
}

CStdStr<wchar_t> live_status(CQUM_Client__link& link)
{
    CStdStr<wchar_t> text = L"data-exchange (live) [";
    text += link.peer_address();
    text += L":" + std::to_wstring(link.peer_port()) + L"]";
    return text;
}

} // namespace

void CQUM_Client__Impl::drop(CQUM_Client__link& link, const CStdStr<wchar_t>& prefix, const wchar_t* text)
{
    if (text)
        log__client(logbuf__ERROR(receive_header()).append(logbuf::text(prefix + text)));
    link.drop();
}

bool CQUM_Client__Impl::OnReceive(CQUM_Client__link& link)
{
    flush_queues(link);
    return dispatch(link) == CQUM_Client__dispatch_result::handled;
}

void CQUM_Client__Impl::flush_queues(CQUM_Client__link& link)
{
    if (link.stopping() || !link.state().authenticated)
        return;
    bool sent = false;
    Network_Packet packet;
    {
        CriticalSection_EntryWrapper guard(command_lock);
        if (commands.pending) {
            commands.write_packet(packet);
            commands.clear();
        }
    }
    if (!packet.payload.empty()) {
        link.send(packet);
        sent = true;
    }
    packet.reset();
    {
        CriticalSection_EntryWrapper guard(request_lock);
        if (requests_pending) {
            net_msg__build_names(packet, net_msg__type::variable__request, requested_names);
            requested_names.clear();
            requests_pending = false;
        }
    }
    if (!packet.payload.empty()) {
        link.send(packet);
        sent = true;
    }
    packet.reset();
    {
        CriticalSection_EntryWrapper guard(write_lock);
        if (writes_pending) {
            std::vector<std::pair<std::wstring, std::wstring>> pairs;
            pairs.reserve(writes.size());
            for (CQUM_Client__variable_write& w : writes)
                pairs.emplace_back(std::move(w.name), std::move(w.value));
            net_msg__build_pairs(packet, net_msg__type::variable__write, pairs);
            writes.clear();
            writes_pending = false;
        }
    }
    if (!packet.payload.empty()) {
        link.send(packet);
        sent = true;
    }
    if (sent)
        on_sent();
}

CQUM_Client__dispatch_result CQUM_Client__Impl::dispatch(CQUM_Client__link& link)
{
    CQUM_Client__Impl__socket_instance& state = link.state();
    Network_Packet& in = state.packet;
    // The decoder drops a length of 0, a length that is no whole number of
    // cipher blocks and one longer than the receive ring can ever hold.
    const NetSock__frame_result frame =
        NetSock__receive_frame(in, link.source(), state.key.key, state.key.iv);
    if (frame == NetSock__frame_result::incomplete)
        return CQUM_Client__dispatch_result::incomplete;
    const CStdStr<wchar_t> prefix = net_msg__peer_prefix(link.peer_address(), link.peer_port());
    channel_key session;
    const net_msg__verdict verdict = net_msg__client_judge(frame, state.authenticated, in, prefix, session);
    bool ok = true;
    switch (verdict.action) {
    case net_msg__action::close:
        log__client(logbuf__ERROR(receive_header()).append(logbuf::text(verdict.log_line)));
        link.drop();
        return CQUM_Client__dispatch_result::dropped;
    case net_msg__action::authenticate: {
        // The keep-alive encoder on the receive thread holds this lock
        // while it encrypts, so it sees the old key or the new one whole.
        CriticalSection_EntryWrapper guard(link.send_lock());
        state.key = std::move(session);
    }
        crypto__wipe(in.payload);
        state.authenticated = true;
        status.set(verdict.log_line);
        log__client(logbuf__NORMAL(receive_header()).append(logbuf::text(verdict.log_line)));
        {
            // A frame under the session key at once: until one comes the
            // server keeps the session among the peers it may displace (a
            // replayed challenge gets that far too).
            Network_Packet proof;
            net_msg__build_keep_alive(proof);
            link.send(proof);
        }
        break;
    case net_msg__action::ignore:
        status.set(live_status(link));
        break;
    case net_msg__action::handle:
        status.set(live_status(link));
        handle_message(link, verdict.type, prefix, ok);
        break;
    }
    if (!ok || link.stopping())
        return CQUM_Client__dispatch_result::dropped;
    return CQUM_Client__dispatch_result::handled;
}

void CQUM_Client__Impl::handle_message(CQUM_Client__link& link, net_msg__type type,
                                       const CStdStr<wchar_t>& prefix, bool& ok)
{
    Network_Packet& in = link.state().packet;
    auto fail = [&](const wchar_t* text) {
        drop(link, prefix, text);
        ok = false;
    };
    auto record_flags = [this](const process_info__snapshot& s) {
        priority_readable = s.priority_known();
        process_data_received = true;
    };

    switch (type) {
    case net_msg__type::pacekeeper_state: {
        uint8_t on = 0;
        if (!in.read(on))
            return fail(L"net_msg::pacekeeper_state:: Failed to unpack Pacekeeper toggle-state");
        on_pacekeeper(on != 0);
        return;
    }

    case net_msg__type::full_update: {
        uint32_t count = 0;
        if (!in.read(count))
            return fail(L"net_msg::full_update:: Failed to unpack number of processes");
        CriticalSection_EntryWrapper guard(process_data.lock);
        process_data.full_update = true;
        process_data.added.clear();
        process_data.changed.clear();
        process_data.removed.clear();
        // A full list replaces whatever the map held.
        process_data.map.clear();
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t id = 0;
            if (!in.read(id))
                return fail(L"net_msg::full_update:: Premature buffer ending hit");
            process_data.added.push_back(id);
            process_info__snapshot& s = process_data.map[id];
            if (!s.read_packet(in, id))
                return fail(L"net_msg::full_update:: Premature buffer ending hit");
            record_flags(s);
        }
        on_process_data(process_data);
        log__client(logbuf__NORMAL(receive_header())
                        .append(logbuf::text(prefix + L"Received full process list update")));
        return;
    }

    case net_msg__type::difference_update: {
        uint32_t count = 0;
        if (!in.read(count))
            return fail(nullptr);
        CriticalSection_EntryWrapper guard(process_data.lock);
        process_data.full_update = false;
        process_data.added.clear();
        process_data.changed.clear();
        process_data.removed.clear();
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t kind = 0;
            uint32_t id = 0;
            // A missing kind or id never stands for process 0.
            if (!in.read(kind) || kind > 2)
                return fail(L"Received corrupt packet, or unknown protocol message");
            if (kind == 0) {
                if (!in.read(id))
                    return fail(L"net__difference_update::full:: Premature buffer ending hit");
                process_data.added.push_back(id);
                process_info__snapshot& s = process_data.map[id];
                s = process_info__snapshot();
                if (!s.read_packet(in, id))
                    return fail(L"net__difference_update::full:: Premature buffer ending hit");
                record_flags(s);
            } else if (kind == 1) {
                auto it = in.read(id) ? process_data.map.find(id) : process_data.map.end();
                if (it == process_data.map.end())
                    return fail(L"net__difference_update::partial:: Premature buffer ending hit");
                process_data.changed.push_back(id);
                if (!it->second.read_difference(in))
                    return fail(L"net__difference_update::partial:: Premature buffer ending hit");
                record_flags(it->second);
            } else {
                auto it = in.read(id) ? process_data.map.find(id) : process_data.map.end();
                if (it == process_data.map.end())
                    return fail(L"net__difference_update::remove:: Premature buffer ending hit");
                process_data.removed.push_back(id);
                process_data.map.erase(it);
            }
        }
        on_process_data(process_data);
        return;
    }

    case net_msg__type::server_log:
    case net_msg__type::server_log__complete: {
        if (type == net_msg__type::server_log__complete && log.clear__server)
            log.clear__server();
        uint32_t count = 0;
        if (!in.read(count))
            return fail(L"server_log:: Failed to unpack num_lines");
        for (uint32_t i = 0; i < count; ++i) {
            logbuf line;
            if (!line.read_packet(in))
                return fail(L"server_log:: Failed to unpack line, illegal argument or early termination");
            if (log.server)
                log.server(line, false);
        }
        return;
    }

    case net_msg__type::sys_info__update: {
        CriticalSection_EntryWrapper guard(cpu_stats.lock);
        net_msg__sys_sample sample;
        if (!net_msg__read_sys_sample(in, sample)) {
            cpu_stats.loads.clear();
            cpu_stats.total = cpu_stats.used = cpu_stats.available = 0;
            return fail(L"sys_info__update:: Premature buffer ending hit");
        }
        cpu_stats.loads = std::move(sample.loads);
        cpu_stats.total = sample.total;
        cpu_stats.used = sample.used;
        cpu_stats.available = sample.available;
        on_cpu_stats(cpu_stats, true);
        return;
    }

    case net_msg__type::sys_info__complete_history: {
        uint32_t count = 0;
        if (!in.read(count))
            return fail(L"sys_info__complete_history:: Failed to unpack data count");
        CriticalSection_EntryWrapper guard(cpu_stats.lock);
        // An empty record first, so the receiver starts its histories afresh.
        cpu_stats.loads.clear();
        cpu_stats.total = cpu_stats.used = cpu_stats.available = 0;
        on_cpu_stats(cpu_stats, true);
        for (uint32_t i = 0; i < count; ++i) {
            net_msg__sys_sample sample;
            if (!net_msg__read_sys_sample(in, sample)) {
                cpu_stats.loads.clear();
                cpu_stats.total = cpu_stats.used = cpu_stats.available = 0;
                return fail(L"sys_info__complete_history:: Premature buffer ending hit");
            }
            cpu_stats.loads = std::move(sample.loads);
            cpu_stats.total = sample.total;
            cpu_stats.used = sample.used;
            cpu_stats.available = sample.available;
            on_cpu_stats(cpu_stats, i + 1 == count);
        }
        log__client(logbuf__NORMAL(receive_header())
                        .append(logbuf::text(prefix + L"Received full sys_info history")));
        return;
    }

    case net_msg__type::variable__response: {
        uint32_t count = 0;
        if (!in.read(count))
            return fail(L"variable__response:: Failed to unpack data count");
        for (uint32_t i = 0; i < count; ++i) {
            std::wstring name, value;
            if (!in.read(name) || !in.read(value))
                return fail(L"variable__response:: Premature buffer ending hit");
            if (!net_msg__find_server_variable(name))
                return fail(L"variable__response:: Unrecognized variable type");
            log__client(logbuf__NORMAL(receive_header())
                            .append(logbuf::text(prefix + L"variable__response:: Processing response for \"" +
                                                 CStdStr<wchar_t>(name) + L"\"")));
            // From a copy: a listener may add or remove listeners (its lock is
            // re-entrant), and one removed meanwhile is not called.
            CriticalSection_EntryWrapper guard(listener_lock);
            const std::vector<std::pair<const uint32_t, listener_entry>> copy(listeners.begin(),
                                                                              listeners.end());
            for (const auto& [handle, entry] : copy) {
                const auto it = listeners.find(handle);
                if (it == listeners.end() || it->second.serial != entry.serial)
                    continue;
                entry.listener(name, value);
            }
        }
        return;
    }

    default:
        // Keep-alives need nothing; the judge refused every other type.
        return;
    }
}
