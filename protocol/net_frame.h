#pragma once
// One message on the wire: u32 little-endian body length L, then L bytes of
// Twofish-CBC (PKCS#7) over the gzip (level 6) of the payload, under the
// connection's key and IV. L is a multiple of 16 and at least 16.
#include "foundation/network_packet.h"
#include "protocol/threaded_socket.h"

#include <cstdint>

inline constexpr int NetSock__frame_gzip_level = 6;

// oversized: the frame's length or what its body inflates to passes what the
// source can ever hold; the receiver closes as for a corrupt one.
enum class NetSock__frame_result { ready, incomplete, corrupt, oversized };

// Encodes the packet's payload into its frame vector and queues length and
// body on the connection, holding its send lock throughout so frames queued by
// different threads never interleave. 0 queued (or nothing to send:
// empty payload, connection stopping), -1 the connection refused the bytes (it is stopping now), -2 the
// encoder produced nothing (the connection stays open).
int NetSock__send(Network_Packet& packet, NetSock__connection& connection, const byte_vector& key,
                  const byte_vector& iv);

// A broadcast's payload compressed once, into the packet's scratch, so that
// it can be shared (NetSock__share) and only encrypted for each connection:
// the frame is byte for byte NetSock__send's. False when the compressor
// failed (nothing can be sent from the packet then).
bool NetSock__compress(Network_Packet& packet);

// NetSock__send in two steps, for a large payload: the frame is made without
// the connection's send lock (other senders to the connection need not wait
// for it; the key must not change meanwhile), then queued under it. Encode
// returns false when the encoder produced nothing; queue returns as
// NetSock__send does.
bool NetSock__encode(Network_Packet& packet, const byte_vector& key, const byte_vector& iv);
int NetSock__queue_encoded(Network_Packet& packet, NetSock__connection& connection);

// Takes one whole frame off the source and decodes it into the packet's
// payload (cursor 0). Incomplete leaves the source as it is. Corrupt: a length
// of 0, a length that is no multiple of 16, or a body that does not decrypt
// and inflate to at least one byte. Oversized: a frame larger than the source
// can ever hold (it would never complete), or a body that inflates past that
// size (a payload the source could not have carried uncompressed either). The
// receiver must close the connection on both.
NetSock__frame_result NetSock__receive_frame(Network_Packet& packet, NetSock__byte_source& source,
                                             const byte_vector& key, const byte_vector& iv);

// A byte source over a plain buffer, for decoding frames without a connection.
class NetSock__buffer_source : public NetSock__byte_source
{
  public:
    explicit NetSock__buffer_source(byte_vector bytes, size_t capacity = NetSock__ring_limit__default)
        : bytes(std::move(bytes)), capacity(capacity)
    {
    }
    size_t receive_buffered_size() override { return bytes.size() - taken; }
    bool read_buffered(uint8_t* destination, size_t n, bool peek) override;
    size_t receive_capacity() const override { return capacity; }

  private:
    byte_vector bytes;
    size_t taken = 0;
    size_t capacity;
};

// The whole frame (length and body) of a payload, or empty when encoding fails.
byte_vector NetSock__encode_frame(const byte_vector& payload, const byte_vector& key, const byte_vector& iv);
