#pragma once
// The one buffer through which every wire record is built and read: a growable
// payload with a read cursor and a fixed little-endian layout. Values are
// written byte by byte (never by copying memory), f64 through its IEEE 754 bits,
// strings as UTF-8 with a u32 byte count. Readers check every length against
// the bytes that remain and never throw. Framing (compression, cipher, the
// connection) lives with the socket in protocol/, so this codec has no socket.
#include "foundation/encoding.h"
#include "foundation/std_str.h"

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace network_packet__detail
{

template <typename T>
inline constexpr bool is_wire_integer = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                                        std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

template <typename T> inline constexpr bool is_wire_scalar = is_wire_integer<T> || std::is_same_v<T, double>;

template <typename T> inline void append_scalar(byte_vector& out, T value)
{
    uint64_t bits;
    if constexpr (std::is_same_v<T, double>)
        bits = std::bit_cast<uint64_t>(value);
    else
        bits = value;
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

template <typename T> inline T load_scalar(const uint8_t* p)
{
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<uint64_t>(p[i]) << (8 * i);
    if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<double>(bits);
    else
        return static_cast<T>(bits);
}

// Whether n more bytes are available at cursor; computed in 64 bits so a huge
// count cannot wrap around.
inline bool fits(uint64_t cursor, uint64_t n, uint64_t size)
{
    return cursor <= size && n <= size - cursor && cursor + n <= UINT32_MAX;
}

} // namespace network_packet__detail

// Appends a string in its wire form (u32 byte count, UTF-8, no terminator);
// a wide string travels only up to its first zero character.
void NetSock__write_string(byte_vector& out, const std::wstring& text);
// Reads a string at the cursor. False when the count or the text does not fit;
// the target then keeps its value.
bool NetSock__read_string(uint32_t& cursor, const byte_vector& payload, std::wstring& out);
// The same; the target is assigned in every case (empty after a failure).
bool NetSock__read_string__CStdStr(uint32_t& cursor, const byte_vector& payload, CStdStr<wchar_t>& out);
// Reads a bytes block (u32 count + bytes); the target is emptied first.
bool NetSock__read_bytes(uint32_t& cursor, const byte_vector& payload, byte_vector& out);

class Network_Packet
{
  public:
    byte_vector frame;   // encoded body of the last frame sent from or taken into this packet
    byte_vector payload; // plain message bytes
    byte_vector scratch; // working buffer of the frame codec
    uint32_t cursor = 0;

    Network_Packet() = default;
    ~Network_Packet() = default;

    // Empties frame and payload (keeping their capacity); cursor 0.
    void reset();
    // Drops the payload bytes already read; cursor 0.
    void compact();
    // Frees each buffer whose allocation has grown past keep bytes (its
    // content goes too), so one large message does not stay held for the
    // life of a connection; smaller buffers keep theirs for reuse.
    void release_above(size_t keep);
    // Bytes allocated by the three buffers.
    size_t allocated() const { return frame.capacity() + payload.capacity() + scratch.capacity(); }

    // Compacts once, then appends every value in its wire encoding, in order.
    // Accepted: u8, u16, u32, u64, f64, wide strings, byte_vector (bytes) and
    // vectors of 8-byte values (u32 count, then the values).
    template <typename... Ts> void write(const Ts&... values)
    {
        compact();
        (append(values), ...);
    }
    void write_u8(uint8_t value) { write(value); }
    void write_u8_and_string(uint8_t value, const std::wstring& text) { write(value, text); }

    // Appends without compacting, for records built in several steps.
    template <typename T> void append(const T& value)
    {
        using namespace network_packet__detail;
        if constexpr (is_wire_scalar<T>)
            append_scalar(payload, value);
        else if constexpr (std::is_base_of_v<std::wstring, T>)
            NetSock__write_string(payload, value);
        else if constexpr (std::is_convertible_v<T, const wchar_t*>)
            append_c_string(value);
        else if constexpr (std::is_same_v<T, byte_vector>)
            append_bytes(value);
        else if constexpr (std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::vector<uint64_t>>)
            append_list(value);
        else
            static_assert(sizeof(T) == 0, "Network_Packet: no wire encoding for this type");
    }
    // Overwrites a u16 already in the payload (a mask whose value is known last).
    void patch_u16(size_t position, uint16_t value);

    // Each read is true with the cursor advanced past the value, or false with
    // the cursor and the target unchanged when the value does not fit.
    bool read(uint8_t& value) { return read_scalar(value); }
    bool read(uint16_t& value) { return read_scalar(value); }
    bool read(uint32_t& value) { return read_scalar(value); }
    bool read(uint64_t& value) { return read_scalar(value); }
    bool read(double& value) { return read_scalar(value); }
    bool read(std::wstring& text);
    bool read(byte_vector& bytes);
    bool read(std::vector<double>& values) { return read_list(values); }
    bool read(std::vector<uint64_t>& values) { return read_list(values); }

    // A vector of 8-byte values, then a fixed record of three u64 (24 bytes).
    bool read_u64_list_and_block(std::vector<double>& values, std::array<uint64_t, 3>& block);

    // Payload bytes after the cursor.
    uint64_t remaining() const { return cursor < payload.size() ? payload.size() - cursor : 0; }

  private:
    template <typename T> bool read_scalar(T& value)
    {
        using namespace network_packet__detail;
        if (!fits(cursor, sizeof(T), payload.size()))
            return false;
        value = load_scalar<T>(payload.data() + cursor);
        cursor += static_cast<uint32_t>(sizeof(T));
        return true;
    }
    template <typename T> void append_list(const std::vector<T>& values)
    {
        network_packet__detail::append_scalar(payload, static_cast<uint32_t>(values.size()));
        for (const T& v : values)
            network_packet__detail::append_scalar(payload, v);
    }
    template <typename T> bool read_list(std::vector<T>& values)
    {
        using namespace network_packet__detail;
        uint32_t at = cursor;
        if (!fits(at, 4, payload.size()))
            return false;
        const uint32_t count = load_scalar<uint32_t>(payload.data() + at);
        at += 4;
        if (!fits(at, uint64_t(count) * 8, payload.size()))
            return false;
        // The count is proven by the bytes present, so reserving is bounded.
        std::vector<T> out;
        out.reserve(count);
        for (uint32_t i = 0; i < count; ++i, at += 8)
            out.push_back(load_scalar<T>(payload.data() + at));
        values.swap(out);
        cursor = at;
        return true;
    }
    void append_bytes(const byte_vector& bytes);
    void append_c_string(const wchar_t* text);
};
