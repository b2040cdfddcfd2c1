#include "server/network_server.h"

#include "foundation/console_trace.h"
#include "platform/heap.h"
#include "protocol/net_frame.h"
#include "protocol/net_protocol.h"
#include "server/credentials_file.h"

#include <algorithm>

CQUM_Server__Impl::CQUM_Server__Impl(CQUM_Server__options options_in) : options(std::move(options_in))
{
    // Answers, frames and send rings of megabytes come and go on many
    // connections' threads; each must go back to the system when freed.
    heap__return_large_blocks_at_once();
    // Lines go to the clients through the relay and to the console trace (the
    // journal under a service manager, the terminal otherwise), which stamps
    // its own date-time in front of the line's header.
    log = [this](const logbuf& line, bool carry_style) {
        {
            CriticalSection_EntryWrapper guard(log_relay.log_relay__lock);
            log_relay.push(line, carry_style);
        }
        CStdStr<wchar_t> header, message;
        if (server_log_relay::console_parts(line, header, message))
            console_trace__write(header, message);
        else
            console_trace__write(L"QUM", line.to_text());
    };
    config__general = std::make_unique<QUM__server_config__GENERAL>(log, options.config_folder);
    config__profile = std::make_unique<QUM__server_config__PROFILE>(log, options.config_folder);
    sysinfo = options.make_process_source ? options.make_process_source(log)
                                          : server__make_default_process_source(log);
    listener = std::make_unique<TCP_ThreadedServer<CQUM_Server__socket_instance>>(true);

    const auto header = LOGBUF__HEADER();
    log_line(logbuf__WARNING(header).append(
        logbuf::format(L"QUM Server-Service Version %ls", CQUM_Server__version)));
    log_line(logbuf__NORMAL(header).append(logbuf::text(L"INIT buffers")));
    stop_event.Reset();
    {
        CriticalSection_EntryWrapper guard(log_relay.log_relay__lock);
        log_relay.backlog_capacity = CQUM_Server__log_backlog_lines;
    }
    listener->OnReceive = [this](CQUM_Server__connection& c) { OnReceive__loop(c); };
    listener->OnPeriodic = [this](CQUM_Server__connection& c) { OnPeriodic(c); };
    listener->OnConnect = [this](CQUM_Server__connection& c) { OnConnect(c); };
    listener->OnDisconnect = [this](CQUM_Server__connection& c) { OnDisconnect(c); };
    listener->OnAdmit = [this](const std::wstring& address, uint16_t port) { return OnAdmit(address, port); };
    listener->OnRefused = [this](const CStdStr<wchar_t>& text) {
        log_line(logbuf__WARNING(LOGBUF__HEADER()).append(logbuf::text(text)));
    };
    listener->reap_fence = [this] {
        CriticalSection_EntryWrapper pass(broadcast__lock);
        CriticalSection_EntryWrapper sample(sample__wake_lock);
    };
    listener->bind_retry_ms = options.bind_retry_ms;
    reload_firewall();
    {
        CriticalSection_EntryWrapper guard(config__profile__lock);
        const auto& parallel = config__profile->SERVER__rules_parallel.value;
        const auto& topdown = config__profile->SERVER__rules_topdown.value;
        // An empty text is an empty list, as a fresh installation has.
        if (!parallel.empty() && !rules__parallel.from_hex_text(parallel))
            log_line(logbuf__ERROR(header).append(
                logbuf::text(L"Encountered an error while reading parallel rules")));
        if (!topdown.empty() && !rules__topdown.from_hex_text(topdown))
            log_line(logbuf__ERROR(header).append(
                logbuf::text(L"Encountered an error while reading top-down rules")));
        resync_rules();
    }
    log_line(logbuf__NORMAL(header).append(logbuf::text(L"Started config-save worker")));
    thread__config_save = std::thread([this] { ConfigSaveThread__callback(); });
}

