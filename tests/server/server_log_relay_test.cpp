/*
 * Tests for server_log_relay, run by pushing logbuf lines into a relay, flushing or writing a
 * batch into a Network_Packet, and reading it back with read_batch. Each line read back becomes a
 * short token string from describe, so one string comparison checks every chunk and its order. The
 * tests cover cutting lines at breaks with and without carried style, the sizes kept for the
 * pending and backlog queues, batch layout, a single pass over many breaks, and console_parts.
 */
#include "server/server_log_relay.h"

#include "foundation/network_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

// One token per chunk: c(r,g,b) n:name f:face s:size 'text'.
std::wstring describe(const logbuf& line)
{
    std::wstring out;
    for (const auto& chunk : line.chunks()) {
        if (!out.empty())
            out += L' ';
        // Any chunk kind without its own case, text and formatted chunks included, is shown as its
        // plain text in quotes; a line with no chunks describes as an empty string.
        switch (chunk->type_id()) {
        case logbuf::kind__color: {
            const auto& v = static_cast<const logbuf::color&>(*chunk).value;
            out += L"c(" + std::to_wstring(int(v.red)) + L"," + std::to_wstring(int(v.green)) + L"," +
                   std::to_wstring(int(v.blue)) + L")";
            break;
        }
        case logbuf::kind__color_named:
            out += L"n:" + static_cast<const logbuf::color_named&>(*chunk).name;
            break;
        case logbuf::kind__fontface:
            out += L"f:" + static_cast<const logbuf::fontface&>(*chunk).face;
            break;
        case logbuf::kind__fontsize:
            out += L"s:" + std::to_wstring(int(static_cast<const logbuf::fontsize&>(*chunk).size));
            break;
        default:
            out += L"'" + chunk->plain_text() + L"'";
        }
    }
    return out;
}

struct batch {
    uint8_t type = 0;
    std::vector<std::wstring> lines;
};

// The message a packet holds; an empty packet gives type 0 and no lines.
batch read_batch(Network_Packet& packet)
{
    batch b;
    // Rewinds the cursor so a packet that was just written, or already read, is read from its
    // start.
    packet.cursor = 0;
    if (packet.payload.empty())
        return b;
    uint32_t count = 0;
    // A batch is a one-byte type, then a 32-bit line count, then that many packed lines.
    EXPECT_TRUE(packet.read(b.type));
    EXPECT_TRUE(packet.read(count));
    for (uint32_t i = 0; i < count; ++i) {
        logbuf line;
        EXPECT_TRUE(line.read_packet(packet));
        b.lines.push_back(describe(line));
    }
    // Nothing may follow the last line, which checks that the count matches the lines written.
    EXPECT_EQ(packet.remaining(), 0u);
    return b;
}

std::vector<std::wstring> pushed(const logbuf& line, bool carry_style)
{
    // A fresh relay per call, so no line from an earlier call is in the flushed batch.
    server_log_relay relay;
    relay.push(line, carry_style);
    Network_Packet packet;
    relay.flush(packet);
    return read_batch(packet).lines;
}

logbuf plain(const std::wstring& text)
{
    logbuf line;
    line.append(logbuf::text(text));
    return line;
}

} // namespace

TEST(ServerLogRelay, LineBreaksCutLinesWithAndWithoutCarriedStyle)
{
    logbuf line;
    line.append(logbuf::color_named(L"TIMESTAMP"))
        .append(logbuf::text(L"12:00 >> "))
        .append(logbuf::fontface(L"Mono"))
        .append(logbuf::color(255, 0, 0))
        .append(logbuf::fontsize(9))
        .append(logbuf::text(L"first\r\nsecond"))
        .append(logbuf::color(0, 0, 255))
        .append(logbuf::text(L" tail"));
    // Without carried style, the second piece starts with the text after the CR LF pair, which
    // counts as one break.
    EXPECT_EQ(pushed(line, false),
              (std::vector<std::wstring>{L"n:TIMESTAMP '12:00 >> ' f:Mono c(255,0,0) s:9 'first'",
                                         L"'second' c(0,0,255) ' tail'"}));
    // The last colour, face and size, in that order.
    EXPECT_EQ(pushed(line, true),
              (std::vector<std::wstring>{L"n:TIMESTAMP '12:00 >> ' f:Mono c(255,0,0) s:9 'first'",
                                         L"c(255,0,0) f:Mono s:9 'second' c(0,0,255) ' tail'"}));
}

