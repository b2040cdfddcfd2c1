// The update thread: the sender of every broadcast but the samples (the
// sampler's). Each message is built and compressed once per cycle, outside the
// connections lock, and appended to the stream that every client in
// differential mode walks; each client's own
// sender encrypts it under that client's key as the client reads. The cycle's
// work does not grow with the number of clients beyond waking them.
#include "protocol/net_frame.h"
#include "protocol/net_protocol.h"
#include "protocol/path_cut.h"
#include "server/list_text_budget.h"
#include "server/network_server.h"

#include <algorithm>

#include <chrono>

CQUM_Server__Impl::broadcast__target_list CQUM_Server__Impl::broadcast__targets(bool take_full_state)
{
    broadcast__target_list targets;
    CriticalSection_EntryWrapper guard(connections__lock);
    // A session not yet proven waits for its turn, with nothing sent to it.
    const auto due = take_full_state ? unproven_states__due() : std::vector<CQUM_Server__connection*>{};
    targets.reserve(connections__authenticated.size());
    for (auto& [c, unused] : connections__authenticated) {
        const CQUM_Server__socket_instance& s = *c->state;
        if (s.full_state_sent == 0 && !s.proven && !std::binary_search(due.begin(), due.end(), c))
            continue;
        targets.emplace_back(c, s.full_state_sent ? broadcast__kind::differences : broadcast__kind::waiting);
    }
    return targets;
}

void CQUM_Server__Impl::broadcast__take_full_states(broadcast__target_list& targets)
{
    CriticalSection_EntryWrapper guard(connections__lock);
    for (auto& [c, kind] : targets) {
        if (kind != broadcast__kind::waiting)
            continue;
        CQUM_Server__socket_instance& s = *c->state;
        s.full_state_sent = 1;
        // A replay never proves its session, so it writes no lines.
        s.full_state_lines_waiting = s.proven ? 0 : 1;
        kind = s.proven ? broadcast__kind::full_state : broadcast__kind::full_state_unlogged;
    }
}

void CQUM_Server__Impl::log_full_state_lines(const CQUM_Server__connection& c, const CStdStr<wchar_t>& header)
{
    const auto peer = net_msg__peer_prefix(c.peer_address, c.peer_port);
    log_line(logbuf__NORMAL(header).append(logbuf::text(peer + L"sending full state")));
    log_line(logbuf__NORMAL(header).append(logbuf::text(peer + L"transition to differential mode")));
}

// A newcomer's processes, list and the messages behind it, leave room behind
// a list at its hard bound.
static_assert(full_state__cache::most_state_bytes >= list_text_budget__hard_bytes + (size_t(8) << 20));

namespace
{
constexpr size_t diff__log_chars = 1024;
// The payload of one part of a large difference.
constexpr size_t diff__part_bytes = size_t(1) << 20;
} // namespace

CStdStr<wchar_t> diff__log_text(const CStdStr<wchar_t>& text)
{
    if (text.find_first_of(L"\r\n") == CStdStr<wchar_t>::npos)
        return text;
    CStdStr<wchar_t> out;
    out.reserve(text.size() + 8);
    for (const wchar_t c : text) {
        if (c == L'\r')
            out += L"\\r";
        else if (c == L'\n')
            out += L"\\n";
        else
            out += c;
    }
    return out;
}

void CQUM_Server__Impl::broadcast(Network_Packet& packet)
{
    if (packet.payload.empty() || !NetSock__compress(packet))
        return;
    broadcast_stream.append(NetSock__share(packet));
}

namespace
{
// The room a burst's message took stays with a packet that is emptied each
// cycle, and resident; the next large message takes it again.
void fit_room(Network_Packet& packet)
{
    if (packet.payload.capacity() > 2 * packet.payload.size() + (size_t(1) << 20))
        byte_vector(packet.payload).swap(packet.payload);
}

// Wakes the senders of a pass's targets however the pass ends; those in
// differential mode are held to how far behind they may fall meanwhile.
template <typename Targets, typename Behind> struct wake_targets {
    const Targets& targets;
    Behind behind;
    ~wake_targets()
    {
        for (const auto& target : targets) {
            target.first->stream_grew();
            target.first->wake_sender();
            behind(*target.first);
        }
    }
};
} // namespace