bool CQUM_Server__Impl::start()
{
    const auto header = LOGBUF__HEADER();
    recent_connections.clear();
    const CStdStr<wchar_t> credentials =
        options.credentials_path.empty() ? credentials_file__default_path() : options.credentials_path;
    credentials_file__apply_at_start(*config__general, config__general__lock, credentials, log, header);
    {
        CriticalSection_EntryWrapper guard(config__general__lock);
        server_key.derive_from_passphrase(config__general->SERVER__encryption_phrase.value);
        port_in_use = options.port_override ? options.port_override : config__general->SERVER__port.value;
        if (server_config__passphrase_missing(*config__general)) {
            // Saved at once: the unreadable file goes aside and a restart
            // finds the file without a passphrase, never the built-in one.
            commit_config(*config__general, config__general__lock);
            refusal__no_passphrase = server_config__passphrase_missing_text(*config__general, credentials);
            log_line(logbuf__ERROR(header).append(logbuf::text(refusal__no_passphrase)));
        } else {
            refusal__no_passphrase.clear();
            server_config__warn_default_passphrase(*config__general, log, credentials);
        }
    }
    log_line(logbuf__NORMAL(header).append(logbuf::format(L"[:%u] => starting server", port_in_use)));
    // The listener reports bound or failed before start returns (after its
    // retries), so the line below tells the truth.
    const bool listening = listener->start(port_in_use);
    if (!listening)
        log_line(logbuf__ERROR(header).append(logbuf::format(L"ERROR: %ls", listener->error_text().c_str())));
    else
        log_line(logbuf__NORMAL(header).append(logbuf::format(L"[:%u] => listening", port_in_use)));
    if (!thread__update.joinable()) {
        log_line(logbuf__NORMAL(header).append(logbuf::text(L"Handoff => poller-thread")));
        thread__update = std::thread([this] { update__callback(); });
        thread__sampler = std::thread([this] { sampler__callback(); });
    }
    return listening;
}

CQUM_Server__Impl::~CQUM_Server__Impl()
{
    log_line(logbuf__NORMAL(LOGBUF__HEADER()).append(logbuf::text(L"terminating...")));
    stop_event.Set();
    if (thread__update.joinable())
        thread__update.join();
    if (thread__sampler.joinable())
        thread__sampler.join();
    if (thread__config_save.joinable())
        thread__config_save.join();
    if (process_map__previous) {
        sysinfo->recycle_process_map(process_map__previous);
        process_map__previous = nullptr;
    }
    // Every connection goes now, while the locks, the relay and the firewall
    // that its callbacks use still exist.
    listener->stop();
    listener.reset();
    sysinfo.reset();
}

void CQUM_Server__Impl::peer_line(logbuf start, const std::wstring& address, const std::wstring& kind,
                                  const CStdStr<wchar_t>& text)
{
    const CStdStr<wchar_t> line = listener->refusal_log().gate(address, kind, text);
    if (!line.empty())
        log_line(start.append(logbuf::text(line)));
}

bool CQUM_Server__Impl::OnAdmit(const std::wstring& address, uint16_t port)
{
    bool decided = false;
    if (firewall.allows(address, decided))
        return true;
    // A block line the administrator wrote is the decision itself: the peer
    // is closed without a line and is not listed. Only a peer that no line
    // decided on is named, so that the administrator can see whom to allow.
    if (decided)
        return false;
    peer_line(logbuf__WARNING(LOGBUF__HEADER()), address, L"connect blocked",
              net_msg__peer_prefix(address, port) + L"firewall rules:: connect blocked");
    CStdStr<wchar_t> remote = address;
    remote += L":" + CStdStr<wchar_t>(std::to_wstring(port));
    recent_connections.touch(remote);
    return false;
}

void CQUM_Server__Impl::OnConnect(CQUM_Server__connection& c)
{
    // The firewall has admitted the peer already (OnAdmit). Peers that
    // reconnect in a loop would flood the backlog with these lines, so they
    // are limited as the refusals are.
    const auto peer = net_msg__peer_prefix(c.peer_address, c.peer_port);
    if (c.peer_address == L"127.0.0.1")
        peer_line(logbuf__WARNING(LOGBUF__HEADER()), c.peer_address, L"connect allowed",
                  peer + L"firewall rules:: connect allowed (*loopback is always allowed*)");
    else
        peer_line(logbuf__NORMAL(LOGBUF__HEADER()), c.peer_address, L"connect allowed",
                  peer + L"firewall rules:: connect allowed");
    recent_connections.touch(TCP_ThreadedServer<CQUM_Server__socket_instance>::peer_name(c));
    c.state->key = server_key;
    c.count_sends_in(&send_pool);
}

void CQUM_Server__Impl::OnPeriodic(CQUM_Server__connection& c)
{
    // Only whole frames count as the peer being alive; trickled bytes do not.
    const CStdStr<wchar_t> line =
        net_msg__periodic(c, c.state->authenticated != 0, c.state->key, c.state->packet__reply, true);
    if (!line.empty() && c.state->proven)
        log_line(logbuf__ERROR(LOGBUF__HEADER()).append(logbuf::text(line)));
    else if (!line.empty())
        peer_line(logbuf__ERROR(LOGBUF__HEADER()), c.peer_address, L"connection timeout", line);
    drop_if_behind(c, true);
    drop_if_stalled(c);
}