TEST(ServerLogRelay, SplittingCases)
{
    // A line whose text is all empty comes out as one line with no chunks; its colours are dropped
    // even when style is carried.
    logbuf only_colours;
    only_colours.append(logbuf::color(1, 2, 3))
        .append(logbuf::text(L""))
        .append(logbuf::color_named(L"ERROR"));
    logbuf styled_break;
    // Gives four pieces: 'a', an empty one between the two CRs, 'b', and an empty one after the
    // final LF. The carried colour goes on the empty middle piece but not on the empty last one.
    styled_break.append(logbuf::color(9, 9, 9)).append(logbuf::text(L"a\r\rb\n"));

    const struct {
        const char* what;
        logbuf line;
        bool carry;
        std::vector<std::wstring> out;
    } cases[] = {
        {"no chunks", logbuf(), false, {L""}},
        {"colours only", only_colours, true, {L""}},
        {"trailing LF adds an empty line", plain(L"abc\n"), false, {L"'abc'", L""}},
        {"LF CR is one break", plain(L"a\n\rb"), false, {L"'a'", L"'b'"}},
        {"two lone CRs", plain(L"a\r\rb"), false, {L"'a'", L"''", L"'b'"}},
        {"carried style, empty middle line, empty last",
         styled_break,
         true,
         {L"c(9,9,9) 'a'", L"c(9,9,9) ''", L"c(9,9,9) 'b'", L""}},
        {"no break", plain(L"one line"), true, {L"'one line'"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pushed(c.line, c.carry), c.out) << c.what;
}

TEST(ServerLogRelay, PendingKeepsTheNewest5000AndFlushForgetsThem)
{
    server_log_relay relay;
    for (int i = 0; i < 5001; ++i)
        relay.push(plain(L"line " + std::to_wstring(i)), false);
    Network_Packet packet;
    relay.flush(packet);
    const batch b = read_batch(packet);
    EXPECT_EQ(b.type, 6);
    ASSERT_EQ(b.lines.size(), 5000u);
    EXPECT_EQ(b.lines.front(), L"'line 1'");
    EXPECT_EQ(b.lines.back(), L"'line 5000'");

    // The payload is filled first, so the test shows that flush empties it when nothing is
    // pending.
    packet.payload = {1, 2, 3};
    relay.flush(packet);
    EXPECT_TRUE(packet.payload.empty()); // nothing pending: an empty packet is not sent
}

TEST(ServerLogRelay, BacklogKeepsTheNewestWhateverTheFlushes)
{
    server_log_relay relay;
    relay.backlog_capacity = 2000;
    Network_Packet packet;
    for (int i = 0; i < 2001; ++i) {
        relay.push(plain(L"line " + std::to_wstring(i)), false);
        if (i % 500 == 0)
            relay.flush(packet);
    }
    Network_Packet full;
    relay.write_batch(server_log_relay::message__server_log__complete, relay.backlog, full);
    const batch b = read_batch(full);
    EXPECT_EQ(b.type, 7);
    ASSERT_EQ(b.lines.size(), 2000u);
    EXPECT_EQ(b.lines.front(), L"'line 1'");
    EXPECT_EQ(b.lines.back(), L"'line 2000'");
    EXPECT_EQ(relay.backlog.count(), 2000u); // writing leaves the backlog in place

    // Unlike flush, write_batch on an empty backlog still writes the type and a zero count.
    server_log_relay empty;
    Network_Packet none;
    empty.write_batch(7, empty.backlog, none);
    EXPECT_EQ(none.payload, (byte_vector{7, 0, 0, 0, 0})); // a new client still clears its tab
}

TEST(ServerLogRelay, ManyBreaksInOneTextNeedNoRecursion)
{
    // A text of 100,000 breaks (as a client could send in a firewall text that
    // fails to parse); the cut is one pass over it.
    std::wstring text;
    // 100,000 numbers, each followed by CR LF, cut into 100,001 pieces; the last is empty.
    for (int i = 0; i < 100000; ++i)
        text += std::to_wstring(i) + L"\r\n";
    logbuf line;
    line.append(logbuf::color(1, 1, 1)).append(logbuf::text(text));

    size_t count = 0;
    logbuf last_but_one, last;
    // The swaps keep the last two pieces without copying any of them.
    server_log_relay::cut(line, true, [&](logbuf& piece) {
        ++count;
        std::swap(last_but_one, last);
        std::swap(last, piece);
    });
    EXPECT_EQ(count, 100001u);
    EXPECT_EQ(describe(last_but_one), L"c(1,1,1) '99999'");
    EXPECT_EQ(describe(last), L"");

    // Only what the queues keep is packed and queued.
    server_log_relay relay;
    // The backlog keeps 200 pieces: '99801' to '99999' (199 pieces) and the empty last one. The
    // pending queue keeps 5000: '95001' to '99999' and the empty one.
    relay.backlog_capacity = 200;
    relay.push(line, true);
    Network_Packet packet;
    relay.write_batch(7, relay.backlog, packet);
    const batch full = read_batch(packet);
    ASSERT_EQ(full.lines.size(), 200u);
    EXPECT_EQ(full.lines[0], L"c(1,1,1) '99801'");
    relay.flush(packet);
    const batch b = read_batch(packet);
    ASSERT_EQ(b.lines.size(), 5000u);
    EXPECT_EQ(b.lines[0], L"c(1,1,1) '95001'");
    EXPECT_EQ(b.lines[4998], L"c(1,1,1) '99999'");
    EXPECT_EQ(b.lines[4999], L"");
}

// Standard error stamps its own date-time: a tagged line goes there as its
// header and message, so the date-time appears once.
TEST(ServerLogRelay, ConsolePartsOfATaggedLine)
{
    CStdStr<wchar_t> header, message;
    // The message is every text and format chunk after the tag's closing normal colour, joined as
    // they stand, so a break inside it is not cut.
    logbuf tagged = logbuf__ERROR(L"X::y(...)");
    tagged.append(logbuf::text(L"first\nsecond")).append(logbuf::color_named(log_tag__NORMAL()));
    tagged.append(logbuf::format(L" %i", 3));
    ASSERT_TRUE(server_log_relay::console_parts(tagged, header, message));
    EXPECT_EQ(header, L"X::y(...)");
    EXPECT_EQ(message, L"first\nsecond 3");

    // Any other shape is not taken apart.
    logbuf plain;
    plain.append(logbuf::text(L"2026/12/13 22:26:30 >> X::y() --> text"));
    // Header and message still held the first call's results, so a false return also clears them.
    EXPECT_FALSE(server_log_relay::console_parts(plain, header, message));
    EXPECT_TRUE(header.empty() && message.empty());
    logbuf other_colour;
    // A named colour that is not a tag does not count as the tagged shape.
    other_colour.append(logbuf::color_named(L"custom")).append(logbuf::text(L"2026/12/13 22:26:30"));
    other_colour.append(logbuf::color_named(log_tag__NORMAL())).append(logbuf::text(L" >> X::y() --> "));
    EXPECT_FALSE(server_log_relay::console_parts(other_colour, header, message));
}