bool CQUM_Server__Impl::update__wait(server__process_map*& map)
{
    map = nullptr;
    const uint32_t period = sysinfo->update_interval();
    CWaitableObject* published = sysinfo->map_published();
    if (!published) {
        if (stop_event.Wait(period) == 0 || stop_event.IsSet())
            return false;
        map = sysinfo->take_process_map();
        return true;
    }
    // The cycle follows the pass that published, so a change found by a pass
    // leaves at once instead of waiting up to a period for a clock of the
    // cycle's own; the passes keep the period. A poller that publishes
    // nothing for two periods still gets the newcomers their states.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * period);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        CWaitableObject::WaitForMultiple({&stop_event, published}, uint32_t(left.count()), false);
        if (stop_event.IsSet())
            return false;
        if (published->IsSet()) {
            // Reset before taking: a map published after the take sets it again.
            published->Reset();
            if ((map = sysinfo->take_process_map()) != nullptr)
                return true;
        }
    }
    map = sysinfo->take_process_map();
    return true;
}

void CQUM_Server__Impl::update__callback()
{
    server__process_map* m = sysinfo->take_process_map();
    for (;;) {
        {
            // Each sender is woken once a cycle, when the cycle's last message
            // is in the stream: it then writes them all, and its client wakes
            // once for them.
            CriticalSection_EntryWrapper pass(broadcast__lock);
            auto targets = broadcast__targets(true);
            const auto behind = [this](CQUM_Server__connection& c) { drop_if_behind(c, false); };
            wake_targets<decltype(targets), decltype(behind)> wake{targets, behind};
            if (m) {
                // The previous map stays what clients hold until another
                // one reaches them: what a map that went to nobody changed
                // then goes in the next difference.
                if (update__internal(*m, targets)) {
                    if (process_map__previous)
                        sysinfo->recycle_process_map(process_map__previous);
                    process_map__previous = m;
                } else {
                    sysinfo->recycle_process_map(m);
                }
            } else if (!targets.empty()) {
                // No new map yet (a pass over thousands of new processes on a
                // loaded machine takes seconds): a newcomer gets its state
                // now rather than after that pass, as the stream behind it
                // brings every change since.
                full_state__serve_without_map(targets);
            }
            for (Network_Packet* p :
                 {&packet__processes, &packet__history, &packet__log_complete, &packet__log_new})
                fit_room(*p);
        }
        if (!update__wait(m))
            break;
    }
}

void CQUM_Server__Impl::diff__log(const wchar_t* what, unsigned long id, const process_info__snapshot& s)
{
    // Each piece is cut like any formatted text, so a long path or command
    // line cannot make the line unbounded; line breaks inside them are shown
    // as text, so another user's program cannot start a line of its own in
    // the log.
    // The line is cut at its format's length plus 1022 characters anyway:
    // escaping and formatting the rest of a long command line, for every
    // process of a burst, only held the differences of the next cycle back.
    // A path keeps its program's name, as the list cuts it.
    const CStdStr<wchar_t> path = diff__log_text(
                               path_cut__text(s.path, path_cut__within_chars(s.path, diff__log_chars))),
                           command_line = diff__log_text(s.command_line.str().substr(0, diff__log_chars));
    log_line(logbuf__NORMAL(LOGBUF__HEADER())
                 .append(logbuf::format(L"Process %ls PID[%u]: ", what, unsigned(id)))
                 .append(logbuf::format(L"\"%ls\"", path.c_str()))
                 .append(logbuf::format(L" : cmdline[%ls]", command_line.c_str())));
}

