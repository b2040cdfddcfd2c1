/*
 * Lets the client's dispatcher run without a socket. test_byte_source keeps received bytes in a
 * deque that read_buffered either peeks or consumes. test_link frames payloads with a fixed key
 * and IV and puts them into that source. It keeps each sent payload in sent, and drop only sets a
 * flag that stopping then reports.
 */
#pragma once
// A connection for the dispatcher without a socket: frames go in as bytes,
// sent messages are kept as plain payloads, a drop is a flag.
#include "client/net/network_client_impl.h"

#include <deque>

class test_byte_source : public NetSock__byte_source
{
  public:
    explicit test_byte_source(size_t capacity = NetSock__ring_limits__client.receive) : capacity(capacity) {}
    void add(const byte_vector& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
    size_t receive_buffered_size() override { return bytes.size(); }
    // Reads all n bytes or none, so a frame that has only partly arrived stays buffered until the
    // rest comes.
    bool read_buffered(uint8_t* destination, size_t n, bool peek) override
    {
        if (bytes.size() < n)
            return false;
        std::copy_n(bytes.begin(), n, destination);
        // A peek copies without erasing, so the same bytes can be read again once the whole frame
        // is there.
        if (!peek)
            bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
        return true;
    }
    size_t receive_capacity() const override { return capacity; }

  private:
    std::deque<uint8_t> bytes;
    size_t capacity;
};

class test_link : public CQUM_Client__link
{
  public:
    explicit test_link(bool authenticated = false, size_t capacity = NetSock__ring_limits__client.receive)
        : bytes(capacity)
    {
        // The 16-byte key and IV are fixed, so receive builds frames under the same key that the
        // connection state holds.
        conn.key.key = byte_vector(16, 0x4b);
        conn.key.iv = byte_vector(16, 0x49);
        conn.authenticated = authenticated;
    }
    // Frames a payload under the key in force and buffers it.
    void receive(const byte_vector& payload)
    {
        // conn.key is read on each call, so a test that changes it frames all later payloads under
        // the new key.
        bytes.add(NetSock__encode_frame(payload, conn.key.key, conn.key.iv));
    }
    void receive(const Network_Packet& packet) { receive(packet.payload); }
    // Buffers the bytes just as they are, without framing, for tests that build the wire bytes
    // themselves.
    void receive_raw(const byte_vector& wire) { bytes.add(wire); }

    NetSock__byte_source& source() override { return bytes; }
    CQUM_Client__Impl__socket_instance& state() override { return conn; }
    CriticalSection_Wrapper& send_lock() override { return lock; }
    void send(Network_Packet& packet) override { sent.push_back(packet.payload); }
    void drop() override { dropped = true; }
    // Once drop has run, the link reports that it is stopping, which is the only drop signal this
    // link gives.
    bool stopping() override { return dropped; }
    CStdStr<wchar_t> peer_address() override { return L"10.0.0.1"; }
    uint16_t peer_port() override { return 1021; }

    test_byte_source bytes;
    CQUM_Client__Impl__socket_instance conn;
    CriticalSection_Wrapper lock;
    std::vector<byte_vector> sent;
    bool dropped = false;
};
