// What the server does with the frames a client sends on one connection: the
// handshake, process commands, variable requests and writes, keep-alives and
// every refusal. Runs on the connection's receive thread.
#include "protocol/net_frame.h"
#include "protocol/net_protocol.h"
#include "server/network_server.h"

#include <algorithm>
#include <chrono>
#include <thread>

void CQUM_Server__Impl::OnReceive__loop(CQUM_Server__connection& c)
{
    while (!OnReceive__looper(c)) {
    }
    unproven_incoming__count(c);
    c.state->packet__in.release_above(CQUM_Server__packet_keep_bytes);
    c.state->packet__reply.release_above(CQUM_Server__packet_keep_bytes);
}

void CQUM_Server__Impl::refuse(CQUM_Server__connection& c, const CStdStr<wchar_t>& line)
{
    log_line(logbuf__ERROR(LOGBUF__HEADER()).append(logbuf::text(line)));
    c.close();
}

void CQUM_Server__Impl::send_reply(CQUM_Server__connection& c, const std::wstring& name, const CStdStr<wchar_t>& text)
{
    Network_Packet& reply = c.state->packet__reply;
    net_msg__build_pairs(reply, net_msg__type::variable__response, {{name, text}});
    send_answer(c, reply);
}

void CQUM_Server__Impl::send_answer(CQUM_Server__connection& c, Network_Packet& reply)
{
    // The session key does not change once in force.
    if (NetSock__encode(reply, c.state->key.key, c.state->key.iv))
        NetSock__queue_encoded(reply, c);
    reply.release_above(CQUM_Server__packet_keep_bytes);
}