bool CQUM_Server__Impl::update__internal(const server__process_map& map, broadcast__target_list& targets)
{
    packet__processes.reset();
    packet__history.reset();
    packet__log_complete.reset();
    packet__log_new.reset();
    packet__pacekeeper.reset();

    if (targets.empty()) {
        list_text_budget__forget(map);
        full_state.clear();
        return true;
    }
    ++cycle_number;
    // A list past what a client accepts goes to nobody: a client waiting for
    // its full state keeps waiting, the others keep the previous map. One of
    // more processes than a client takes is not looked at further.
    list_text_budget__result budget;
    if (map.size() <= message_bound__processes)
        budget = list_text_budget__assign(map, process_map__previous);
    const bool sent = list__within_bounds(map, budget.bytes);
    full_state.collect(broadcast_stream);
    const bool waiting = std::any_of(targets.begin(), targets.end(),
                                     [](const auto& t) { return t.second == broadcast__kind::waiting; });
    // A large state (a list past CQUM_Server__full_state_inline_bytes) is kept
    // ready while any client is connected, so that a newcomer need not wait
    // for its compression (a second at 16 MiB); a newer one is made for
    // newcomers once the messages behind it have grown, and once they have
    // taken half the room a newcomer may be handed, so that one is ready
    // before this one is given up. An idle machine's messages wear one out
    // after a minute, a busy one's sooner. A small one is made in the cycle
    // of a newcomer that finds none fresh, and given up once the messages
    // behind it outgrow it.
    const bool large = budget.bytes > CQUM_Server__full_state_inline_bytes;
    if (!large && full_state.crowded(broadcast_stream, cycle_number))
        full_state.clear();
    const bool wanted =
        waiting ? !full_state.ready() || full_state.stale(broadcast_stream, cycle_number)
                : large && (!full_state.ready() || full_state.crowded(broadcast_stream, cycle_number));
    const bool make_state = sent && wanted && full_state.may_build();
    // Differences are made for the clients in differential mode and for the
    // state kept or in the making; none before the first client has a state
    // (the first cycle would list every process as new).
    const bool differences_wanted = full_state.ready() || full_state.building() ||
                                    std::any_of(targets.begin(), targets.end(), [](const auto& t) {
                                        return t.second == broadcast__kind::differences;
                                    });

    // The differences go out first; the log lines about them are written
    // after (under heavy churn, thousands of them), reach the relay and go
    // out in this cycle's new-lines message.
    struct change {
        const wchar_t* what;
        unsigned long id;
        const process_info__snapshot* s;
    };
    std::vector<change> changes;
    if (sent && differences_wanted) {
        size_t count_at = net_msg__begin_counted(packet__processes, net_msg__type::difference_update);
        uint32_t count = 0;
        // A large difference (a burst of thousands of new processes with
        // long command lines: tens of megabytes) goes in parts, each out as
        // soon as it is made: the senders start on it while the rest is
        // built, and a sample taken meanwhile goes between two parts rather
        // than behind the whole. A removal and the addition of the same id
        // stay in one part. Clients apply each part as any difference.
        const auto next_part = [&] {
            if (packet__processes.payload.size() < diff__part_bytes)
                return;
            net_msg__patch_count(packet__processes, count_at, count);
            broadcast(packet__processes);
            for (const auto& [c, kind] : targets)
                if (kind == broadcast__kind::differences)
                    c->stream_grew();
            packet__processes.reset();
            count_at = net_msg__begin_counted(packet__processes, net_msg__type::difference_update);
            count = 0;
        };
        if (process_map__previous)
            for (auto& [id, q] : *process_map__previous)
                q->matched = 0;
        for (const auto& [id, s] : map) {
            next_part();
            process_info__snapshot* q = nullptr;
            if (process_map__previous) {
                auto it = process_map__previous->find(id);
                if (it != process_map__previous->end())
                    q = it->second;
            }
            if (q && q->start_time == s->start_time && q->identity_generation == s->identity_generation) {
                q->matched = 1;
                if (std::binary_search(budget.resent.begin(), budget.resent.end(), id)) {
                    // Clients hold another command line or icon than the list
                    // gives this process now: the record goes again, in place
                    // of theirs.
                    packet__processes.append(uint8_t(2));
                    packet__processes.append(uint32_t(id));
                    packet__processes.append(uint8_t(0));
                    packet__processes.append(uint32_t(id));
                    s->write_wire(packet__processes);
                    count += 2;
                    continue;
                }
                packet__processes.append(uint8_t(1));
                packet__processes.append(uint32_t(id));
                s->write_difference(packet__processes, *q);
                ++count;
                continue;
            }
            // A kernel thread that took up other work has another name: the
            // same process, sent as an exec is but not logged (a machine
            // renames several a second).
            const bool renamed = q && q->start_time == s->start_time && q->kernel_thread && s->kernel_thread;
            if (q) {
                // The id now names another program: a new process on a reused
                // id, or an exec that kept the pid and gave it a new image.
                // Either way the old one goes and the new one comes, next to
                // each other, so a list that only adds and removes ends with
                // one row.
                q->matched = 1;
                packet__processes.append(uint8_t(2));
                packet__processes.append(uint32_t(id));
                ++count;
                if (!renamed)
                    changes.push_back({L"REMOVED", id, q});
            }
            packet__processes.append(uint8_t(0));
            packet__processes.append(uint32_t(id));
            s->write_wire(packet__processes);
            ++count;
            if (!renamed)
                changes.push_back({L"ADDED", id, s});
        }
        if (process_map__previous)
            for (auto& [id, q] : *process_map__previous)
                if (!q->matched) {
                    next_part();
                    packet__processes.append(uint8_t(2));
                    packet__processes.append(uint32_t(id));
                    ++count;
                    changes.push_back({L"REMOVED", id, q});
                }
        net_msg__patch_count(packet__processes, count_at, count);
        broadcast(packet__processes);
    }
    for (const change& ch : changes)
        diff__log(ch.what, ch.id, *ch.s);
    log__send_new_lines(make_state);
    net_msg__build_pacekeeper_state(packet__pacekeeper, sysinfo->pacekeeper_requested());
    broadcast(packet__pacekeeper);
    if (make_state) {
        // Built after this cycle's messages: they are in it, the stream from
        // here on goes after it.
        full_state__make(map, !large);
    }
    if (sent) {
        list__bytes_sent = budget.bytes;
        full_state__hand_out(targets);
    }
    return sent;
}

