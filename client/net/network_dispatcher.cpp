// The client's half of the protocol on one connection: send what is queued,
// then take one frame and apply its message to the records and callbacks.
// Every fault in a message drops the connection; nothing is skipped.
#include "client/net/network_client_impl.h"
#include "foundation/crypto.h"

#include <unordered_map>

namespace
{

// Every line of the dispatcher names it, whichever helper writes the line.
const CStdStr<wchar_t>& receive_header()
{
    // Built on first use and kept for the process's lifetime; C++ makes the initialisation of a
    // function-local static happen once, so every thread gets the same header.
    static const CStdStr<wchar_t> header =
        logbuf__function_header("OnReceive", "bool CQUM_Client__Impl::OnReceive(CQUM_Client__link&)");
    return header;
}

// Gives a status text of the form "data-exchange (live) [address:port]" for the connection's peer.
CStdStr<wchar_t> live_status(CQUM_Client__link& link)
{
    CStdStr<wchar_t> text = L"data-exchange (live) [";
    text += link.peer_address();
    text += L":" + std::to_wstring(link.peer_port()) + L"]";
    return text;
}

} // namespace

// Puts the live status in the shared status, building its text at most once per connection.
void CQUM_Client__Impl::show_live_status(CQUM_Client__link& link)
{
    // The text is cached in the connection's state, so the string building in live_status runs
    // only while the cache is empty.
    CStdStr<wchar_t>& text = link.state().live_status;
    if (text.empty())
        text = live_status(link);
    // Every message of a live connection tells the same: the status thread
    // wakes for a change only, not four times a second for nothing.
    if (status.peek() != text)
        status.set(text);
}

// Ends the connection after a fault. With an empty text nothing is logged and end_text is left as
// it was, but the connection is still marked faulted and dropped.
void CQUM_Client__Impl::drop(CQUM_Client__link& link, const CStdStr<wchar_t>& prefix,
                             const CStdStr<wchar_t>& text)
{
    if (!text.empty()) {
        // The log line and end_text both carry the peer prefix before the message.
        log__client(logbuf__ERROR(receive_header()).append(logbuf::text(prefix + text)));
        // end_text is written only under end_lock.
        CriticalSection_EntryWrapper guard(link.state().end_lock);
        link.state().end_text = prefix + text;
    }
    // faulted is set before the drop, so it is already true by the time the connection starts
    // ending.
    link.state().faulted = true;
    link.drop();
}

// The single-threaded receive path. Queued outgoing data goes first, then at most one frame is
// decoded and applied. True only when that frame was handled and the link is not stopping; an
// incomplete frame or a drop gives false.
bool CQUM_Client__Impl::OnReceive(CQUM_Client__link& link)
{
    flush_queues(link);
    return dispatch(link) == CQUM_Client__dispatch_result::handled;
}