bool CQUM_Server__Impl::wait_for_own_share(CQUM_Server__connection& c)
{
    // A client behind with its own reading waits alone: nothing here is held
    // that another client needs.
    while (!c.is_stopping()) {
        if (c.send_own_size() <= CQUM_Server__send_share)
            return true;
        drop_if_stalled(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool CQUM_Server__Impl::wait_for_answer_room(CQUM_Server__connection& c)
{
    for (;;) {
        if (!wait_for_own_share(c))
            return false;
        if (send_pool.load() <= CQUM_Server__send_pool_limit)
            return true;
        drop_send_holders(c);
        if (send_pool.load() <= CQUM_Server__send_pool_limit)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool CQUM_Server__Impl::wait_for_answer_turn(CQUM_Server__connection& c)
{
    for (;;) {
        if (!wait_for_answer_room(c))
            return false;
        if (answers__lock.try_lock_for(std::chrono::milliseconds(100))) {
            if (send_pool.load() <= CQUM_Server__send_pool_limit)
                return true;
            answers__lock.unlock();
        }
    }
}

void CQUM_Server__Impl::drop_send_holders(const CQUM_Server__connection& asking)
{
    std::vector<std::pair<size_t, CQUM_Server__connection*>> holders;
    std::vector<CStdStr<wchar_t>> lines;
    std::vector<std::wstring> addresses;
    {
        // A connection in the set cannot be deleted while the lock is held.
        CriticalSection_EntryWrapper guard(connections__lock);
        for (auto& [h, unused] : connections__authenticated) {
            if (h == &asking || h->is_stopping() || h->send_slow_ms() <= CQUM_Server__send_hold_limit_ms)
                continue;
            const size_t queued = h->send_own_size();
            if (queued > CQUM_Server__send_share)
                holders.emplace_back(queued, h);
        }
        std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [queued, h] : holders) {
            if (send_pool.load() <= CQUM_Server__send_pool_limit)
                break;
            const uint32_t held = h->send_slow_ms();
            h->close();
            addresses.push_back(h->peer_address);
            lines.push_back(net_msg__peer_prefix(h->peer_address, h->peer_port) + L"dropped: its send queue (" +
                            CStdStr<wchar_t>(std::to_wstring(queued)) + L" bytes) moved less than " +
                            CStdStr<wchar_t>(std::to_wstring(NetSock__send_progress_bytes)) + L" bytes in " +
                            CStdStr<wchar_t>(std::to_wstring(held)) + L" ms while other clients' answers waited");
        }
    }
    for (size_t i = 0; i < lines.size(); ++i)
        peer_line(logbuf__WARNING(LOGBUF__HEADER()), addresses[i], L"send queue held", lines[i]);
}

bool CQUM_Server__Impl::OnReceive__looper(CQUM_Server__connection& c)
{
    if (c.is_stopping())
        return true;
    CQUM_Server__socket_instance& s = *c.state;
    if (!s.authenticated && first_frame__too_long(c)) {
        // Anyone can send one; it would hold the receive ring until the
        // handshake deadline, for every slot of the caps.
        c.close();
        peer_line(logbuf__ERROR(LOGBUF__HEADER()), c.peer_address, L"first frame too long",
                  net_msg__peer_prefix(c.peer_address, c.peer_port) +
                      L"Received oversized frame (longer than a first frame can be)");
        return true;
    }
    const NetSock__frame_result result = NetSock__receive_frame(s.packet__in, c, s.key.key, s.key.iv);
    if (result == NetSock__frame_result::incomplete)
        return true;
    const CStdStr<wchar_t> peer = net_msg__peer_prefix(c.peer_address, c.peer_port);
    if (result == NetSock__frame_result::ready) {
        c.idle_clocks.restart_frame();
        recent_connections.touch(TCP_ThreadedServer<CQUM_Server__socket_instance>::peer_name(c));
    }
    // Without a passphrase of its own the server admits nobody, whatever key
    // the first frame came under.
    if (!s.authenticated && !refusal__no_passphrase.empty()) {
        refuse(c, peer + L"auth:: " + refusal__no_passphrase);
        return true;
    }
    const net_msg__verdict verdict = net_msg__server_judge(result, s.authenticated != 0, s.packet__in, peer);
    if (s.authenticated && !s.proven && verdict.action != net_msg__action::close && !prove(c, peer))
        return true;
    switch (verdict.action) {
    case net_msg__action::close:
        if (s.proven) {
            refuse(c, verdict.log_line);
        } else {
            // Anyone can reach this far; a flood of them must not flood the log.
            c.close();
            const std::wstring& text = verdict.log_line;
            peer_line(logbuf__ERROR(LOGBUF__HEADER()), c.peer_address,
                      text.compare(0, peer.size(), peer) == 0 ? text.substr(peer.size()) : text, verdict.log_line);
        }
        return true;
    case net_msg__action::ignore:
        return false;
    case net_msg__action::authenticate:
        handshake(c, verdict.log_line);
        return false;
    case net_msg__action::handle:
        break;
    }
    switch (verdict.type) {
    case net_msg__type::client_immediate_action:
        return handle__commands(c, peer);
    case net_msg__type::variable__request:
        return handle__variable_request(c, peer);
    case net_msg__type::variable__write:
        return handle__variable_write(c, peer);
    default:
        refuse(c, peer + L"connected-session:: Illegal message type");
        return true;
    }
}

void CQUM_Server__Impl::unproven_incoming__count(CQUM_Server__connection& c)
{
    CQUM_Server__socket_instance& s = *c.state;
    const size_t holds = s.authenticated && !s.proven && !c.is_stopping() ? c.receive_buffered_size() : 0;
    const size_t counted =
        holds > CQUM_Server__unproven_frame_free ? holds - CQUM_Server__unproven_frame_free : 0;
    if (counted >= s.incoming_counted)
        unproven_incoming += counted - s.incoming_counted;
    else
        unproven_incoming -= s.incoming_counted - counted;
    s.incoming_counted = counted;
    if (counted == 0 || unproven_incoming.load() <= CQUM_Server__unproven_incoming_limit)
        return;
    c.close();
    unproven_incoming -= counted;
    s.incoming_counted = 0;
    peer_line(logbuf__WARNING(LOGBUF__HEADER()), c.peer_address, L"unproven unfinished frame",
              net_msg__peer_prefix(c.peer_address, c.peer_port) + L"dropped: its session is not proven and " +
                  CStdStr<wchar_t>(std::to_wstring(holds)) +
                  L" bytes of an unfinished frame wait, past what such sessions may hold together");
}

bool CQUM_Server__Impl::first_frame__too_long(CQUM_Server__connection& c)
{
    uint8_t head[4];
    if (!c.read_buffered(head, 4, true))
        return false;
    const uint64_t length =
        uint64_t(head[0]) | uint64_t(head[1]) << 8 | uint64_t(head[2]) << 16 | uint64_t(head[3]) << 24;
    // The challenge holds the token and the version: compressed and padded it
    // is a little longer than they are, never kilobytes longer.
    return length > 4096 + 2 * uint64_t(ss_wide_to_utf8(net_msg__auth_token()).size());
}

void CQUM_Server__Impl::handshake(CQUM_Server__connection& c, const CStdStr<wchar_t>& challenge_line)
{
    CQUM_Server__socket_instance& s = *c.state;
    listener->mark_progress(c);
    s.key_switch_ms = NetSock__steady_ms();
    s.authenticated = 1;
    s.challenge_line = challenge_line;
    // Sent under the passphrase key, then the session key is in force: what
    // goes to many sessions is encrypted under it on the way out.
    net_msg__server_send_session_key(c, s.key, s.packet__in);
    c.set_shared_key(s.key.key, s.key.iv);
    // The session takes part in the update cycle from now on: a client may
    // send nothing for 5 s and must have its state meanwhile. Until it is
    // proven it stays on the caps of peers that have not authenticated.
    CriticalSection_EntryWrapper guard(connections__lock);
    connections__authenticated[&c] = true;
}

bool CQUM_Server__Impl::prove(CQUM_Server__connection& c, const CStdStr<wchar_t>& peer)
{
    CQUM_Server__socket_instance& s = *c.state;
    // Past the authenticated caps the client is closed (the listener logs it).
    if (!listener->mark_authenticated(c)) {
        c.close();
        return false;
    }
    bool full_state_lines = false;
    {
        CriticalSection_EntryWrapper guard(connections__lock);
        s.proven = 1;
        full_state_lines = s.full_state_lines_waiting != 0;
        s.full_state_lines_waiting = 0;
    }
    // The handshake's lines (and those of a full state sent before the
    // proof) wait for it, so that replays, which never give it, write none.
    const auto header = LOGBUF__HEADER();
    log_line(logbuf__NORMAL(header).append(logbuf::text(s.challenge_line)));
    log_line(logbuf__NORMAL(header).append(logbuf::text(peer + L"sent auth-response")));
    if (full_state_lines)
        log_full_state_lines(c, header);
    recent_connections.mark_authenticated(TCP_ThreadedServer<CQUM_Server__socket_instance>::peer_name(c));
    return true;
}

bool CQUM_Server__Impl::handle__commands(CQUM_Server__connection& c, const CStdStr<wchar_t>& peer)
{
    net_msg::client_immediate_action batch;
    if (!batch.read_packet(c.state->packet__in)) {
        refuse(c, peer + L"net_msg::client_immediate_action:: Premature buffer ending hit");
        return true;
    }
    std::vector<process__network_command> commands = process__network_command__vector_copy(batch);
    for (const auto& command : commands) {
        if (command.opcode() > process_command__last_opcode) {
            refuse(c, peer + L"net_msg::client_immediate_action:: Illegal command opcode");
            return true;
        }
    }
    if (!commands.empty())
        sysinfo->queue_commands(commands);
    return false;
}

uint64_t CQUM_Server__Impl::answer__size_bound(Network_Packet& in)
{
    const uint32_t at = in.cursor;
    uint32_t count = 0;
    uint64_t bytes = 5;
    // Requests of many names are few and go the way of the large ones.
    if (!in.read(count) || count > 64)
        bytes = UINT64_MAX;
    for (uint32_t i = 0; i < count && bytes != UINT64_MAX; ++i) {
        std::wstring name;
        if (!in.read(name))
            break; // refused when it is answered
        uint64_t chars = 0;
        if (name == L"SERVER__whitelist_blacklist") {
            chars = firewall.text_size();
        } else if (name == L"SERVER__whitelist_blacklist__DEFAULTS") {
            CriticalSection_EntryWrapper guard(config__general__lock);
            chars = server_config__whitelist_blacklist__defaults(*config__general).size();
        } else if (name == L"SERVER__rules_parallel" || name == L"SERVER__rules_topdown") {
            CriticalSection_EntryWrapper guard(config__profile__lock);
            chars = (name == L"SERVER__rules_parallel" ? config__profile->SERVER__rules_parallel
                                                       : config__profile->SERVER__rules_topdown)
                        .value.size();
        } else if (name == L"SERVER__recent_connections") {
            chars = recent_connections.hex_text_size_bound();
        }
        // Two counts, and at most four bytes of UTF-8 a character.
        bytes += 8 + 4 * (uint64_t(name.size()) + chars);
    }
    in.cursor = at;
    return bytes;
}

bool CQUM_Server__Impl::handle__variable_request(CQUM_Server__connection& c, const CStdStr<wchar_t>& peer)
{
    const auto lookup = [this](const std::wstring& name, CStdStr<wchar_t>& value) {
        if (name == L"SERVER__whitelist_blacklist") {
            value = firewall.to_text();
        } else if (name == L"SERVER__whitelist_blacklist__DEFAULTS") {
            CriticalSection_EntryWrapper guard(config__general__lock);
            value = server_config__whitelist_blacklist__defaults(*config__general);
        } else if (name == L"SERVER__rules_parallel") {
            CriticalSection_EntryWrapper guard(config__profile__lock);
            value = rules__parallel.to_hex_text();
        } else if (name == L"SERVER__rules_topdown") {
            CriticalSection_EntryWrapper guard(config__profile__lock);
            value = rules__topdown.to_hex_text();
        } else if (name == L"SERVER__recent_connections") {
            value = recent_connections.to_hex_text();
        } else {
            return false;
        }
        return true;
    };
    uint32_t names = 0, logged = 0;
    const auto on_name = [&](uint32_t index, const std::wstring& name) {
        names = index + 1;
        if (index < CQUM_Server__request_names_logged && index >= logged)
            log_line(logbuf__NORMAL(LOGBUF__HEADER())
                         .append(logbuf::text(peer + L"net_msg::variable__request:: Processing request for \"" +
                                              CStdStr<wchar_t>(name) + L"\"")));
    };
    // None while the client's own queue is past its share, and none while the
    // queues of all clients together are past their bound. Large answers are
    // built one at a time: sixty clients asking at once would otherwise hold
    // sixty answers and their frames at once. A small one is built at once, so
    // a reading client never waits behind another's large one; should the
    // texts it names have grown past the size since, it is built again in turn.
    Network_Packet& in = c.state->packet__in;
    const uint32_t request_at = in.cursor;
    std::unique_lock<std::timed_mutex> turn(answers__lock, std::defer_lock);
    net_msg__request_result result = net_msg__request_result::too_large;
    if (answer__size_bound(in) <= CQUM_Server__small_answer_bytes) {
        if (!wait_for_answer_room(c))
            return true;
        // The client was not idle while its request waited; the server was.
        c.idle_clocks.restart_frame();
        result = net_msg__answer_variable_request(in, c.state->packet__reply, CQUM_Server__small_answer_bytes,
                                                  lookup, on_name);
        logged = names;
    }
    if (result == net_msg__request_result::too_large) {
        in.cursor = request_at;
        if (!wait_for_answer_turn(c))
            return true;
        turn = std::unique_lock<std::timed_mutex>(answers__lock, std::adopt_lock);
        c.idle_clocks.restart_frame();
        result = net_msg__answer_variable_request(in, c.state->packet__reply, CQUM_Server__variable_answer_limit,
                                                  lookup, on_name);
    }
    switch (result) {
    case net_msg__request_result::premature:
        refuse(c, peer + L"net_msg::variable__request:: Premature buffer ending hit");
        return true;
    case net_msg__request_result::unknown_name:
        refuse(c, peer + L"net_msg::variable__request:: Unknown variable requested");
        return true;
    case net_msg__request_result::too_large:
        refuse(c, peer + L"net_msg::variable__request:: The answer would pass " +
                      CStdStr<wchar_t>(std::to_wstring(CQUM_Server__variable_answer_limit)) + L" bytes");
        return true;
    case net_msg__request_result::answered:
        break;
    }
    if (names > CQUM_Server__request_names_logged)
        log_line(logbuf__NORMAL(LOGBUF__HEADER())
                     .append(logbuf::text(peer + L"net_msg::variable__request:: Processing request for " +
                                          CStdStr<wchar_t>(std::to_wstring(names - CQUM_Server__request_names_logged)) +
                                          L" more names")));
    send_answer(c, c.state->packet__reply);
    return false;
}

bool CQUM_Server__Impl::write_rule_set(CQUM_Server__connection& c, const CStdStr<wchar_t>& peer,
                                       const std::wstring& name, const std::wstring& value, bool parallel)
{
    const auto header = LOGBUF__HEADER();
    const wchar_t* what = parallel ? L"parallel rules" : L"top-down rules";
    const wchar_t* state_text = parallel ? L"parallel rules state" : L"top-down rules state";
    process_rule__list incoming;
    if (!incoming.from_hex_text(value)) {
        refuse(c, peer + L"net_msg::variable__write:: Failed to load " + what +
                      L" changes -- no modification will be made");
        return false;
    }
    CStdStr<wchar_t> text;
    {
        CriticalSection_EntryWrapper guard(config__profile__lock);
        process_rule__list& target = parallel ? rules__parallel : rules__topdown;
        target = incoming;
        resync_rules();
        text = target.to_hex_text();
        (parallel ? config__profile->SERVER__rules_parallel : config__profile->SERVER__rules_topdown)
            .set__text(text);
    }
    log_line(logbuf__NORMAL(header).append(
        logbuf::text(peer + L"net_msg::variable__write:: Successfully updated the " + what)));
    log_line(logbuf__NORMAL(header).append(logbuf::text(peer + L"net_msg::variable__write:: Echoing " +
                                                        state_text + L" back to client (confirmation)")));
    send_reply(c, name, text);
    return true;
}

bool CQUM_Server__Impl::handle__variable_write(CQUM_Server__connection& c, const CStdStr<wchar_t>& peer)
{
    const auto header = LOGBUF__HEADER();
    Network_Packet& in = c.state->packet__in;
    uint32_t n = 0;
    if (!in.read(n)) {
        refuse(c, peer + L"net_msg::variable__write:: Failed to unpack num_items");
        return true;
    }
    for (uint32_t i = 0; i < n; ++i) {
        std::wstring name, value;
        if (!in.read(name) || !in.read(value)) {
            refuse(c, peer + L"net_msg::variable__write:: Premature buffer ending hit");
            return true;
        }
        if (name == L"SERVER__whitelist_blacklist") {
            CStdStr<wchar_t> report, text;
            {
                // The rules in force and their stored text change together.
                CriticalSection_EntryWrapper guard(config__general__lock);
                report = firewall.load_text(value);
                text = firewall.to_text();
                config__general->SERVER__whitelist_blacklist.set__text(text);
            }
            if (!report.empty())
                log_line(logbuf__ERROR(header).append(logbuf::text(
                    peer + L"net_msg::variable__write:: Failed to load firewall changes\n" + report)));
            else
                log_line(logbuf__NORMAL(header).append(
                    logbuf::text(peer + L"net_msg::variable__write:: Successfully updated the firewall")));
            log_line(logbuf__NORMAL(header).append(logbuf::text(
                peer + L"net_msg::variable__write:: Echoing firewall status back to client (confirmation)")));
            send_reply(c, name, text);
        } else if (name == L"SERVER__rules_parallel" || name == L"SERVER__rules_topdown") {
            // A rule list that cannot be read closes the connection; the
            // pairs after it are not handled.
            if (!write_rule_set(c, peer, name, value, name == L"SERVER__rules_parallel"))
                return true;
        }
    }
    return false;
}
