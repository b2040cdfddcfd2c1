/*
 * Makes and parses the length-prefixed encrypted frames. Senders compress and encrypt a payload
 * into packet.frame, then queue the four length bytes and the body as one buffer.
 * NetSock__receive_frame peeks the length, checks it, and waits until the whole frame is buffered
 * before consuming anything. It then decrypts and inflates the body into packet.payload.
 * NetSock__encode_frame produces the same bytes without a connection.
 */
#include "protocol/net_frame.h"

#include <algorithm>

namespace
{

// Replaces out's contents with v's four little-endian bytes, so 0x00000120 becomes 20 01 00 00;
// callers append the body after it, so it must run first.
void put_u32(byte_vector& out, uint32_t v)
{
    out.resize(4);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

namespace
{

// Queues the packet's encoded frame, length and body as one, so that a length
// is never queued without its body (the stream would lose its step).
int queue_frame(Network_Packet& packet, NetSock__connection& connection, bool wake = true)
{
    // A stopping connection takes nothing, and this still counts as success (0).
    if (connection.is_stopping())
        return 0;
    byte_vector frame;
    // Reserving the whole frame up front lets the body insert without reallocating.
    frame.reserve(4 + packet.frame.size());
    put_u32(frame, static_cast<uint32_t>(packet.frame.size()));
    frame.insert(frame.end(), packet.frame.begin(), packet.frame.end());
    return connection.queue_bytes(std::move(frame), wake) ? 0 : -1;
}

} // namespace

int NetSock__send(Network_Packet& packet, NetSock__connection& connection, const byte_vector& key,
                  const byte_vector& iv)
{
    CriticalSection_EntryWrapper guard(connection.send_lock);
    if (packet.payload.empty())
        return 0;
    // The length must fit the u32 header, and an empty frame is refused because a receiver takes a
    // length of 0 as corrupt.
    if (!crypto__compress_encrypt__packet(packet.payload, packet.frame, packet.scratch,
                                          NetSock__frame_gzip_level, key, iv) ||
        packet.frame.empty() || packet.frame.size() > UINT32_MAX)
        return -2;
    return queue_frame(packet, connection);
}

bool NetSock__encode(Network_Packet& packet, const byte_vector& key, const byte_vector& iv)
{
    // Clearing first means no frame from an earlier payload remains after a failed encode.
    packet.frame.clear();
    return !packet.payload.empty() &&
           crypto__compress_encrypt__packet(packet.payload, packet.frame, packet.scratch,
                                            NetSock__frame_gzip_level, key, iv) &&
           !packet.frame.empty() && packet.frame.size() <= UINT32_MAX;
}

int NetSock__queue_encoded(Network_Packet& packet, NetSock__connection& connection)
{
    CriticalSection_EntryWrapper guard(connection.send_lock);
    return queue_frame(packet, connection);
}

bool NetSock__compress(Network_Packet& packet)
{
    packet.scratch.clear();
    // An empty payload leaves scratch empty and is reported as success.
    if (packet.payload.empty())
        return true;
    if (crypto__gzip_into(packet.payload, packet.scratch, NetSock__frame_gzip_level))
        return true;
    // A failed compressor may leave partial output, so scratch is emptied.
    packet.scratch.clear();
    return false;
}

NetSock__frame_result NetSock__receive_frame(Network_Packet& packet, NetSock__byte_source& source,
                                             const byte_vector& key, const byte_vector& iv)
{
    packet.reset();
    uint8_t head[4];
    // Only a peek: the length stays in the source until the whole frame is buffered, so an
    // incomplete result consumes nothing.
    if (!source.read_buffered(head, 4, true))
        return NetSock__frame_result::incomplete;
    const uint64_t length =
        uint64_t(head[0]) | uint64_t(head[1]) << 8 | uint64_t(head[2]) << 16 | uint64_t(head[3]) << 24;
    // CBC with PKCS#7 always yields whole 16-byte blocks, at least one; 20 bytes of gzip become
    // 32.
    if (length == 0 || length % 16 != 0)
        return NetSock__frame_result::corrupt;
    // The sum is 64-bit, so a length near 2^32 cannot wrap. A frame larger than the buffer could
    // never complete and would otherwise wait forever.
    if (4 + length > source.receive_capacity())
        return NetSock__frame_result::oversized;
    if (source.receive_buffered_size() < 4 + length)
        return NetSock__frame_result::incomplete;
    source.read_buffered(head, 4, false);
    packet.frame.resize(length);
    if (!source.read_buffered(packet.frame.data(), length, false))
        return NetSock__frame_result::corrupt;
    bool over_limit = false;
    // The inflated payload is capped by the smaller of the global limit and what the source could
    // hold uncompressed.
    const size_t inflate_limit = std::min(crypto__max_inflated_size, source.receive_capacity());
    if (!crypto__decrypt_decompress__packet(packet.frame, packet.payload, packet.scratch, key, iv,
                                            inflate_limit, &over_limit) ||
        packet.payload.empty()) {
        packet.payload.clear();
        return over_limit ? NetSock__frame_result::oversized : NetSock__frame_result::corrupt;
    }
    packet.cursor = 0;
    return NetSock__frame_result::ready;
}

bool NetSock__buffer_source::read_buffered(uint8_t* destination, size_t n, bool peek)
{
    if (receive_buffered_size() < n)
        return false;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), n, destination);
    if (!peek)
        taken += n;
    return true;
}

byte_vector NetSock__encode_frame(const byte_vector& payload, const byte_vector& key, const byte_vector& iv)
{
    byte_vector body, scratch, out;
    if (payload.empty() ||
        !crypto__compress_encrypt__packet(payload, body, scratch, NetSock__frame_gzip_level, key, iv) ||
        body.empty() || body.size() > UINT32_MAX)
        return out;
    put_u32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
