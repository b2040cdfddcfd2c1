#include "server/server_log_relay.h"

#include "foundation/network_packet.h"

#include <algorithm>
#include <memory>

namespace
{

// Shared by every relay; used only under a relay's lock while a batch is written
// or a line is packed.
Network_Packet& server_log_relay__scratch()
{
    static Network_Packet scratch;
    return scratch;
}

// CR LF, LF CR and a lone CR each become one LF, in one pass.
std::wstring normalize_line_breaks(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\r') {
            out += L'\n';
            if (i + 1 < text.size() && text[i + 1] == L'\n')
                ++i;
        } else if (c == L'\n') {
            out += L'\n';
            if (i + 1 < text.size() && text[i + 1] == L'\r')
                ++i;
        } else {
            out += c;
        }
    }
    return out;
}

bool is_color(uint8_t kind)
{
    return kind == logbuf::kind__color || kind == logbuf::kind__color_named ||
           kind == logbuf::kind__color_ptr;
}

} // namespace

// ---------------------------------------------------------------- line_queue

logbuf__compressed server_log_relay::line_queue::take_spare()
{
    logbuf__compressed entry;
    if (!spares.empty()) {
        entry = std::move(spares.back());
        spares.pop_back();
    }
    return entry;
}

const logbuf__compressed& server_log_relay::line_queue::keep(logbuf__compressed&& entry, uint32_t capacity)
{
    lines.push_back(std::move(entry));
    while (lines.size() > capacity)
        retire_oldest();
    static const logbuf__compressed none;
    return lines.empty() ? none : lines.back();
}

const logbuf__compressed& server_log_relay::line_queue::push(const logbuf& line, Network_Packet& scratch,
                                                             uint32_t capacity)
{
    logbuf__compressed entry = take_spare();
    entry.pack__with_packet(line, scratch);
    return keep(std::move(entry), capacity);
}

const logbuf__compressed& server_log_relay::line_queue::push(const logbuf__compressed& packed,
                                                             uint32_t capacity)
{
    logbuf__compressed entry = take_spare();
    entry = packed;
    return keep(std::move(entry), capacity);
}

void server_log_relay::line_queue::retire_oldest()
{
    logbuf__compressed entry = std::move(lines.front());
    lines.pop_front();
    entry.release();
    spares.push_back(std::move(entry));
}

void server_log_relay::line_queue::clear()
{
    while (!lines.empty())
        retire_oldest();
}

// ---------------------------------------------------------------- relay

server_log_relay::~server_log_relay()
{
    // A thread still inside push or flush finishes before the queues go.
    log_relay__lock.Lock();
    log_relay__lock.Unlock();
}

// Packing (gzip) is the cost of a line: each line is packed once and the
// second queue gets a copy of the bytes.
void server_log_relay::enqueue(const logbuf& line)
{
    CriticalSection_EntryWrapper guard(log_relay__lock);
    Network_Packet& scratch = server_log_relay__scratch();
    if (backlog_capacity > 0) {
        const logbuf__compressed& packed = backlog.push(line, scratch, backlog_capacity);
        pending.push(packed, pending_capacity);
    } else {
        pending.push(line, scratch, pending_capacity);
    }
}

void server_log_relay::push(const logbuf& line, bool carry_style)
{
    CriticalSection_EntryWrapper guard(log_relay__lock);
    // Lines that both queues would drop at once are never packed: a text of
    // many line breaks costs no more than the queues can hold.
    const size_t keep = std::max<size_t>(backlog_capacity, pending_capacity);
    std::deque<logbuf> newest;
    cut(line, carry_style, [&](logbuf& piece) {
        if (newest.size() == keep)
            newest.pop_front();
        if (keep > 0)
            newest.push_back(std::move(piece));
    });
    const size_t n = newest.size();
    Network_Packet& scratch = server_log_relay__scratch();
    for (size_t i = 0; i < n; ++i) {
        const size_t newer = n - 1 - i; // lines after this one
        const bool to_backlog = newer < backlog_capacity;
        const bool to_pending = newer < pending_capacity;
        if (to_backlog && to_pending)
            enqueue(newest[i]);
        else if (to_backlog)
            backlog.push(newest[i], scratch, backlog_capacity);
        else if (to_pending)
            pending.push(newest[i], scratch, pending_capacity);
    }
}