// Sends the command, request and write queues as up to three packets, in that order. Each packet
// is built while its queue's lock is held and sent after the lock is released, so producers never
// wait on the socket.
void CQUM_Client__Impl::flush_queues(CQUM_Client__link& link)
{
    // Before authentication the queues stay untouched and pending, so they go out on the first
    // call after the session key is in place.
    if (link.stopping() || !link.state().authenticated)
        return;
    bool sent = false;
    Network_Packet packet;
    {
        CriticalSection_EntryWrapper guard(command_lock);
        if (commands.pending) {
            // The packet is built, and the queue cleared, inside the lock. A command added after
            // this point waits for the next call.
            commands.write_packet(packet);
            commands.clear();
        }
    }
    // An empty payload means that queue had nothing pending, so no packet is sent for it.
    if (!packet.payload.empty()) {
        link.send(packet);
        sent = true;
    }
    // The same packet object is reused for every queue; reset clears the previous payload so each
    // queue is judged by its own.
    packet.reset();
    {
        CriticalSection_EntryWrapper guard(request_lock);
        if (requests_pending) {
            // Every requested name goes out in one variable__request; the list is then emptied and
            // the flag cleared together, under the same lock.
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
            // The names and values are moved out of the queued writes rather than copied; the
            // moved-from writes are then cleared.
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
    // on_sent runs once per call, however many of the three packets went out.
    if (sent)
        on_sent();
}

namespace
{

// Before authentication the frame and what it inflates to stay small: the
// only message then is the session key.
class capped_source : public NetSock__byte_source
{
  public:
    // Wraps another byte source and lowers only the capacity it reports, to at most cap; reads
    // pass through unchanged.
    capped_source(NetSock__byte_source& inner, size_t cap) : inner(inner), cap(cap) {}
    size_t receive_buffered_size() override { return inner.receive_buffered_size(); }
    bool read_buffered(uint8_t* destination, size_t n, bool peek) override
    {
        return inner.read_buffered(destination, n, peek);
    }
    // The frame decoder judges a frame's length against this capacity, so before authentication a
    // frame longer than the pre-auth limit is refused.
    size_t receive_capacity() const override { return std::min(inner.receive_capacity(), cap); }

  private:
    NetSock__byte_source& inner;
    size_t cap;
};

// A record's weight against the list's bound; icon and affinity bytes count a
// quarter (they are bytes, the texts wide characters).
size_t record_text(const process_info__snapshot& s)
{
    return s.owner_user.size() + s.owner_domain.size() + s.path.size() + s.command_line.size() +
           (s.icon_bytes().size() + s.affinity.size()) / 4;
}

// Only the four texts, with no icon or affinity weight; this is the figure a per-record refusal
// reports.
size_t record_strings(const process_info__snapshot& s)
{
    return s.owner_user.size() + s.owner_domain.size() + s.path.size() + s.command_line.size();
}

// A record passes only if all three limits hold: its four texts together, its icon size and an
// affinity of at most 1024 bytes.
bool record_within_bounds(const process_info__snapshot& s)
{
    return record_strings(s) <= CQUM_Client__max_record_text &&
           s.icon_bytes().size() <= CQUM_Client__max_icon_bytes && s.affinity.size() <= 1024;
}

// Applies a partial record: only the groups whose bit is set in from.changed_groups are copied,
// and every other field of the target keeps its value.
void copy_groups(process_info__snapshot& to, const process_info__snapshot& from)
{
    const uint16_t mask = from.changed_groups;
    auto group = [mask](uint16_t bit, auto& field, const auto& value) {
        if (mask & bit)
            field = value;
    };
    group(snapshot_group__priority_class, to.priority_class, from.priority_class);
    group(snapshot_group__cpu_now, to.cpu_now, from.cpu_now);
    group(snapshot_group__handle_count, to.handle_count, from.handle_count);
    group(snapshot_group__thread_count, to.thread_count, from.thread_count);
    group(snapshot_group__affinity, to.affinity, from.affinity);
    group(snapshot_group__uses_3d, to.uses_3d, from.uses_3d);
    group(snapshot_group__working_set, to.working_set, from.working_set);
    group(snapshot_group__private_bytes, to.private_bytes, from.private_bytes);
    group(snapshot_group__pagefile_usage, to.pagefile_usage, from.pagefile_usage);
    group(snapshot_group__peak_pagefile_usage, to.peak_pagefile_usage, from.peak_pagefile_usage);
    group(snapshot_group__cpu_5min, to.cpu_5min, from.cpu_5min);
    group(snapshot_group__cpu_1min, to.cpu_1min, from.cpu_1min);
    // The target then carries the mask of what last changed, and apply reads it to tell whether an
    // entry changed anything.
    to.changed_groups = mask;
}

// Only text and format chunks carry characters that count against a line's bounds; every other
// kind of chunk passes through bound_line untouched.
bool is_text_chunk(const logbuf::abstracted& chunk)
{
    return chunk.type_id() == logbuf::kind__text || chunk.type_id() == logbuf::kind__format;
}

const std::wstring& chunk_text(const logbuf::abstracted& chunk)
{
    // The static_cast relies on type_id; callers go through is_text_chunk first, so only these two
    // kinds ever reach here.
    if (chunk.type_id() == logbuf::kind__text)
        return static_cast<const logbuf::text&>(chunk).content;
    return static_cast<const logbuf::format&>(chunk).content;
}

// Cuts a line whose texts pass the bound, or that breaks into more rows than
// a line may take, marking the cut; returns the characters of text it keeps.
size_t bound_line(logbuf& line)
{
    // First pass: total adds up the characters of every text chunk. breaks counts line breaks only
    // until the row limit is reached.
    size_t total = 0, breaks = 0;
    bool cut_needed = false;
    for (const auto& c : line.chunks()) {
        if (!is_text_chunk(*c))
            continue;
        const std::wstring& text = chunk_text(*c);
        total += text.size();
        // Once a cut is certain the break scan stops, but total still adds up every chunk.
        for (size_t i = 0; i < text.size() && !cut_needed; ++i)
            if (text[i] == L'\n' || text[i] == L'\r') {
                // A CR LF or LF CR pair is one break.
                if (i + 1 < text.size() && (text[i + 1] == L'\n' || text[i + 1] == L'\r') &&
                    text[i + 1] != text[i])
                    ++i;
                // Example: with a limit of 3 rows, the third break found sets cut_needed.
                // "a\r\nb\nc\n" holds three breaks, because the CR LF pair counts as one.
                cut_needed = ++breaks >= CQUM_Client__max_log_line_rows;
            }
    }
    // The common case: the line is returned unchanged, and the result is its whole text length.
    if (!cut_needed && total <= CQUM_Client__max_log_line_text)
        return total;
    logbuf cut;
    // Second pass: left is the text budget still open, kept is the number of characters copied
    // into the new line, and breaks counts again from zero.
    size_t left = CQUM_Client__max_log_line_text, kept = 0;
    breaks = 0;
    for (const auto& c : line.chunks()) {
        // Non-text chunks before the cut point are kept as they are and cost no budget.
        if (!is_text_chunk(*c)) {
            cut.append(*c);
            continue;
        }
        const std::wstring& text = chunk_text(*c);
        // A chunk longer than the budget still open is cut at that point. With 0 left, take is 0
        // and only the marker is added.
        size_t take = std::min(text.size(), left);
        bool last = take < text.size();
        for (size_t i = 0; i < take; ++i)
            if (text[i] == L'\n' || text[i] == L'\r') {
                // At the row limit the text is cut just before the break that reaches it, so the
                // limit's own break is never kept.
                if (++breaks >= CQUM_Client__max_log_line_rows) {
                    take = i;
                    last = true;
                    break;
                }
                // The second half of a CR LF or LF CR pair is skipped, as in the first pass, so
                // the pair counts as one break.
                if (i + 1 < text.size() && (text[i + 1] == L'\n' || text[i + 1] == L'\r') &&
                    text[i + 1] != text[i])
                    ++i;
            }
        // A chunk that fits wholly, with no row cut inside it, is appended as it is and charged to
        // the budget.
        if (!last) {
            cut.append(*c);
            left -= take;
            kept += take;
            continue;
        }
        // The last kept chunk is rebuilt as plain text from its kept prefix. Every chunk after it,
        // text or not, is dropped.
        cut.append(logbuf::text(text.substr(0, take)));
        cut.append(logbuf::text(std::wstring(L" \u2026[cut]")));
        kept += take;
        break;
    }
    // The cut line replaces the original in place; the result counts the kept characters only, not
    // the marker.
    line = std::move(cut);
    return kept;
}

// A long loop over a wire count looks up now and then (every 1,024 entries
// or 256 KiB read) whether the connection is ending, so a stop never waits
// for a hostile message to be read through.
class stop_check
{
  public:
    // last starts at the cursor position when the message's decoding began.
    stop_check(CQUM_Client__link& link, const Network_Packet& in) : link(link), in(in), last(in.cursor) {}
    bool ending(uint32_t i)
    {
        // Checks only when i is 1023, 2047 and so on, or when the cursor has moved 256 KiB (1 <<
        // 18 bytes) since the last check; otherwise it answers false without asking the link.
        if ((i & 1023) != 1023 && in.cursor - last < (uint32_t(1) << 18))
            return false;
        // The check resets the byte mark, so the next check by size needs another 256 KiB read.
        last = in.cursor;
        return link.stopping();
    }

  private:
    CQUM_Client__link& link;
    const Network_Packet& in;
    uint32_t last;
};

// A part of a large full list or difference handed to the callback at once:
// small enough that the list's work on it fits well within one slice.
constexpr size_t apply_part_entries = 128;
// 256 KiB of record weight, as record_text measures it.
constexpr size_t apply_part_text = size_t(256) << 10;

// Example: refused(L"x", 5000, 4096) gives "x:: Refused: 5000 is past the client's limit of 4096".
CStdStr<wchar_t> refused(const wchar_t* what, uint64_t got, uint64_t limit)
{
    CStdStr<wchar_t> text;
    text.Format(L"%ls:: Refused: %llu is past the client's limit of %llu", what,
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(limit));
    return text;
}

} // namespace

// Decodes at most one frame and applies its message right away on the calling thread. A frame that
// carried nothing to apply counts as handled; the result is dropped whenever the link is stopping
// afterwards.
CQUM_Client__dispatch_result CQUM_Client__Impl::dispatch(CQUM_Client__link& link)
{
    CQUM_Client__decoded message;
    switch (decode(link, message)) {
    case CQUM_Client__decode_result::incomplete:
        return CQUM_Client__dispatch_result::incomplete;
    case CQUM_Client__decode_result::dropped:
        return CQUM_Client__dispatch_result::dropped;
    case CQUM_Client__decode_result::nothing:
        break;
    case CQUM_Client__decode_result::message:
        apply(link, message);
        break;
    }
    return link.stopping() ? CQUM_Client__dispatch_result::dropped : CQUM_Client__dispatch_result::handled;
}

// Takes one frame from the socket, judges it and, when it carries a message, decodes it into out.
// before_decoding runs after the type is known and before the body is read. The result is nothing
// for keep-alives, ignored frames and the authentication step.
CQUM_Client__decode_result CQUM_Client__Impl::decode(CQUM_Client__link& link, CQUM_Client__decoded& out,
                                                    const std::function<void(net_msg__type)>& before_decoding)
{
    CQUM_Client__Impl__socket_instance& state = link.state();
    Network_Packet& in = state.packet;
    // Read once: a frame is judged under the state the connection had when the frame arrived, even
    // though authentication changes it below.
    const bool authenticated = state.authenticated;
    // After authentication the socket's own capacity stands, so the capped source changes nothing.
    capped_source capped(link.source(),
                         authenticated ? link.source().receive_capacity() : CQUM_Client__preauth_frame_limit);
    // The decoder drops a length of 0, a length that is no whole number of
    // cipher blocks and one longer than the receive ring can ever hold.
    const NetSock__frame_result frame = NetSock__receive_frame(in, capped, state.key.key, state.key.iv);
    if (frame == NetSock__frame_result::incomplete)
        return CQUM_Client__decode_result::incomplete;
    // frame_taken is called only when a whole frame was taken; other outcomes still go to the
    // judge.
    if (frame == NetSock__frame_result::ready)
        link.frame_taken();
    // The peer prefix is built once per connection and reused in every later log line and in
    // apply.
    if (state.peer_prefix.empty())
        state.peer_prefix = net_msg__peer_prefix(link.peer_address(), link.peer_port());
    const CStdStr<wchar_t>& prefix = state.peer_prefix;
    channel_key session;
    // The judge decides from the frame outcome and the authentication state. For the key message
    // it fills session, and for a message to decode it gives the type.
    const net_msg__verdict verdict = net_msg__client_judge(frame, authenticated, in, prefix, session);
    CQUM_Client__decode_result result = CQUM_Client__decode_result::nothing;
    switch (verdict.action) {
    case net_msg__action::close:
        // The judge's line is already complete, so no prefix is added.
        drop(link, CStdStr<wchar_t>(), verdict.log_line);
        return CQUM_Client__decode_result::dropped;
    case net_msg__action::authenticate: {
        // The keep-alive encoder on the receive thread holds this lock
        // while it encrypts, so it sees the old key or the new one whole.
        CriticalSection_EntryWrapper guard(link.send_lock());
        // The session key replaces the one the frame was read with; every later frame is read and
        // written under it.
        state.key = std::move(session);
    }
        // The payload the key message was read from is wiped, so the session key does not stay in
        // the receive buffer.
        crypto__wipe(in.payload);
        state.authenticated = true;
        // The judge's line goes both to the status and to the log.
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
        show_live_status(link);
        break;
    // For a message, the status is refreshed before the body is decoded, and out.type is set even
    // if decoding then fails.
    case net_msg__action::handle:
        show_live_status(link);
        out.type = verdict.type;
        if (before_decoding)
            before_decoding(verdict.type);
        // decode_message drops the connection itself on failure, so nothing further is needed
        // here.
        if (!decode_message(link, verdict.type, prefix, out))
            result = CQUM_Client__decode_result::dropped;
        else
            result = CQUM_Client__decode_result::message;
        break;
    }
    // A hostile frame that inflated far does not keep its buffers.
    if (in.payload.capacity() > (size_t(1) << 20)) {
        // The three buffers are replaced with fresh, empty vectors, which gives their memory back,
        // and the cursor goes back to the start.
        in.payload = byte_vector();
        in.frame = byte_vector();
        in.scratch = byte_vector();
        in.cursor = 0;
    }
    // A stop seen at this point wins over any decoded message, which is then never applied.
    if (link.stopping())
        return CQUM_Client__decode_result::dropped;
    return result;
}

// Reads the body of a message of the given type into out, checking every count and size against
// the client's limits as it goes. Any failure drops the connection and returns false. A stop
// noticed mid-loop returns false without a drop.
bool CQUM_Client__Impl::decode_message(CQUM_Client__link& link, net_msg__type type,
                                       const CStdStr<wchar_t>& prefix, CQUM_Client__decoded& out)
{
    Network_Packet& in = link.state().packet;
    // Each failure logs the text with the peer prefix and drops the link; with an empty text it
    // drops without logging.
    auto fail = [&](const CStdStr<wchar_t>& text) {
        drop(link, prefix, text);
        return false;
    };
    // cost estimates the memory the decoded message holds while it waits in the inbox: the payload
    // size plus 256, and each case adds its own share.
    out.cost = in.payload.size() + 256;
    stop_check check(link, in);

    switch (type) {
    case net_msg__type::pacekeeper_state: {
        uint8_t on = 0;
        if (!in.read(on))
            return fail(L"net_msg::pacekeeper_state:: Failed to unpack Pacekeeper toggle-state");
        // Any nonzero byte means on.
        out.on = on != 0;
        return true;
    }

    case net_msg__type::full_update: {
        uint32_t count = 0;
        if (!in.read(count))
            return fail(L"net_msg::full_update:: Failed to unpack number of processes");
        // The count is checked before the loop, so a huge count from the wire is refused before
        // any records are read.
        if (count > CQUM_Client__max_processes)
            return fail(refused(L"net_msg::full_update", count, CQUM_Client__max_processes));
        size_t text = 0;
        // Every record starts with a 4-byte id, so the bytes left bound how many ids can follow,
        // and the reservation never trusts the wire count beyond that.
        out.ids.reserve(std::min<uint64_t>(count, in.remaining() / 4));
        for (uint32_t i = 0; i < count; ++i) {
            if (check.ending(i))
                return false;
            uint32_t id = 0;
            if (!in.read(id))
                return fail(L"net_msg::full_update:: Premature buffer ending hit");
            process_info__snapshot s;
            if (!s.read_packet(in, id))
                return fail(L"net_msg::full_update:: Premature buffer ending hit");
            // A single record past its limits fails here, before it is added to the running list
            // total.
            if (!record_within_bounds(s))
                return fail(refused(L"net_msg::full_update (record text)", record_strings(s),
                                    CQUM_Client__max_record_text));
            // text sums the weights of every record so far, and the list is refused once that sum
            // passes the list bound.
            text += record_text(s);
            if (text > CQUM_Client__max_list_text)
                return fail(refused(L"net_msg::full_update (list text)", text, CQUM_Client__max_list_text));
            // Taken from the last record read, so it reflects the final record of the list.
            out.last_priority_known = s.priority_known();
            out.ids.push_back(id);
            // ids keeps the order the records came in, while full is keyed by id. A repeated id
            // appears twice in ids, and full keeps the last record sent for it.
            out.full[id] = std::move(s);
        }
        // An empty list is still decoded and applied, but with has_records false apply leaves
        // priority_readable and process_data_received as they were.
        out.has_records = count > 0;
        // Each record costs its text in wide characters plus 512 bytes of overhead. Example: 100
        // records of weight 200 add 100 * 200 * sizeof(wchar_t) + 51,200 bytes.
        out.cost += text * sizeof(wchar_t) + size_t(count) * 512;
        return true;
    }

    case net_msg__type::difference_update: {
        uint32_t count = 0;
        // A missing count drops the connection without a log line.
        if (!in.read(count))
            return fail(CStdStr<wchar_t>());
        if (count > CQUM_Client__max_difference_entries)
            return fail(refused(L"net__difference_update", count, CQUM_Client__max_difference_entries));
        size_t text = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (check.ending(i))
                return false;
            CQUM_Client__decoded::entry e;
            // A missing kind or id never stands for process 0.
            if (!in.read(e.kind) || e.kind > 2)
                return fail(L"Received corrupt packet, or unknown protocol message");
            // Kind 0 is a whole record, 1 is a partial one holding only changed groups, and 2 is a
            // removal carrying just an id.
            if (e.kind == 0) {
                if (!in.read(e.id))
                    return fail(L"net__difference_update::full:: Premature buffer ending hit");
                if (!e.record.read_packet(in, e.id))
                    return fail(L"net__difference_update::full:: Premature buffer ending hit");
                if (!record_within_bounds(e.record))
                    return fail(refused(L"net__difference_update (record text)", record_strings(e.record),
                                        CQUM_Client__max_record_text));
                text += record_text(e.record);
                if (text > CQUM_Client__max_list_text)
                    return fail(
                        refused(L"net__difference_update (list text)", text, CQUM_Client__max_list_text));
            } else if (e.kind == 1) {
                // A partial record is bounded only by its affinity. Its target's existence, and
                // the list totals, are checked when the message is applied.
                if (!in.read(e.id) || !e.record.read_difference(in))
                    return fail(L"net__difference_update::partial:: Premature buffer ending hit");
                if (e.record.affinity.size() > 1024)
                    return fail(
                        refused(L"net__difference_update (affinity)", e.record.affinity.size(), 1024));
            } else if (!in.read(e.id)) {
                return fail(L"net__difference_update::remove:: Premature buffer ending hit");
            }
            // Entries keep their wire order; apply relies on it when it looks for a removal
            // followed by an addition.
            out.entries.push_back(std::move(e));
        }
        out.cost += text * sizeof(wchar_t) + size_t(count) * 512;
        return true;
    }

    // Both log types decode the same way; only the complete variant makes apply clear the pane
    // first.
    case net_msg__type::server_log:
    case net_msg__type::server_log__complete: {
        uint32_t count = 0;
        if (!in.read(count))
            return fail(L"server_log:: Failed to unpack num_lines");
        // At least one line is always kept, even when server_log_keep is 0.
        const size_t keep = std::max<uint32_t>(1, server_log_keep.load());
        // sizes holds each kept line's text length in step with out.lines, so a line trimmed from
        // the front can be taken off the running total.
        std::deque<size_t> sizes;
        size_t text = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (check.ending(i))
                return false;
            uint32_t chunks = 0;
            // The chunk count is peeked and the cursor moved back, so line.read_packet reads the
            // line from its start. A line with too many chunks is refused before any of them are
            // read.
            const uint32_t at = in.cursor;
            if (in.read(chunks) && chunks > CQUM_Client__max_log_chunks)
                return fail(refused(L"server_log (chunks of a line)", chunks, CQUM_Client__max_log_chunks));
            in.cursor = at;
            logbuf line;
            if (!line.read_packet(in))
                return fail(L"server_log:: Failed to unpack line, illegal argument or early termination");
            // Each line is cut to its own bounds before it is counted toward the message total.
            const size_t size = bound_line(line);
            out.lines.push_back(std::move(line));
            sizes.push_back(size);
            text += size;
            // Only the newest lines that the pane can show matter.
            while (out.lines.size() > keep ||
                   (out.lines.size() > 1 && text > CQUM_Client__max_log_message_text)) {
                text -= sizes.front();
                sizes.pop_front();
                out.lines.pop_front();
                ++out.lines_dropped;
            }
        }
        // Cost counts only the lines kept, not those trimmed away.
        out.cost += text * sizeof(wchar_t) + out.lines.size() * 256;
        return true;
    }

    case net_msg__type::sys_info__update: {
        net_msg__sys_sample sample;
        // On a broken sample the shared CPU figures are emptied under their lock before the drop,
        // so no stale figures remain.
        if (!net_msg__read_sys_sample(in, sample)) {
            CriticalSection_EntryWrapper guard(cpu_stats.lock);
            cpu_stats.loads.clear();
            cpu_stats.total = cpu_stats.used = cpu_stats.available = 0;
            return fail(L"sys_info__update:: Premature buffer ending hit");
        }
        // Past the processor limit the sample is refused, but the CPU figures already shared keep
        // their values.
        if (sample.loads.size() > CQUM_Client__max_processors)
            return fail(
                refused(L"sys_info__update (processors)", sample.loads.size(), CQUM_Client__max_processors));
        out.samples.push_back(std::move(sample));
        return true;
    }

    case net_msg__type::sys_info__complete_history: {
        uint32_t count = 0;
        if (!in.read(count))
            return fail(L"sys_info__complete_history:: Failed to unpack data count");
        if (count > CQUM_Client__max_history_samples)
            return fail(refused(L"sys_info__complete_history", count, CQUM_Client__max_history_samples));
        // Each sample takes at least 28 bytes, so the bytes present bound the reservation.
        out.samples.reserve(std::min<uint64_t>(count, in.remaining() / 28));
        // Every sample is checked and kept in order; apply then hands them out oldest first.
        for (uint32_t i = 0; i < count; ++i) {
            if (check.ending(i))
                return false;
            net_msg__sys_sample sample;
            if (!net_msg__read_sys_sample(in, sample)) {
                CriticalSection_EntryWrapper guard(cpu_stats.lock);
                cpu_stats.loads.clear();
                cpu_stats.total = cpu_stats.used = cpu_stats.available = 0;
                return fail(L"sys_info__complete_history:: Premature buffer ending hit");
            }
            if (sample.loads.size() > CQUM_Client__max_processors)
                return fail(refused(L"sys_info__complete_history (processors)", sample.loads.size(),
                                    CQUM_Client__max_processors));
            out.samples.push_back(std::move(sample));
        }
        return true;
    }

    // The listeners still receive the good pairs that came before a broken one.
    case net_msg__type::variable__response: {
        uint32_t count = 0;
        if (!in.read(count))
            return fail(L"variable__response:: Failed to unpack data count");
        // The count is bounded before the loop, but there is no reservation, so a large count only
        // costs as much as the pairs actually present.
        if (count > CQUM_Client__max_variable_pairs)
            return fail(refused(L"variable__response", count, CQUM_Client__max_variable_pairs));
        // The pairs before a broken one still reach the listeners; the
        // connection is dropped after them.
        for (uint32_t i = 0; i < count; ++i) {
            std::wstring name, value;
            if (!in.read(name) || !in.read(value)) {
                out.fail_after = L"variable__response:: Premature buffer ending hit";
                break;
            }
            // An unknown name also ends the reading; the pairs already read are kept.
            if (!net_msg__find_server_variable(name)) {
                out.fail_after = L"variable__response:: Unrecognized variable type";
                break;
            }
            out.cost += (name.size() + value.size()) * sizeof(wchar_t);
            out.pairs.emplace_back(std::move(name), std::move(value));
        }
        // broken ends decode_into_inbox's loop once this message is admitted, so no later frame is
        // decoded; apply drops the connection after the listeners run.
        if (!out.fail_after.empty())
            link.state().broken = true;
        return true;
    }

    default:
        // Keep-alives need nothing; the judge refused every other type.
        return true;
    }
}

