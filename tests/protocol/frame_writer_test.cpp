// The frame a session's sender writes piece by piece from a shared compressed
// payload must be byte for byte the frame the frame encoder makes
// (NetSock__send, NetSock__encode_frame): the client cannot tell them apart.
#include "foundation/crypto.h"
#include "protocol/broadcast_stream.h"
#include "protocol/frame_writer.h"
#include "protocol/net_frame.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

byte_vector bytes_of(const std::string& s)
{
    return byte_vector(s.begin(), s.end());
}
const byte_vector key = bytes_of("session-key-0123");
const byte_vector iv = bytes_of("session-iv-45678");

byte_vector random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    byte_vector out(n);
    for (auto& b : out)
        b = uint8_t(rng());
    return out;
}

// The whole frame written in pieces of at most `piece` bytes.
byte_vector written(NetSock__frame_writer& writer, const byte_vector& compressed, size_t piece)
{
    byte_vector out;
    writer.begin(compressed, crypto__cbc_writer::prepare(key), crypto__cbc_writer::prepare(iv));
    size_t pieces = 0;
    while (!writer.next(out, piece))
        EXPECT_LT(++pieces, compressed.size() + 8) << "the writer makes no progress";
    return out;
}

const size_t sizes[] = {1,         2,         15,        16,        17,        31,        32,
                        33,        4095,      4096,      4097,      32767,     32768,     32769,
                        65535,     65536,     65537,     100003,    (1u << 20) - 1};
const size_t pieces[] = {NetSock__frame_writer::least_piece, 21, 36, 4096, 32768, 32768 + 4};

} // namespace

// Around every block and piece boundary: the cipher chain carries across
// pieces, the last block carries the padding, the length is the padded size.
TEST(FrameWriter, PiecesMakeTheCiphertextOfTheWholeMessage)
{
    NetSock__frame_writer writer; // one writer for all, as a session keeps it
    for (const size_t n : sizes) {
        const byte_vector plain = random_bytes(n, uint32_t(n));
        const byte_vector body = crypto__twofish_cbc_encrypt(plain, key, iv);
        ASSERT_EQ(body.size(), NetSock__frame_writer::body_size(n));
        for (const size_t piece : pieces) {
            if (n > 70000 && piece < 4096)
                continue; // long enough as it is
            const byte_vector frame = written(writer, plain, piece);
            ASSERT_EQ(frame.size(), NetSock__frame_writer::wire_size(n)) << n << " in pieces of " << piece;
            const uint32_t length = uint32_t(frame[0]) | uint32_t(frame[1]) << 8 | uint32_t(frame[2]) << 16 |
                                    uint32_t(frame[3]) << 24;
            EXPECT_EQ(length, body.size());
            EXPECT_TRUE(std::equal(body.begin(), body.end(), frame.begin() + 4))
                << n << " bytes in pieces of " << piece;
        }
    }
}

// Payloads that compress and payloads that do not, shared once: the frame is
// the one NetSock__send makes of the same compressed bytes (the compressor
// kept for reuse may choose other, equally valid, blocks than a fresh one
// for the same payload, so the bytes are compared after compression), and it
// decodes to the payload.
TEST(FrameWriter, ASharedMessageGoesOutAsTheFrameOfItsPayload)
{
    NetSock__frame_writer writer;
    size_t payloads = 0;
    for (const size_t n : sizes) {
        for (const bool compressible : {false, true}) {
            Network_Packet p;
            p.payload = compressible ? byte_vector(n, uint8_t('a' + n % 26)) : random_bytes(n, uint32_t(n + 7));
            ASSERT_TRUE(NetSock__compress(p));
            const byte_vector payload = p.payload;
            // What the frame encoder makes of these compressed bytes.
            byte_vector expected = {0, 0, 0, 0};
            const byte_vector body = crypto__twofish_cbc_encrypt(p.scratch, key, iv);
            for (int i = 0; i < 4; ++i)
                expected[size_t(i)] = uint8_t(body.size() >> (8 * i));
            expected.insert(expected.end(), body.begin(), body.end());
            const NetSock__shared shared = NetSock__share(p);
            ASSERT_TRUE(shared);
            EXPECT_EQ(shared->type(), payload[0]);
            EXPECT_EQ(shared->wire_size(), expected.size());
            const byte_vector frame = written(writer, shared->compressed(), 32768);
            ASSERT_EQ(frame, expected) << n << (compressible ? " compressible" : " random") << " bytes";
            // And NetSock__encode_frame's own frame, from the bytes it compressed.
            const byte_vector encoded = NetSock__encode_frame(payload, key, iv);
            const byte_vector its_compressed =
                crypto__twofish_cbc_decrypt(byte_vector(encoded.begin() + 4, encoded.end()), key, iv);
            ASSERT_EQ(written(writer, its_compressed, 4096), encoded);
            Network_Packet in;
            NetSock__buffer_source wire(frame, crypto__max_inflated_size);
            ASSERT_EQ(NetSock__receive_frame(in, wire, key, iv), NetSock__frame_result::ready);
            EXPECT_EQ(in.payload, payload);
            ++payloads;
        }
    }
    EXPECT_EQ(payloads, 2 * std::size(sizes));
}

// Another key for the next message is set up anew; the same key again only
// restarts the chain from the IV.
TEST(FrameWriter, EachMessageStartsTheChainAgainUnderItsOwnKey)
{
    NetSock__frame_writer writer;
    const byte_vector plain = random_bytes(1000, 3);
    const byte_vector other_key = bytes_of("another-key-9876");
    for (int round = 0; round < 2; ++round) {
        for (const byte_vector* k : {&key, &other_key, &key}) {
            byte_vector out;
            writer.begin(plain, crypto__cbc_writer::prepare(*k), crypto__cbc_writer::prepare(iv));
            while (!writer.next(out, 64)) {
            }
            const byte_vector body = crypto__twofish_cbc_encrypt(plain, *k, iv);
            EXPECT_TRUE(std::equal(body.begin(), body.end(), out.begin() + 4));
        }
    }
}