void CQUM_Server__Impl::drop_if_behind(CQUM_Server__connection& c, bool on_receive_thread)
{
    if (c.is_stopping())
        return;
    // Its state and the messages between it and its coming are not counted.
    const uint64_t behind = c.stream_waiting_beyond_state();
    int64_t held_ms = 0;
    if (on_receive_thread) {
        int64_t& since = c.state->behind_since_ms;
        const int64_t now = NetSock__steady_ms();
        if (behind <= CQUM_Server__behind_bytes)
            since = 0;
        else if (since == 0)
            since = now;
        held_ms = since ? now - since : 0;
    }
    CStdStr<wchar_t> why;
    if (behind > CQUM_Server__behind_most_bytes)
        why = L" (more than " + CStdStr<wchar_t>(std::to_wstring(CQUM_Server__behind_most_bytes)) + L")";
    else if (held_ms > int64_t(CQUM_Server__behind_ms))
        why = L" (more than " + CStdStr<wchar_t>(std::to_wstring(CQUM_Server__behind_bytes)) + L" for " +
              CStdStr<wchar_t>(std::to_wstring(held_ms)) + L" ms)";
    else
        return;
    c.close();
    peer_line(logbuf__WARNING(LOGBUF__HEADER()), c.peer_address, L"fell behind",
              net_msg__peer_prefix(c.peer_address, c.peer_port) + L"dropped: " +
                  CStdStr<wchar_t>(std::to_wstring(behind)) + L" bytes wait for it beyond its state" + why);
}

void CQUM_Server__Impl::drop_if_stalled(CQUM_Server__connection& c)
{
    const uint32_t stalled = c.send_stalled_ms();
    const uint32_t stall_limit = c.state->authenticated && !c.state->proven
                                     ? CQUM_Server__unproven_stall_limit_ms
                                     : CQUM_Server__send_stall_limit_ms;
    if (stalled > stall_limit && !c.is_stopping()) {
        const size_t queued = c.send_queued_size();
        c.close();
        peer_line(logbuf__WARNING(LOGBUF__HEADER()), c.peer_address, L"send stalled",
                  net_msg__peer_prefix(c.peer_address, c.peer_port) +
                      L"dropped: it took nothing of its send queue (" +
                      CStdStr<wchar_t>(std::to_wstring(queued)) + L" bytes) for " +
                      CStdStr<wchar_t>(std::to_wstring(stalled)) + L" ms");
    }
}

void CQUM_Server__Impl::OnDisconnect(CQUM_Server__connection& c)
{
    const auto header = LOGBUF__HEADER();
    const auto peer = net_msg__peer_prefix(c.peer_address, c.peer_port);
    if (c.drop_reason() == NetSock__drop_reason::send_queue_full)
        peer_line(logbuf__WARNING(header), c.peer_address, L"send queue full",
                  peer + L"dropped: its send queue passed " +
                      CStdStr<wchar_t>(std::to_wstring(c.send_capacity())) + L" bytes");
    else if (c.drop_reason() == NetSock__drop_reason::receive_overflow)
        peer_line(logbuf__WARNING(header), c.peer_address, L"receive overflow",
                  peer + L"dropped: its data overflowed the receive buffer");
    if (c.state->proven)
        log_line(logbuf__WARNING(header).append(logbuf::text(peer + L"socket-disconnect")));
    else
        peer_line(logbuf__WARNING(header), c.peer_address, L"socket-disconnect", peer + L"socket-disconnect");
    unproven_incoming -= c.state->incoming_counted;
    c.state->incoming_counted = 0;
    if (c.state->authenticated) {
        // A send pass that took it before it left may still use it: the
        // reaper waits that out (reap_fence) before deleting it, so that its
        // threads end, and its slot frees, without waiting for the pass.
        CriticalSection_EntryWrapper guard(connections__lock);
        connections__authenticated.erase(&c);
    }
}