// Runs under process_data.lock before a difference is applied. It walks the entries in order
// against a simulated count and text total, and refuses the whole message if either would pass its
// bound. Partial entries are skipped because they never add or remove a process.
bool CQUM_Client__Impl::difference_within_bounds(CQUM_Client__link& link, const CStdStr<wchar_t>& prefix,
                                                  const CQUM_Client__decoded& message)
{
    // The text each id the message touches would have by then; absent ones
    // as npos.
    constexpr size_t absent = size_t(-1);
    // touched records each id's text as of the entries walked so far, so an id added and removed
    // within one message is weighed correctly.
    std::unordered_map<uint32_t, size_t> touched;
    size_t processes = process_data.map.size(), text = list_text;
    // Example: 10 processes and text 1000; adding a new id of weight 50 gives 11 and 1050, and a
    // later removal of that id goes back to 10 and 1000.
    for (const CQUM_Client__decoded::entry& e : message.entries) {
        if (e.kind == 1)
            continue;
        size_t now = absent;
        if (const auto t = touched.find(e.id); t != touched.end()) {
            now = t->second;
        } else if (const auto it = process_data.map.find(e.id); it != process_data.map.end()) {
            now = record_text(it->second);
        }
        // An addition over an existing id replaces its weight and leaves the count unchanged; an
        // addition of a new id adds one to the count.
        if (e.kind == 0) {
            const size_t weight = record_text(e.record);
            if (now == absent)
                ++processes;
            else
                text -= std::min(text, now);
            text += weight;
            touched[e.id] = weight;
        } else if (now != absent) {
            --processes;
            text -= std::min(text, now);
            touched[e.id] = absent;
        }
    }
    // The totals are checked only after the whole walk, so a message that goes past a bound in the
    // middle but ends within both bounds passes.
    if (processes <= CQUM_Client__max_processes && text <= CQUM_Client__max_list_text)
        return true;
    drop(link, prefix,
         processes > CQUM_Client__max_processes
             ? refused(L"net__difference_update (processes)", processes, CQUM_Client__max_processes)
             : refused(L"net__difference_update (list text)", text, CQUM_Client__max_list_text));
    // After a refusal the process map is emptied and the list is told, so it shows no stale rows.
    clear_process_data();
    on_process_data(process_data);
    return false;
}

