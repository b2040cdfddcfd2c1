#pragma once
// What the server sends to many sessions, held once: each message compressed
// once (a shared reference) and encrypted by each session's own sender under
// its own key as its peer reads. The messages every session in differential
// mode gets form one stream, a chain that sessions walk with a cursor each:
// a message lives while a session has yet to send it, or a kept state still
// leads to it, and a session that falls behind holds a place in the chain, not
// a copy of it.
#include "foundation/encoding.h"
#include "foundation/network_packet.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// A message's payload compressed once (gzip level 6, as every frame).
class NetSock__shared_message
{
  public:
    NetSock__shared_message(byte_vector compressed, uint8_t type);
    ~NetSock__shared_message();
    NetSock__shared_message(const NetSock__shared_message&) = delete;
    NetSock__shared_message& operator=(const NetSock__shared_message&) = delete;

    const byte_vector& compressed() const { return bytes; }
    uint8_t type() const { return message_type; }
    // What it takes on the wire: length, then the padded ciphertext.
    size_t wire_size() const;
    // The compressed bytes of every shared message alive, process-wide.
    static size_t bytes_alive();

  private:
    byte_vector bytes;
    uint8_t message_type;
};
using NetSock__shared = std::shared_ptr<const NetSock__shared_message>;

// The packet's payload, compressed by NetSock__compress, as a shared message
// (its compressed bytes are taken); null when there is nothing to send.
NetSock__shared NetSock__share(Network_Packet& packet);

// One message of the stream. The last node is the stream's end: empty until
// the next message fills it and links a new end behind it.
struct NetSock__stream_node {
    NetSock__stream_node() = default;
    explicit NetSock__stream_node(uint64_t offset) : offset(offset) {}
    // Lets go of the chain behind it one node at a time (a chain that only
    // this node held could be thousands long).
    ~NetSock__stream_node();
    NetSock__stream_node(const NetSock__stream_node&) = delete;
    NetSock__stream_node& operator=(const NetSock__stream_node&) = delete;

    // Set once by the appender before `filled`; read only after it.
    NetSock__shared message;
    std::shared_ptr<NetSock__stream_node> next;
    // Wire bytes of the stream before this message.
    uint64_t offset = 0;
    std::atomic<bool> filled{false};
};
using NetSock__stream_place = std::shared_ptr<NetSock__stream_node>;

// The stream itself: appenders take turns (the update cycle, the sampler),
// any number of readers walk it without a lock.
class NetSock__stream
{
  public:
    NetSock__stream() : end_node(std::make_shared<NetSock__stream_node>(0)) {}
    void append(NetSock__shared message);
    // Where a session that joins now starts.
    NetSock__stream_place end() const
    {
        std::lock_guard guard(append_lock);
        return end_node;
    }
    // Wire bytes of every message appended so far: a reader's distance from
    // it is how far behind it is.
    uint64_t end_offset() const { return end_bytes.load(std::memory_order_acquire); }

  private:
    mutable std::mutex append_lock;
    NetSock__stream_place end_node;
    std::atomic<uint64_t> end_bytes{0};
};