std::vector<CQUM_Server__connection*> CQUM_Server__Impl::unproven_states__due()
{
    struct address_turn {
        uint32_t served = 0; // its sessions not yet proven that have their state
        int64_t last = 0;    // when one of them last got it
        std::vector<std::pair<int64_t, CQUM_Server__connection*>> waiting;
    };
    std::map<std::wstring, address_turn> turns;
    size_t queued = 0;
    for (auto& [c, unused] : connections__authenticated) {
        const CQUM_Server__socket_instance& s = *c->state;
        if (s.proven || c->is_stopping())
            continue;
        address_turn& a = turns[c->peer_address];
        if (s.full_state_sent) {
            ++a.served;
            queued += c->send_queued_size();
        } else {
            a.waiting.emplace_back(s.key_switch_ms, c);
        }
    }
    std::erase_if(unproven_states__turns, [&](const auto& t) { return !turns.count(t.first); });
    std::vector<std::pair<std::wstring, address_turn*>> order;
    for (auto& [address, a] : turns) {
        const auto last = unproven_states__turns.find(address);
        a.last = last == unproven_states__turns.end() ? 0 : last->second;
        if (!a.waiting.empty()) {
            std::sort(a.waiting.begin(), a.waiting.end(),
                      [](const auto& x, const auto& y) { return x.first > y.first; });
            order.emplace_back(address, &a);
        }
    }
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
        return x.second->served != y.second->served ? x.second->served < y.second->served
                                                    : x.second->last < y.second->last;
    });
    // One per address in that order, round after round.
    std::vector<CQUM_Server__connection*> due;
    const int64_t now = NetSock__steady_ms();
    // Counted at the size of the state they would be handed; none is handed
    // while none is ready (and one at a time while its size is not known).
    const size_t state_bytes = full_state.state_bytes(broadcast_stream);
    const size_t most = state_bytes == 0
                            ? 1
                            : std::clamp<size_t>(CQUM_Server__unproven_state_bytes_per_cycle / state_bytes, 1,
                                                 CQUM_Server__unproven_states_per_cycle);
    for (size_t round = 0; due.size() < most; ++round) {
        bool any = false;
        for (auto& [address, a] : order) {
            if (due.size() >= most || queued >= CQUM_Server__unproven_pool_limit)
                break;
            if (round >= a->waiting.size())
                continue;
            due.push_back(a->waiting[round].second);
            unproven_states__turns[address] = now;
            any = true;
        }
        if (!any || queued >= CQUM_Server__unproven_pool_limit)
            break;
    }
    std::sort(due.begin(), due.end());
    return due;
}

void CQUM_Server__Impl::reload_firewall()
{
    CriticalSection_EntryWrapper guard(config__general__lock);
    const CStdStr<wchar_t> report = firewall.load_text(config__general->SERVER__whitelist_blacklist.value);
    if (!report.empty())
        log_line(logbuf__ERROR(LOGBUF__HEADER()).append(logbuf::text(report)));
}

void CQUM_Server__Impl::resync_rules()
{
    log_line(logbuf__NORMAL(LOGBUF__HEADER()).append(logbuf::text(L"Loading rulesets...")));
    sysinfo->set_rules(rules__parallel, rules__topdown);
}

void CQUM_Server__Impl::commit_config(CBase_ConfigFile& config, CriticalSection_Wrapper& lock)
{
    CriticalSection_EntryWrapper guard(lock);
    if (!config.is_dirty())
        return;
    const auto header = LOGBUF__HEADER();
    CStdStr<wchar_t> message;
    if (config.commit(&message)) {
        log_line(logbuf__NORMAL(header).append(logbuf::text(message)));
    } else {
        log_line(logbuf__ERROR(header).append(logbuf::text(message)));
        log_line(logbuf__WARNING(header).append(logbuf::text(L"Will try again in a bit...")));
    }
}

void CQUM_Server__Impl::ConfigSaveThread__save_lambda()
{
    commit_config(*config__general, config__general__lock);
    commit_config(*config__profile, config__profile__lock);
}

void CQUM_Server__Impl::ConfigSaveThread__callback()
{
    for (;;) {
        ConfigSaveThread__save_lambda();
        if (stop_event.Wait(5000) == 0 || stop_event.IsSet())
            break;
    }
    CriticalSection_EntryWrapper general(config__general__lock);
    CriticalSection_EntryWrapper profile(config__profile__lock);
    ConfigSaveThread__save_lambda();
}

CQUM_Server::CQUM_Server(CQUM_Server__options options) : p(new CQUM_Server__Impl(std::move(options))) {}

CQUM_Server::~CQUM_Server()
{
    delete p;
}

bool CQUM_Server::start()
{
    return p->start();
}