void CQUM_Server__Impl::log__send_new_lines(bool with_backlog)
{
    {
        // The backlog of a state made now holds the lines of the new-lines
        // message sent with it: both are written under one hold of the
        // relay, so that a newcomer handed the state gets each line once.
        CriticalSection_EntryWrapper relay(log_relay.log_relay__lock);
        log_relay.flush(packet__log_new);
        if (with_backlog)
            log_relay.write_batch(server_log_relay::message__server_log__complete, log_relay.backlog,
                                  packet__log_complete);
    }
    broadcast(packet__log_new);
}

void CQUM_Server__Impl::full_state__serve_without_map(broadcast__target_list& targets)
{
    full_state.collect(broadcast_stream);
    const bool waiting = std::any_of(targets.begin(), targets.end(),
                                     [](const auto& t) { return t.second == broadcast__kind::waiting; });
    if (waiting && process_map__previous &&
        (!full_state.ready() || full_state.stale(broadcast_stream, cycle_number)) && full_state.may_build()) {
        // The map clients hold, with every message sent after it in the
        // stream behind: what a state made in the last cycle with a map
        // would be, brought up to now.
        for (Network_Packet* p : {&packet__processes, &packet__history, &packet__log_complete,
                                  &packet__log_new, &packet__pacekeeper})
            p->reset();
        log__send_new_lines(true);
        net_msg__build_pacekeeper_state(packet__pacekeeper, sysinfo->pacekeeper_requested());
        full_state__make(*process_map__previous, list__bytes_sent <= CQUM_Server__full_state_inline_bytes);
    }
    full_state__hand_out(targets);
}