// One pass over the chunks: a text chunk with k line breaks ends k lines and
// opens the next, so a text of many breaks costs time linear in its length and
// no stack.
void server_log_relay::cut(const logbuf& line, bool carry_style, const std::function<void(logbuf&)>& emit)
{
    if (line.chunks().empty()) {
        logbuf empty;
        emit(empty);
        return;
    }
    logbuf current;
    bool text_seen = false;
    std::unique_ptr<logbuf::abstracted> last_color, last_face, last_size;

    auto start_continuation = [&]() {
        current.clear();
        if (carry_style) {
            for (const auto* style : {&last_color, &last_face, &last_size})
                if (*style)
                    current.append(**style);
        }
    };

    for (const auto& chunk : line.chunks()) {
        const uint8_t kind = chunk->type_id();
        if (is_color(kind)) {
            current.append(*chunk);
            last_color = chunk->clone();
        } else if (kind == logbuf::kind__fontface) {
            current.append(*chunk);
            last_face = chunk->clone();
        } else if (kind == logbuf::kind__fontsize) {
            current.append(*chunk);
            last_size = chunk->clone();
        } else if (kind == logbuf::kind__text) {
            const std::wstring& content = static_cast<const logbuf::text&>(*chunk).content;
            if (!content.empty())
                text_seen = true;
            if (content.find_first_of(L"\r\n") == std::wstring::npos) {
                current.append(*chunk);
                continue;
            }
            const std::wstring text = normalize_line_breaks(content);
            size_t begin = 0;
            size_t end = text.find(L'\n');
            // Every part but the last ends a line that goes out as it stands.
            while (end != std::wstring::npos) {
                current.append(logbuf::text(text.substr(begin, end - begin)));
                emit(current);
                start_continuation();
                begin = end + 1;
                end = text.find(L'\n', begin);
            }
            current.append(logbuf::text(text.substr(begin)));
            text_seen = begin < text.size();
        }
        // Appended lines never hold format chunks; anything else is not relayed.
    }
    if (text_seen) {
        emit(current);
    } else {
        logbuf empty;
        emit(empty);
    }
}

bool server_log_relay::console_parts(const logbuf& line, CStdStr<wchar_t>& header, CStdStr<wchar_t>& message)
{
    header.clear();
    message.clear();
    const auto& chunks = line.chunks();
    static const std::wstring lead = L" >> ", tail = L" --> ";
    if (chunks.size() < 4 || chunks[0]->type_id() != logbuf::kind__color_named ||
        static_cast<const logbuf::color_named&>(*chunks[0]).name != log_tag__TIMESTAMP() ||
        chunks[1]->type_id() != logbuf::kind__text || chunks[2]->type_id() != logbuf::kind__color_named ||
        chunks[3]->type_id() != logbuf::kind__text)
        return false;
    const std::wstring& stamp = static_cast<const logbuf::text&>(*chunks[3]).content;
    if (stamp.size() < lead.size() + tail.size() || stamp.compare(0, lead.size(), lead) != 0 ||
        stamp.compare(stamp.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    header = stamp.substr(lead.size(), stamp.size() - lead.size() - tail.size());
    for (size_t i = 4; i < chunks.size(); ++i)
        message += chunks[i]->plain_text();
    return true;
}

void server_log_relay::write_batch(uint8_t type, const line_queue& queue, Network_Packet& packet)
{
    CriticalSection_EntryWrapper guard(log_relay__lock);
    packet.write(type, queue.count());
    Network_Packet& scratch = server_log_relay__scratch();
    logbuf line;
    for (const logbuf__compressed& stored : queue.items()) {
        line.clear();
        stored.unpack__with_packet(line, scratch);
        line.write_packet(packet);
    }
}

void server_log_relay::flush(Network_Packet& packet)
{
    CriticalSection_EntryWrapper guard(log_relay__lock);
    packet.reset();
    if (pending.count() == 0)
        return;
    write_batch(message__server_log, pending, packet);
    pending.clear();
}
