#include "protocol/broadcast_stream.h"

#include "protocol/frame_writer.h"

namespace
{
std::atomic<size_t> shared_bytes{0};
} // namespace

NetSock__shared_message::NetSock__shared_message(byte_vector compressed, uint8_t type)
    : bytes(std::move(compressed)), message_type(type)
{
    shared_bytes += bytes.size();
}

NetSock__shared_message::~NetSock__shared_message()
{
    shared_bytes -= bytes.size();
}

size_t NetSock__shared_message::wire_size() const
{
    return NetSock__frame_writer::wire_size(bytes.size());
}

size_t NetSock__shared_message::bytes_alive()
{
    return shared_bytes.load();
}

NetSock__shared NetSock__share(Network_Packet& packet)
{
    if (packet.payload.empty() || packet.scratch.empty())
        return nullptr;
    byte_vector compressed;
    compressed.swap(packet.scratch);
    compressed.shrink_to_fit();
    return std::make_shared<const NetSock__shared_message>(std::move(compressed), packet.payload[0]);
}

NetSock__stream_node::~NetSock__stream_node()
{
    // Only a node that nobody else holds can be reached through this one
    // alone: nobody can take a new hold on it, so it goes here, and the next
    // one is looked at in turn instead of in a nested destructor.
    std::shared_ptr<NetSock__stream_node> n = std::move(next);
    while (n && n.use_count() == 1) {
        std::shared_ptr<NetSock__stream_node> after = std::move(n->next);
        n.reset();
        n = std::move(after);
    }
}

void NetSock__stream::append(NetSock__shared message)
{
    if (!message)
        return;
    std::lock_guard guard(append_lock);
    const uint64_t after = end_node->offset + message->wire_size();
    auto next = std::make_shared<NetSock__stream_node>(after);
    end_node->message = std::move(message);
    end_node->next = next;
    end_node->filled.store(true, std::memory_order_release);
    end_node = std::move(next);
    end_bytes.store(after, std::memory_order_release);
}