// Applies one decoded message to the shared records and callbacks. With a stopwatch and a nonzero
// budget it works in parts and returns false while work is left; the caller then calls again with
// the same message, whose cursors (next_entry, next_line, parts_done) hold its place. True means
// the message is finished.
bool CQUM_Client__Impl::apply(CQUM_Client__link& link, CQUM_Client__decoded& message, const CStopwatch* watch,
                              uint32_t budget_ms)
{
    // Made by the decoding thread before the message was handed over.
    const CStdStr<wchar_t>& made = link.state().peer_prefix;
    // The cached prefix is used when there is one; otherwise a new prefix is built for this call.
    const CStdStr<wchar_t> prefix =
        made.empty() ? net_msg__peer_prefix(link.peer_address(), link.peer_port()) : made;
    const bool sliced = watch && budget_ms;
    // Without slicing out_of_time is always false, so each loop below runs to the end.
    auto out_of_time = [&] { return sliced && watch->Elapsed_ms() >= budget_ms; };

    switch (message.type) {
    case net_msg__type::pacekeeper_state:
        on_pacekeeper(message.on);
        return true;

    case net_msg__type::full_update: {
        CriticalSection_EntryWrapper guard(process_data.lock);
        // While next_entry is 0, the new map is swapped in whole and the list text recomputed;
        // message.full then holds the old map, which is freed below.
        if (message.next_entry == 0) {
            // A full list replaces whatever the map held; the old one is
            // freed a part at a time below.
            process_data.map.swap(message.full);
            list_text = 0;
            for (const auto& [id, s] : process_data.map)
                list_text += record_text(s);
            if (message.has_records) {
                priority_readable = message.last_priority_known;
                process_data_received = true;
            }
        }
        const std::vector<uint32_t>& ids = message.ids;
        // After the swap message.full is the old list; erasing 256 entries (2 *
        // apply_part_entries) per pass spreads its freeing over the slices.
        auto& old_list = message.full;
        do {
            for (size_t n = 0; n < 2 * apply_part_entries && !old_list.empty(); ++n)
                old_list.erase(old_list.begin());
            // Once every part has been handed out, a pass only goes on freeing the old list. If
            // more is set, it sends one last callback with nothing added and clears more.
            if (message.parts_done) {
                if (process_data.more) {
                    process_data.added.clear();
                    process_data.list_begins = false;
                    process_data.more = false;
                    on_process_data(process_data);
                }
                continue;
            }
            const size_t from = message.next_entry;
            // Unsliced, every id goes in one part. Sliced, a part ends after 128 ids or once their
            // weight reaches 256 KiB; example: 300 light ids give parts 0 to 128, 128 to 256 and
            // 256 to 300.
            size_t to = sliced ? from : ids.size();
            for (size_t weight = 0; to < ids.size() && to - from < apply_part_entries && weight < apply_part_text;
                 ++to) {
                const auto it = process_data.map.find(ids[to]);
                weight += it == process_data.map.end() ? 0 : record_text(it->second);
            }
            process_data.full_update = true;
            process_data.connection_lost = false;
            // added is set to just this part's ids; changed and removed are emptied because a full
            // list has neither.
            process_data.added.assign(ids.begin() + std::ptrdiff_t(from), ids.begin() + std::ptrdiff_t(to));
            process_data.changed.clear();
            process_data.removed.clear();
            // list_begins marks the first part and list_complete the last, so the list can tell a
            // fresh start from a continuation.
            process_data.list_begins = from == 0;
            process_data.list_complete = to == ids.size();
            message.next_entry = to;
            message.parts_done = to == ids.size();
            // more is cleared before each callback; it is read again only in the loop condition
            // and in the parts_done branch.
            process_data.more = false;
            on_process_data(process_data);
        } while ((!message.parts_done || !old_list.empty() || process_data.more) && !out_of_time());
        if (!message.parts_done || !old_list.empty() || process_data.more)
            return false;
        log__client(logbuf__NORMAL(receive_header())
                        .append(logbuf::text(prefix + L"Received full process list update")));
        return true;
    }

    case net_msg__type::difference_update: {
        CriticalSection_EntryWrapper guard(process_data.lock);
        // The bounds check runs once, on the first slice; a refused message counts as finished,
        // since the connection is already being dropped.
        if (message.next_entry == 0 && !difference_within_bounds(link, prefix, message))
            return true;
        const auto& entries = message.entries;
        // Each pass sends one callback holding the ids one slice of entries added, changed and
        // removed.
        do {
            process_data.full_update = false;
            process_data.connection_lost = false;
            process_data.list_begins = process_data.list_complete = true;
            process_data.more = false;
            process_data.added.clear();
            process_data.changed.clear();
            process_data.removed.clear();
            const size_t from = message.next_entry;
            size_t to = from, counted = 0;
            // Sliced, a part ends after 128 entries that count or 256 KiB of added record weight;
            // unsliced, every entry goes in one part.
            for (size_t weight = 0;
                 to < entries.size() && (!sliced || (counted < apply_part_entries && weight < apply_part_text));
                 ++to) {
                CQUM_Client__decoded::entry& e = message.entries[to];
                // An entry that changes nothing costs the list nothing.
                if (e.kind != 1 || e.record.changed_groups != 0)
                    ++counted;
                if (e.kind == 0) {
                    weight += record_text(e.record);
                    process_data.added.push_back(e.id);
                    // operator[] makes an empty record for a new id, so the subtraction takes 0
                    // for it and the same code serves both new ids and replacements.
                    process_info__snapshot& s = process_data.map[e.id];
                    list_text -= std::min(list_text, record_text(s));
                    s = std::move(e.record);
                    list_text += record_text(s);
                    priority_readable = s.priority_known();
                    process_data_received = true;
                } else if (e.kind == 1) {
                    // A partial update for an id not in the map drops the connection; the
                    // callbacks already sent for earlier parts stand.
                    auto it = process_data.map.find(e.id);
                    if (it == process_data.map.end()) {
                        drop(link, prefix, L"net__difference_update::partial:: Premature buffer ending hit");
                        return true;
                    }
                    // Most entries of a message change nothing: they never reach the list.
                    if (e.record.changed_groups != 0)
                        process_data.changed.push_back(e.id);
                    copy_groups(it->second, e.record);
                    priority_readable = it->second.priority_known();
                    process_data_received = true;
                } else {
                    // A removal of an unknown id likewise drops the connection.
                    auto it = process_data.map.find(e.id);
                    if (it == process_data.map.end()) {
                        drop(link, prefix, L"net__difference_update::remove:: Premature buffer ending hit");
                        return true;
                    }
                    // A removal followed at once by an addition of the same id
                    // and start time is the process running another program: its
                    // row is rewritten in place and keeps its selection. Another
                    // start time is another process that took the id: the row
                    // goes, with its selection, and the new process gets its own.
                    const bool exec = to + 1 < entries.size() && entries[to + 1].kind == 0 &&
                                      entries[to + 1].id == e.id &&
                                      entries[to + 1].record.start_time == it->second.start_time;
                    if (!exec)
                        process_data.removed.push_back(e.id);
                    // The list text is kept in step with the map; std::min keeps it from wrapping
                    // below zero.
                    list_text -= std::min(list_text, record_text(it->second));
                    process_data.map.erase(it);
                }
            }
            // The next slice starts at the entry after the last one handled.
            message.next_entry = to;
            on_process_data(process_data);
        } while (message.next_entry < entries.size() && !out_of_time());
        return message.next_entry >= entries.size();
    }

    case net_msg__type::server_log:
    case net_msg__type::server_log__complete: {
        // The pane is cleared only once, at the first line of a complete log, and only when a
        // clear callback is set.
        if (message.next_line == 0 && message.type == net_msg__type::server_log__complete &&
            log.clear__server)
            log.clear__server();
        while (message.next_line < message.lines.size()) {
            // The time is checked before each line, so at least one line is handed out per call
            // unless the budget is already used up.
            if (out_of_time())
                return false;
            // Without a server callback the lines are still counted through, so the message
            // finishes.
            if (log.server)
                log.server(message.lines[message.next_line], false);
            ++message.next_line;
        }
        return true;
    }

    case net_msg__type::sys_info__update: {
        CriticalSection_EntryWrapper guard(cpu_stats.lock);
        // decode_message put exactly one sample in a successful update.
        net_msg__sys_sample& sample = message.samples.front();
        cpu_stats.loads = std::move(sample.loads);
        cpu_stats.total = sample.total;
        cpu_stats.used = sample.used;
        cpu_stats.available = sample.available;
        on_cpu_stats(cpu_stats, true);
        return true;
    }

    // The empty record and then every sample go out while the CPU lock stays held, so no single
    // update can slip in among them.
    case net_msg__type::sys_info__complete_history: {
        {
            CriticalSection_EntryWrapper guard(cpu_stats.lock);
            // An empty record first, so the receiver starts its histories afresh.
            cpu_stats.loads.clear();
            cpu_stats.total = cpu_stats.used = cpu_stats.available = 0;
            on_cpu_stats(cpu_stats, true);
            const size_t count = message.samples.size();
            for (size_t i = 0; i < count; ++i) {
                net_msg__sys_sample& sample = message.samples[i];
                cpu_stats.loads = std::move(sample.loads);
                cpu_stats.total = sample.total;
                cpu_stats.used = sample.used;
                cpu_stats.available = sample.available;
                // The second argument is true only for the last sample, and for the empty record
                // above.
                on_cpu_stats(cpu_stats, i + 1 == count);
            }
        }
        log__client(logbuf__NORMAL(receive_header())
                        .append(logbuf::text(prefix + L"Received full sys_info history")));
        return true;
    }

    case net_msg__type::variable__response: {
        // Each pair is logged and then given to every listener in turn; the pairs come in the
        // order they were read.
        for (const auto& [name, value] : message.pairs) {
            log__client(logbuf__NORMAL(receive_header())
                            .append(logbuf::text(prefix + L"variable__response:: Processing response for \"" +
                                                 CStdStr<wchar_t>(name) + L"\"")));
            // From a copy: a listener may add or remove listeners (its lock is
            // re-entrant), and one removed meanwhile is not called.
            CriticalSection_EntryWrapper guard(listener_lock);
            // listener_lock stays held for the whole pair, so listeners are not called
            // concurrently with each other.
            const std::vector<std::pair<const uint32_t, listener_entry>> copy(listeners.begin(),
                                                                              listeners.end());
            for (const auto& [handle, entry] : copy) {
                // A listener removed, or removed and re-added under the same handle (a new
                // serial), since the copy was taken is skipped.
                const auto it = listeners.find(handle);
                if (it == listeners.end() || it->second.serial != entry.serial)
                    continue;
                entry.listener(name, value);
            }
        }
        // The drop that decoding put off happens only after every good pair has reached the
        // listeners.
        if (!message.fail_after.empty())
            drop(link, prefix, message.fail_after);
        return true;
    }

    default:
        return true;
    }
}