void CQUM_Server__Impl::full_state__make(const server__process_map& map, bool at_once)
{
    write_full_update(map, packet__processes);
    NetSock__stream_place tail;
    {
        // The history up to here, the samples after it in the stream behind
        // the state: each sample once.
        std::lock_guard samples(sample__lock);
        write_complete_history(packet__history);
        tail = broadcast_stream.end();
    }
    full_state.build(packet__processes, packet__history, packet__log_complete, packet__pacekeeper,
                     std::move(tail), cycle_number, at_once);
    if (at_once)
        full_state.collect(broadcast_stream);
}

void CQUM_Server__Impl::full_state__hand_out(broadcast__target_list& targets)
{
    const full_state__snapshot* state = full_state.ready();
    if (!state)
        return; // one is in the making: the newcomers wait for it
    broadcast__take_full_states(targets);
    const auto header = LOGBUF__HEADER();
    for (const auto& [c, kind] : targets) {
        if (kind == broadcast__kind::differences || kind == broadcast__kind::waiting)
            continue;
        for (const NetSock__shared* m : {&state->list, &state->history, &state->log, &state->pacekeeper})
            c->queue_shared(*m, false);
        // What the stream brought since the state was made is part of the
        // newcomer's state; only what comes after counts against it.
        c->join_stream(broadcast_stream, state->tail, broadcast_stream.end_offset());
        if (kind == broadcast__kind::full_state)
            log_full_state_lines(*c, header);
    }
}

void CQUM_Server__Impl::write_full_update(const server__process_map& map, Network_Packet& packet)
{
    packet.reset();
    packet.append(uint8_t(net_msg__type::full_update));
    packet.append(uint32_t(map.size()));
    for (const auto& [id, s] : map) {
        packet.append(uint32_t(id));
        s->write_wire(packet);
    }
}

bool CQUM_Server__Impl::list__within_bounds(const server__process_map& map, size_t bytes)
{
    // Paths and command lines are cut and icons dropped to fit the budget;
    // only a list of more processes than a client takes gets past here, or
    // one whose owners' names alone would pass what a client accepts.
    // Sending it would only make every client drop the connection and come
    // back for the same again.
    // The budget's bytes count every record with its entry headers; a
    // difference adds at most a removal for each process of the previous
    // list (as many as a client takes) and its own header.
    const size_t removals = 5 * size_t(message_bound__processes) + 5;
    const bool fits = map.size() <= message_bound__processes && bytes <= message_bound__payload_bytes &&
                      removals <= message_bound__payload_bytes - bytes;
    if (fits == !list__over_bound)
        return fits;
    list__over_bound = !fits;
    if (map.size() > message_bound__processes)
        log_line(
            logbuf__ERROR(LOGBUF__HEADER())
                .append(logbuf::format(L"The process list (%u processes) passes what a client accepts (%u "
                                       L"processes): it is not sent",
                                       unsigned(map.size()), unsigned(message_bound__processes))));
    else if (!fits)
        log_line(logbuf__ERROR(LOGBUF__HEADER())
                     .append(logbuf::format(
                         L"The process list (%u processes, %llu bytes) passes what a client "
                         L"accepts (%u processes, %llu bytes): it is not sent",
                         unsigned(map.size()), (unsigned long long)bytes, unsigned(message_bound__processes),
                         (unsigned long long)message_bound__payload_bytes)));
    else
        log_line(logbuf__NORMAL(LOGBUF__HEADER())
                     .append(logbuf::format(L"The process list (%u processes, %llu bytes) is within what a "
                                            L"client accepts again: it is sent",
                                            unsigned(map.size()), (unsigned long long)bytes)));
    return fits;
}

void CQUM_Server__Impl::write_complete_history(Network_Packet& packet)
{
    packet.reset();
    packet.append(uint8_t(net_msg__type::sys_info__complete_history));
    packet.append(uint32_t(history.size()));
    history.for_each_oldest_first(
        [&packet](const std::vector<double>& loads, const memory_history__record& m) {
            packet.append(loads);
            packet.append(m.total);
            packet.append(m.used);
            packet.append(m.available);
        });
}
