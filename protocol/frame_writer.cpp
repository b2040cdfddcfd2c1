/*
 * Writes one frame in pieces. begin sets up the frame, and next is then called until it returns
 * true: first a 4-byte little-endian length, then whole cipher blocks, each call appending at most
 * the given number of bytes.
 */
#include "protocol/frame_writer.h"

#include <algorithm>

void NetSock__frame_writer::begin(const byte_vector& compressed, const crypto__cbc_writer::key16& key,
                                  const crypto__cbc_writer::key16& iv)
{
    plain = &compressed;
    done = 0;
    cipher.begin(key, iv);
}

bool NetSock__frame_writer::next(byte_vector& out, size_t most)
{
    constexpr size_t block = crypto__cbc_writer::block;
    most = std::max(most, least_piece);
    if (done == 0) {
        const uint32_t length = uint32_t(body_size(plain->size()));
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(length >> (8 * i)));
        done = 4;
        most -= 4;
    }
    // The final block always carries the tail, padded, even when the tail is empty. With a 16-byte
    // block, 40 bytes give 32 in whole blocks and an 8-byte tail.
    const size_t whole = plain->size() / block * block;
    size_t at = done - 4;
    if (at < whole) {
        const size_t n = std::min(most / block * block, whole - at);
        const size_t from = out.size();
        out.resize(from + n);
        cipher.blocks(plain->data() + at, n, out.data() + from);
        done += n;
        most -= n;
        at += n;
    }
    // A call that cannot yet fit the final block returns false and leaves it for the next call.
    if (at < whole || most < block)
        return false;
    const size_t from = out.size();
    out.resize(from + block);
    cipher.finish(plain->data() + at, plain->size() - at, out.data() + from);
    done += block;
    return true;
}