namespace
{

// Waits until `admit`, called under the inbox lock, finds room there (it may
// take the room at once); false once the socket is stopping. Whole frames
// wait here, so the peer is not idle; the keep-alive still goes out while the
// GUI thread catches up.
template <typename Admit> bool wait_for_inbox(CQUM_Client__socket& socket, Admit admit)
{
    // Each pass tries admit under the lock, and otherwise clears inbox_taken before the lock is
    // released. A Set from apply_inbox after that point is therefore not lost.
    CQUM_Client__Impl__socket_instance& state = *socket.state;
    for (;;) {
        {
            CriticalSection_EntryWrapper guard(state.inbox_lock);
            if (admit())
                return true;
            state.inbox_taken.Reset();
        }
        // Stopping is checked only after a failed admit, so a free slot is still taken even while
        // the socket is stopping.
        if (socket.is_stopping())
            return false;
        // The wait is counted as activity for the idle clocks, and the keep-alive is sent from
        // here, so a long wait does not time the connection out.
        socket.idle_clocks.restart_frame();
        net_msg__periodic(socket, state.authenticated, state.key, state.periodic, true);
        // Wakes on stop, on a message taken from the inbox, or after 100 ms, which paces the
        // keep-alive.
        CWaitableObject::WaitForMultiple({&socket.stop_event, &state.inbox_taken}, 100, false);
    }
}

} // namespace

