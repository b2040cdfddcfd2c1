/*
 * Checks Network_Packet, a byte payload with a read cursor. Writes append little-endian integers,
 * doubles and counted data to payload, and reads take them from the cursor on. Strings go as a
 * 32-bit byte count and UTF-8; byte vectors and lists go as a 32-bit count and their items. A read
 * that does not fit fails and leaves both cursor and target alone, while the free NetSock__
 * readers clear their target instead. A write after partial reads first drops the bytes already
 * read, and release_above frees buffers grown past a limit.
 */
#include "foundation/network_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace
{

byte_vector bytes_of(std::initializer_list<int> list)
{
    byte_vector out;
    for (int b : list)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

Network_Packet packet_of(const byte_vector& payload)
{
    Network_Packet p;
    p.payload = payload;
    return p;
}

} // namespace

// Trace of the string rows: é is two UTF-8 bytes after a count of 2, U+1F600 is four bytes after a
// count of 4, and a string is cut at its first zero, so "ab\0cd" sends only a and b.
TEST(NetworkPacket, GoldenBytesOfEachWireKind)
{
    struct Case {
        const char* what;
        std::function<void(Network_Packet&)> write;
        byte_vector expected;
    } cases[] = {
        {"u8", [](Network_Packet& p) { p.write(uint8_t(0xAB)); }, bytes_of({0xAB})},
        {"u16", [](Network_Packet& p) { p.write(uint16_t(0x0102)); }, bytes_of({0x02, 0x01})},
        {"u32", [](Network_Packet& p) { p.write(uint32_t(0x01020304)); }, bytes_of({0x04, 0x03, 0x02, 0x01})},
        {"u64", [](Network_Packet& p) { p.write(uint64_t(0x0102030405060708ull)); },
         bytes_of({8, 7, 6, 5, 4, 3, 2, 1})},
        {"f64 1.0", [](Network_Packet& p) { p.write(1.0); }, bytes_of({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
        {"f64 -2.5", [](Network_Packet& p) { p.write(-2.5); }, bytes_of({0, 0, 0, 0, 0, 0, 0x04, 0xC0})},
        {"string é", [](Network_Packet& p) { p.write(std::wstring(L"\u00e9")); },
         bytes_of({2, 0, 0, 0, 0xC3, 0xA9})},
        {"string beyond the BMP", [](Network_Packet& p) { p.write(wstr(L"\U0001F600")); },
         bytes_of({4, 0, 0, 0, 0xF0, 0x9F, 0x98, 0x80})},
        {"empty string", [](Network_Packet& p) { p.write(std::wstring()); }, bytes_of({0, 0, 0, 0})},
        {"string cut at its first zero", [](Network_Packet& p) { p.write(std::wstring(L"ab\0cd", 5)); },
         bytes_of({2, 0, 0, 0, 'a', 'b'})},
        {"bytes",
         [](Network_Packet& p) {
             p.write(bytes_of({9, 8}));
         },
         bytes_of({2, 0, 0, 0, 9, 8})},
        {"empty bytes", [](Network_Packet& p) { p.write(byte_vector()); }, bytes_of({0, 0, 0, 0})},
        {"list of 8-byte values", [](Network_Packet& p) { p.write(std::vector<uint64_t>{1}); },
         bytes_of({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
        {"u8 and string", [](Network_Packet& p) { p.write_u8_and_string(7, L"x"); },
         bytes_of({7, 1, 0, 0, 0, 'x'})},
    };
    for (const auto& c : cases) {
        Network_Packet p;
        c.write(p);
        EXPECT_EQ(p.payload, c.expected) << c.what;
    }
}

TEST(NetworkPacket, RoundTripOfEveryKind)
{
    Network_Packet p;
    const std::wstring text = L"Grüße \u20ac \U0001F600";
    // write takes any number of values in argument order; -0.0 and infinity show that doubles pass
    // bit for bit.
    p.write(uint8_t(1), uint16_t(0xBEEF), uint32_t(0xDEADBEEF), uint64_t(~0ull), -0.0,
            std::numeric_limits<double>::infinity(), text, bytes_of({1, 2, 3}),
            std::vector<double>{0.5, 99.0});

    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    // e starts at 1, so the sign check passes only if the read really stores -0.0.
    double e = 1, f = 0;
    std::wstring g;
    byte_vector h;
    std::vector<double> i;
    ASSERT_TRUE(p.read(a) && p.read(b) && p.read(c) && p.read(d) && p.read(e) && p.read(f) && p.read(g) &&
                p.read(h) && p.read(i));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0xBEEF);
    EXPECT_EQ(c, 0xDEADBEEFu);
    EXPECT_EQ(d, ~0ull);
    EXPECT_TRUE(e == 0.0 && std::signbit(e));
    EXPECT_TRUE(std::isinf(f));
    EXPECT_EQ(g, text);
    EXPECT_EQ(h, bytes_of({1, 2, 3}));
    EXPECT_EQ(i, (std::vector<double>{0.5, 99.0}));
    EXPECT_EQ(p.remaining(), 0u);
    // Nothing is left, so even a one-byte read fails.
    EXPECT_FALSE(p.read(a));
}

TEST(NetworkPacket, ReadsThatDoNotFitFailAndLeaveCursorAndTarget)
{
    // u32 with exactly 3 bytes left after the cursor, in a payload longer than 4 bytes.
    Network_Packet p = packet_of(bytes_of({1, 2, 3, 4, 5}));
    // Trace: 5 bytes with the cursor at 2 leave 3, one short of a u32, so the read fails and v and
    // the cursor keep their values.
    p.cursor = 2;
    uint32_t v = 77;
    EXPECT_FALSE(p.read(v));
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(p.cursor, 2u);

    struct Case {
        const char* what;
        byte_vector payload;
    } cases[] = {
        {"count alone is short", bytes_of({1, 0, 0})},
        {"count beyond the bytes left", bytes_of({3, 0, 0, 0, 'a', 'b'})},
        {"count that wraps 32-bit arithmetic", bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 'a'})},
    };
    // Each payload fails the same way for a string, a byte vector and a list: the cursor stays at
    // 0 and the target keeps its content. In the last row the count 0xFFFFFFFF plus its 4 count
    // bytes passes 2^32, and the read still fails.
    for (const auto& c : cases) {
        Network_Packet s = packet_of(c.payload);
        std::wstring text = L"keep";
        EXPECT_FALSE(s.read(text)) << c.what;
        EXPECT_EQ(text, L"keep") << c.what;
        EXPECT_EQ(s.cursor, 0u) << c.what;
        byte_vector bytes = bytes_of({5});
        EXPECT_FALSE(s.read(bytes)) << c.what;
        EXPECT_EQ(bytes, bytes_of({5})) << c.what;
        std::vector<uint64_t> list{1};
        EXPECT_FALSE(s.read(list)) << c.what;
        EXPECT_EQ(list.size(), 1u) << c.what;
    }

    // A list whose count times 8 overflows 32 bits fails without allocating.
    Network_Packet big = packet_of(bytes_of({0, 0, 0, 0x20, 1, 2, 3, 4, 5, 6, 7, 8}));
    std::vector<double> list;
    EXPECT_FALSE(big.read(list));
}

TEST(NetworkPacket, FreeStringAndBytesReadersAssignOnFailure)
{
    const byte_vector bad = bytes_of({9, 0, 0, 0, 'a'});
    uint32_t cursor = 0;
    wstr text(L"old");
    // Unlike the member reads, the free readers empty their target when they fail.
    EXPECT_FALSE(NetSock__read_string__CStdStr(cursor, bad, text));
    EXPECT_TRUE(text.empty());

    byte_vector bytes = bytes_of({1});
    cursor = 0;
    EXPECT_FALSE(NetSock__read_bytes(cursor, bad, bytes));
    EXPECT_TRUE(bytes.empty());

    const byte_vector empty_string = bytes_of({0, 0, 0, 0, 0xAA});
    cursor = 0;
    std::wstring plain = L"x";
    EXPECT_TRUE(NetSock__read_string(cursor, empty_string, plain));
    EXPECT_TRUE(plain.empty());
    // An empty string uses only its 4 count bytes, so the cursor stops before the trailing byte.
    EXPECT_EQ(cursor, 4u);
}

TEST(NetworkPacket, WriteAfterPartialReadDropsTheReadBytes)
{
    Network_Packet p;
    p.write(uint8_t(1), uint8_t(2), uint8_t(3));
    uint8_t v = 0;
    ASSERT_TRUE(p.read(v));
    // The write first drops the byte already read and resets the cursor, so payload holds the
    // unread bytes plus the new one.
    p.write(uint8_t(4));
    EXPECT_EQ(p.cursor, 0u);
    EXPECT_EQ(p.payload, bytes_of({2, 3, 4}));

    p.reset();
    EXPECT_TRUE(p.payload.empty());
    EXPECT_EQ(p.cursor, 0u);
}

TEST(NetworkPacket, ListAndSampleBlock)
{
    Network_Packet p;
    // The sample block is the three u64 values written after the list.
    p.write(std::vector<double>{12.5, 50.0}, uint64_t(16), uint64_t(6), uint64_t(10));
    std::vector<double> loads;
    std::array<uint64_t, 3> block{};
    ASSERT_TRUE(p.read_u64_list_and_block(loads, block));
    EXPECT_EQ(loads, (std::vector<double>{12.5, 50.0}));
    EXPECT_EQ(block, (std::array<uint64_t, 3>{16, 6, 10}));

    // One byte short of the block: nothing is taken.
    p.payload.pop_back();
    // The first read moved the cursor to the end, so it is set back before reading again.
    p.cursor = 0;
    loads.clear();
    EXPECT_FALSE(p.read_u64_list_and_block(loads, block));
    EXPECT_TRUE(loads.empty());
    EXPECT_EQ(p.cursor, 0u);
}

// After one large message a packet gives its large buffers back and keeps the small ones.
TEST(NetworkPacket, ReleaseAboveFreesOnlyGrownBuffers)
{
    Network_Packet p;
    p.payload.assign(1 << 20, 7);
    p.frame.assign(100, 1);
    p.scratch.assign(1 << 20, 2);
    p.cursor = 10;
    // With a 64 KiB limit, payload and scratch at 1 MiB are freed to capacity 0, frame at 100
    // bytes keeps its content, and the cursor goes back to 0 because payload is gone.
    p.release_above(64 * 1024);
    EXPECT_EQ(p.payload.capacity(), 0u);
    EXPECT_EQ(p.scratch.capacity(), 0u);
    EXPECT_EQ(p.frame.size(), 100u) << "a small buffer keeps its content";
    EXPECT_EQ(p.cursor, 0u);
    EXPECT_LE(p.allocated(), 64u * 1024);
}
