/*
 * Implements the string and byte-block codec, buffer housekeeping and the reads that cannot be
 * expressed as a single fixed-size value. Each read works on a copy of the cursor and on a local
 * target. It commits both only after the whole value has been found within the payload, so a
 * failed read consumes nothing.
 */
#include "foundation/network_packet.h"

#include <algorithm>

using namespace network_packet__detail;

void NetSock__write_string(byte_vector& out, const std::wstring& text)
{
    // Only the part before the first zero is converted; L"ab\0c" is sent as the two bytes "ab"
    // with count 2.
    const size_t zero = text.find(L'\0');
    const std::string utf8 = ss_wide_to_utf8(zero == std::wstring::npos ? text : text.substr(0, zero));
    // The count is in UTF-8 bytes, not characters; L"é" is sent with count 2.
    append_scalar(out, static_cast<uint32_t>(utf8.size()));
    out.insert(out.end(), utf8.begin(), utf8.end());
}

// Finds the u32-counted block at the cursor; false unless count and bytes fit.
static bool locate_block(uint32_t cursor, const byte_vector& payload, uint32_t& begin, uint32_t& count)
{
    // For a 10-byte payload with cursor 4 and a stored count of 8, begin is 8 and 8 + 8 exceeds
    // 10, so this fails.
    if (!fits(cursor, 4, payload.size()))
        return false;
    count = load_scalar<uint32_t>(payload.data() + cursor);
    begin = cursor + 4;
    return fits(begin, count, payload.size());
}

bool NetSock__read_string(uint32_t& cursor, const byte_vector& payload, std::wstring& out)
{
    uint32_t begin = 0, count = 0;
    if (!locate_block(cursor, payload, begin, count))
        return false;
    const auto* p = payload.data() + begin;
    // The explicit byte count means the block needs no terminator.
    out = ss_utf8_to_wide(reinterpret_cast<const char*>(p), count);
    cursor = begin + count;
    return true;
}

bool NetSock__read_string__CStdStr(uint32_t& cursor, const byte_vector& payload, CStdStr<wchar_t>& out)
{
    std::wstring text;
    const bool ok = NetSock__read_string(cursor, payload, text);
    out = std::move(text);
    return ok;
}

bool NetSock__read_bytes(uint32_t& cursor, const byte_vector& payload, byte_vector& out)
{
    out.clear();
    uint32_t begin = 0, count = 0;
    if (!locate_block(cursor, payload, begin, count))
        return false;
    out.assign(payload.begin() + begin, payload.begin() + begin + count);
    cursor = begin + count;
    return true;
}

void Network_Packet::reset()
{
    frame.clear();
    payload.clear();
    cursor = 0;
}

void Network_Packet::compact()
{
    if (cursor == 0)
        return;
    // The min keeps the erase inside the payload even when the cursor points past its end.
    const size_t drop = std::min<size_t>(cursor, payload.size());
    payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(drop));
    cursor = 0;
}

void Network_Packet::release_above(size_t keep)
{
    // Swapping with an empty vector frees the allocation, which clear would keep.
    for (byte_vector* v : {&frame, &payload, &scratch})
        if (v->capacity() > keep)
            byte_vector().swap(*v);
    // A freed or already empty payload would otherwise leave the cursor past its end.
    if (payload.empty())
        cursor = 0;
}

void Network_Packet::append_bytes(const byte_vector& bytes)
{
    append_scalar(payload, static_cast<uint32_t>(bytes.size()));
    payload.insert(payload.end(), bytes.begin(), bytes.end());
}

void Network_Packet::append_c_string(const wchar_t* text)
{
    NetSock__write_string(payload, text ? std::wstring(text) : std::wstring());
}

void Network_Packet::patch_u16(size_t position, uint16_t value)
{
    // The test is written so that position + 2 cannot overflow; the value is stored low byte
    // first, like every other wire integer.
    if (position > payload.size() || payload.size() - position < 2)
        return;
    payload[position] = static_cast<uint8_t>(value);
    payload[position + 1] = static_cast<uint8_t>(value >> 8);
}

bool Network_Packet::read(std::wstring& text)
{
    uint32_t at = cursor;
    std::wstring out;
    if (!NetSock__read_string(at, payload, out))
        return false;
    text = std::move(out);
    cursor = at;
    return true;
}

bool Network_Packet::read(byte_vector& bytes)
{
    uint32_t at = cursor;
    byte_vector out;
    if (!NetSock__read_bytes(at, payload, out))
        return false;
    bytes.swap(out);
    cursor = at;
    return true;
}

bool Network_Packet::read_u64_list_and_block(std::vector<double>& values, std::array<uint64_t, 3>& block)
{
    // read_list has already advanced the cursor, so it is restored if the block does not fit;
    // values is only replaced once both parts have been read.
    const uint32_t start = cursor;
    std::vector<double> list;
    if (!read_list(list))
        return false;
    if (!fits(cursor, 24, payload.size())) {
        cursor = start;
        return false;
    }
    for (auto& v : block) {
        v = load_scalar<uint64_t>(payload.data() + cursor);
        cursor += 8;
    }
    values.swap(list);
    return true;
}