// The receive thread's loop when messages are applied on the GUI thread. It waits for room,
// decodes one frame, then waits again to admit the decoded message, and wakes the owner after each
// one. It returns on stop, on a drop, or once a broken message has been queued.
void CQUM_Client__Impl::decode_into_inbox(CQUM_Client__socket& socket)
{
    CQUM_Client__socket_link link(socket);
    CQUM_Client__Impl__socket_instance& state = *socket.state;
    while (!state.broken) {
        // This first wait takes nothing from the inbox; it keeps the thread from decoding a frame
        // while the inbox is already full.
        const bool room = wait_for_inbox(socket, [&state] {
            return state.inbox.size() < CQUM_Client__inbox_messages &&
                   state.inbox_cost < CQUM_Client__inbox_bytes;
        });
        if (!room)
            return;
        auto message = std::make_unique<CQUM_Client__decoded>();
        // A full list replaces the process messages still waiting before it
        // (the other messages keep their order), and does so before it is
        // decoded: two decoded lists are never held beside the one applied.
        const CQUM_Client__decode_result result = decode(link, *message, [&state](net_msg__type type) {
            if (type != net_msg__type::full_update)
                return;
            // The superseded messages are moved here under the lock and destroyed when the lambda
            // returns, after the lock is released.
            std::vector<std::unique_ptr<CQUM_Client__decoded>> superseded;
            {
                CriticalSection_EntryWrapper guard(state.inbox_lock);
                // Only full and difference messages are removed; the message state.applying holds
                // is not in the inbox and so is untouched.
                for (auto it = state.inbox.begin(); it != state.inbox.end();) {
                    if ((*it)->type != net_msg__type::full_update &&
                        (*it)->type != net_msg__type::difference_update) {
                        ++it;
                        continue;
                    }
                    // Their cost is taken out of the total with std::min, so the total cannot
                    // wrap.
                    state.inbox_cost -= std::min(state.inbox_cost, (*it)->cost);
                    superseded.push_back(std::move(*it));
                    it = state.inbox.erase(it);
                }
            }
            // Freed outside the lock, which the GUI thread takes for each message.
        });
        // Keep-alives, ignored frames and the authentication step queue nothing.
        if (result == CQUM_Client__decode_result::nothing)
            continue;
        if (result != CQUM_Client__decode_result::message)
            return;
        // Admitted only when the inbox has room for it too; a message larger
        // than the whole bound waits for an empty inbox.
        const bool admitted = wait_for_inbox(socket, [&state, &message] {
            // Into an empty inbox a message is always admitted, so one larger than inbox_bytes
            // still gets through once the inbox has drained.
            if (!state.inbox.empty() && (state.inbox.size() >= CQUM_Client__inbox_messages ||
                                         state.inbox_cost + message->cost > CQUM_Client__inbox_bytes))
                return false;
            state.inbox_cost += message->cost;
            state.inbox.push_back(std::move(message));
            return true;
        });
        if (!admitted)
            return;
        // Wakes the owner, after the message is queued, so apply_inbox runs.
        wake_owner();
    }
}

