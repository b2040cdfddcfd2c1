#pragma once
// Carries the server's log lines to its clients: every line is cut at its line
// breaks (a client shows one entry per text line) and kept packed in two
// queues, the backlog (the newest lines, sent whole to a client that receives
// the full state) and the pending lines (sent once to the others at the next
// update cycle, then forgotten).
#include "foundation/logbuf.h"
#include "foundation/sync.h"
#include "protocol/net_protocol.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class Network_Packet;

class server_log_relay
{
  public:
    static constexpr uint8_t message__server_log = static_cast<uint8_t>(net_msg__type::server_log);
    static constexpr uint8_t message__server_log__complete =
        static_cast<uint8_t>(net_msg__type::server_log__complete);
    static constexpr uint32_t pending_capacity = 5000;

    // The newest lines kept, oldest first; removed entries are kept as spares
    // and reused, so a steady flow of lines allocates no new entries.
    class line_queue
    {
      public:
        // Packs the line, or copies one packed already; the stored entry.
        const logbuf__compressed& push(const logbuf& line, Network_Packet& scratch, uint32_t capacity);
        const logbuf__compressed& push(const logbuf__compressed& packed, uint32_t capacity);
        void clear();
        uint32_t count() const { return static_cast<uint32_t>(lines.size()); }
        const std::deque<logbuf__compressed>& items() const { return lines; }

      private:
        logbuf__compressed take_spare();
        const logbuf__compressed& keep(logbuf__compressed&& entry, uint32_t capacity);
        void retire_oldest();
        std::deque<logbuf__compressed> lines;
        std::vector<logbuf__compressed> spares;
    };

    server_log_relay() = default;
    ~server_log_relay();
    server_log_relay(const server_log_relay&) = delete;
    server_log_relay& operator=(const server_log_relay&) = delete;

    // Queues the line cut at its line breaks. With carry_style every line after
    // the first starts with the last colour, font face and font size seen.
    void push(const logbuf& line, bool carry_style);
    void enqueue(const logbuf& line);

    // The lines the relay makes of one line, in order, handed to `emit`.
    static void cut(const logbuf& line, bool carry_style, const std::function<void(logbuf&)>& emit);
    // The header and the message of a line built as a tagged line (date-time,
    // " >> ", header, " --> ", message), for a channel that stamps its own
    // date-time; false, both empty, for a line of any other shape.
    static bool console_parts(const logbuf& line, CStdStr<wchar_t>& header, CStdStr<wchar_t>& message);
    // Empties the packet, then writes message 6 with the pending lines (if any)
    // into it and forgets them.
    void flush(Network_Packet& packet);
    // Appends the type byte, the u32 line count and every line, oldest first.
    // The caller holds log_relay__lock.
    void write_batch(uint8_t type, const line_queue& queue, Network_Packet& packet);

    // Re-entrant; the server's log function and update cycle hold it around
    // push, write_batch and flush.
    CriticalSection_Wrapper log_relay__lock;
    uint32_t backlog_capacity = 10000;
    line_queue backlog;
    line_queue pending;
};
