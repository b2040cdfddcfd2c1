#pragma once
// One frame's wire bytes (u32 little-endian length, then Twofish-CBC with
// PKCS#7 of the compressed payload) written a piece at a time as the peer
// reads, from a compressed payload held elsewhere: byte for byte what
// NetSock__encode_frame makes of the same payload.
#include "foundation/cbc_writer.h"
#include "foundation/encoding.h"

#include <cstddef>
#include <cstdint>

class NetSock__frame_writer
{
  public:
    // The length a frame's body takes: the padded ciphertext.
    static size_t body_size(size_t compressed) { return crypto__cbc_writer::padded_size(compressed); }
    static size_t wire_size(size_t compressed) { return 4 + body_size(compressed); }
    // Pieces are whole blocks but for the header: one needs room for both.
    static constexpr size_t least_piece = 4 + crypto__cbc_writer::block;

    // Starts the frame of `compressed` (which must outlive the frame).
    void begin(const byte_vector& compressed, const crypto__cbc_writer::key16& key,
               const crypto__cbc_writer::key16& iv);
    // Appends the next piece, at most `most` bytes (at least least_piece), to
    // out; true once the frame is complete.
    bool next(byte_vector& out, size_t most);

  private:
    crypto__cbc_writer cipher;
    const byte_vector* plain = nullptr;
    size_t done = 0; // wire bytes written
};