bool CQUM_Client__Impl::apply_inbox(CQUM_Client__link& link)
{
    CQUM_Client__Impl__socket_instance& state = link.state();
    CStopwatch watch;
    watch.Start();
    bool handled = false;
    while (!link.stopping()) {
        // A new message is taken only after the last one has finished.
        if (!state.applying) {
            {
                CriticalSection_EntryWrapper guard(state.inbox_lock);
                if (state.inbox.empty())
                    break;
                state.applying = std::move(state.inbox.front());
                state.inbox.pop_front();
                state.inbox_cost -= std::min(state.inbox_cost, state.applying->cost);
            }
            // Set after the lock is released; it wakes a receive thread waiting in wait_for_inbox.
            state.inbox_taken.Set();
        }
        // Part of a message counts: what it changed is shown.
        const bool done = apply(link, *state.applying, &watch, CQUM_Client__apply_budget_ms);
        handled = true;
        // A finished message is freed here, on the applying thread.
        if (done)
            state.applying.reset();
        // An unfinished message, or a budget already spent, ends the slice.
        if (!done || watch.Elapsed_ms() >= CQUM_Client__apply_budget_ms)
            break;
    }
    // One flash of the indicator per slice, however many messages it held.
    if (handled)
        on_received();
    // What is left goes on in the owner's next call, queued behind the
    // events now waiting rather than at the next tick.
    bool more = state.applying != nullptr;
    // Only when nothing is left half-applied is the inbox looked at for more work.
    if (!more) {
        CriticalSection_EntryWrapper guard(state.inbox_lock);
        more = !state.inbox.empty();
    }
    // No wake-up is sent once the link is stopping, even if messages are left.
    if (more && !link.stopping())
        wake_owner();
    return handled;
}
