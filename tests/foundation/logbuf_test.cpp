/*
 * Checks logbuf, a log line made of typed chunks: font face, font size, named colour, colour,
 * borrowed colour and text. Its wire form in a Network_Packet is a little-endian chunk count, then
 * a kind byte and the data for each chunk. Helpers turn a line into its bytes, bytes into a
 * packet, and a line into its list of chunk kinds, which the tests compare. Reading back is
 * checked for every kind, for refused and cut input, and for logbuf__compressed, which stores a
 * line gzip-compressed only when that is smaller. The tagged line builders and the header text cut
 * from a function signature come last.
 */
#include "foundation/logbuf.h"

#include "foundation/network_packet.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{

// The bytes write_packet appends to an empty packet, which is the whole wire form of the line.
byte_vector wire_of(const logbuf& line)
{
    Network_Packet p;
    line.write_packet(p);
    return p.payload;
}

Network_Packet packet_of(const byte_vector& bytes)
{
    Network_Packet p;
    p.payload = bytes;
    return p;
}

// type_id values seen in these tests: 0 font face, 1 font size, 2 named colour, 3 colour, 4
// borrowed colour, 5 text.
std::vector<uint8_t> kinds_of(const logbuf& line)
{
    std::vector<uint8_t> k;
    for (const auto& c : line.chunks())
        k.push_back(c->type_id());
    return k;
}

} // namespace

TEST(LogbufChunks, AppendStoresIndependentClonesAndFormatBecomesText)
{
    logbuf::color_value shade{10, 20, 30, 0.5};
    logbuf line;
    // format is kept as a text chunk holding its result, and a UTF-8 std::string or a number
    // becomes wide text, so only the borrowed colour keeps its own kind.
    line.append(logbuf::format(L"%ls=%i", L"n", 42))
        .append(logbuf::text(std::string("caf\xC3\xA9")))
        .append(logbuf::text(1.5))
        .append(logbuf::color_ptr(&shade));
    EXPECT_EQ(kinds_of(line), (std::vector<uint8_t>{5, 5, 5, 4}));
    EXPECT_EQ(line.to_text(), L"n=42caf\u00e91.5");

    logbuf copy;
    // Assignment copies each chunk, so clearing the source leaves the copy whole.
    copy = line;
    line.clear();
    EXPECT_EQ(copy.to_text(), L"n=42caf\u00e91.5");
    // a borrowed colour is followed, not copied
    shade.red = 99;
    EXPECT_EQ(static_cast<const logbuf::color_ptr&>(*copy.chunks()[3]).value->red, 99);
}

TEST(LogbufWire, EmptyLineAndGoldenBytes)
{
    // An empty line is only a zero chunk count.
    EXPECT_EQ(wire_of(logbuf()), (byte_vector{0, 0, 0, 0}));

    logbuf line;
    line.append(logbuf::text(L"\u00e9")).append(logbuf::fontsize(1.0));
    // Trace: count 2; kind 5, length 2 and é as the UTF-8 bytes C3 A9; then kind 1 and 1.0 as a
    // little-endian double.
    EXPECT_EQ(wire_of(line),
              (byte_vector{2, 0, 0, 0, 5, 2, 0, 0, 0, 0xC3, 0xA9, 1, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

TEST(LogbufWire, RoundTripOfEveryKind)
{
    logbuf::color_value shade{1, 2, 3, 0.25};
    logbuf line;
    line.append(logbuf::fontface(L"Mono \u00fc"))
        .append(logbuf::fontsize(9.5))
        .append(logbuf::color_named(L"WARNING"))
        .append(logbuf::color(200, 100, 50))
        .append(logbuf::color_ptr(&shade))
        .append(logbuf::text(L"plain"))
        .append(logbuf::format(L"%i items", 3));

    Network_Packet p;
    // The next write drops the byte already read, so the packet holds only the line when it is
    // read back.
    p.write(uint8_t(0x7E)); // something already read must not disturb the line
    uint8_t skip;
    ASSERT_TRUE(p.read(skip));
    line.write_packet(p);
    shade.red = 77; // after writing: the wire keeps the value of that moment

    logbuf back;
    ASSERT_TRUE(back.read_packet(p));
    EXPECT_EQ(p.remaining(), 0u);
    // The borrowed colour comes back as kind 3, a plain colour with the value it had when written,
    // and format comes back as text.
    EXPECT_EQ(kinds_of(back), (std::vector<uint8_t>{0, 1, 2, 3, 3, 5, 5}));
    const auto& c = back.chunks();
    EXPECT_EQ(static_cast<const logbuf::fontface&>(*c[0]).face, L"Mono \u00fc");
    EXPECT_EQ(static_cast<const logbuf::fontsize&>(*c[1]).size, 9.5);
    EXPECT_EQ(static_cast<const logbuf::color_named&>(*c[2]).name, L"WARNING");
    // A colour given three parts has alpha 1.0.
    EXPECT_EQ(static_cast<const logbuf::color&>(*c[3]).value, (logbuf::color_value{200, 100, 50, 1.0}));
    EXPECT_EQ(static_cast<const logbuf::color&>(*c[4]).value, (logbuf::color_value{1, 2, 3, 0.25}));
    EXPECT_EQ(back.to_text(), L"plain3 items");
}

TEST(LogbufWire, RefusesUndefinedKindsAndShortInput)
{
    const auto f64_short = byte_vector{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xF0}; // 7 of 8 bytes
    byte_vector color_short{1, 0, 0, 0, 3};
    // A colour chunk with 31 zero bytes after its kind, fewer than a colour needs.
    color_short.resize(color_short.size() + 31, 0);
    // Each row starts from a line holding one chunk, so chunks_kept shows that read_packet drops
    // the old content and keeps only the chunks decoded before the failure. Kinds 4, 6 and 255 are
    // refused, and length or count fields larger than the bytes left fail instead of reading past
    // the end.
    struct Case {
        const char* what;
        byte_vector bytes;
        size_t chunks_kept;
    } cases[] = {
        {"fewer than 4 bytes", {1, 0, 0}, 0},
        {"kind 4", {1, 0, 0, 0, 4}, 0},
        {"kind 6", {1, 0, 0, 0, 6, 0, 0, 0, 0}, 0},
        {"kind 255", {1, 0, 0, 0, 255}, 0},
        {"font size short", f64_short, 0},
        {"colour short", color_short, 0},
        {"count 2, one chunk", {2, 0, 0, 0, 5, 1, 0, 0, 0, 'a'}, 1},
        {"string longer than the rest", {1, 0, 0, 0, 5, 9, 0, 0, 0, 'a'}, 0},
        {"string count near 2^32", {1, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, 0},
        {"huge count, no chunks", {0xFF, 0xFF, 0xFF, 0xFF}, 0},
    };
    for (const auto& c : cases) {
        Network_Packet p = packet_of(c.bytes);
        logbuf line;
        line.append(logbuf::text(L"old"));
        EXPECT_FALSE(line.read_packet(p)) << c.what;
        EXPECT_EQ(line.chunks().size(), c.chunks_kept) << c.what;
    }
}

TEST(LogbufCompressed, KeepsGzipOnlyWhenStrictlySmaller)
{
    logbuf shortline;
    shortline.append(logbuf::color_named(L"NORMAL")).append(logbuf::text(L"ok"));
    logbuf longline;
    longline.append(logbuf::color(1, 2, 3)).append(logbuf::text(std::wstring(4000, L'x')));

    // size is the stored byte count: the raw wire size when compressed is 0, and a gzip size below
    // it when compressed is 1.
    logbuf__compressed s(shortline), l(longline);
    EXPECT_EQ(s.compressed, 0);
    EXPECT_EQ(s.size, wire_of(shortline).size());
    EXPECT_EQ(l.compressed, 1);
    EXPECT_LT(l.size, wire_of(longline).size());

    // unpack replaces whatever the target held, and a copy of the stored line gives the same text.
    for (const auto* stored : {&s, &l}) {
        logbuf back;
        back.append(logbuf::text(L"stale"));
        ASSERT_TRUE(stored->unpack(back));
        logbuf__compressed copy(*stored);
        EXPECT_EQ(copy.to_text(), back.to_text());
    }
    logbuf back;
    ASSERT_TRUE(l.unpack(back));
    // Unpacking gives back the exact wire bytes of the original line.
    EXPECT_EQ(wire_of(back), wire_of(longline));
    EXPECT_EQ(s.to_text(), L"ok");

    // empty stored lines, from a default or after release, unpack to no chunks
    logbuf__compressed empty;
    EXPECT_TRUE(empty.unpack(back));
    EXPECT_TRUE(back.chunks().empty());
    l.release();
    EXPECT_EQ(l.size, 0u);
    EXPECT_EQ(l.compressed, 0);
    EXPECT_TRUE(l.to_text().empty());
}

TEST(LogbufCompressed, DamagedBytesFailToUnpack)
{
    logbuf longline;
    longline.append(logbuf::text(std::wstring(2000, L'y')));
    logbuf__compressed stored(longline);
    ASSERT_EQ(stored.compressed, 1);
    // Flipping one byte in the middle of the gzip data makes unpack return false.
    stored.bytes[stored.size / 2] ^= 0xFF;
    logbuf back;
    EXPECT_FALSE(stored.unpack(back));
}

// Each builder starts a line with four chunks: the TIMESTAMP colour, the time text, the tag colour
// and the header text. The appended format adds a fifth, and the plain text reads "date time >>
// header --> message".
TEST(LogbufTagged, PrefixChunksAndPlainText)
{
    struct Case {
        logbuf (*make)(const CStdStr<wchar_t>&);
        const wchar_t* tag;
    } cases[] = {{logbuf__NORMAL, L"NORMAL"}, {logbuf__WARNING, L"WARNING"}, {logbuf__ERROR, L"ERROR"}};
    for (const auto& c : cases) {
        logbuf line = c.make(L"Cls::run()");
        line.append(logbuf::format(L"done %i", 7));
        EXPECT_EQ(kinds_of(line), (std::vector<uint8_t>{2, 5, 2, 5, 5}));
        EXPECT_EQ(static_cast<const logbuf::color_named&>(*line.chunks()[0]).name, L"TIMESTAMP");
        EXPECT_EQ(static_cast<const logbuf::color_named&>(*line.chunks()[2]).name, c.tag);
        const std::string text = ss_wide_to_utf8(line.to_text());
        EXPECT_TRUE(std::regex_match(
            text, std::regex(R"(\d{4}/\d{1,2}/\d{1,2} \d\d:\d\d:\d\d >> Cls::run\(\) --> done 7)")))
            << text;
    }
}

// logbuf__function_signature drops the return type and writes the parameters as "..." when there
// are any, "()" when there are none; a lambda is cut back to its enclosing function.
TEST(LogbufHeader, CutFromSignature)
{
    struct Case {
        const char* name;
        const char* signature;
        const char* header;
    } cases[] = {
        {"ServerMain", "void ServerMain()", "ServerMain()"},
        {"OnConnect", "void CQUM_Server__Impl::OnConnect(TCP_ThreadedSocket<CQUM_Server__socket_instance>&)",
         "CQUM_Server__Impl::OnConnect(...)"},
        {"CQUM_Server__Impl", "CQUM_Server__Impl::CQUM_Server__Impl()",
         "CQUM_Server__Impl::CQUM_Server__Impl()"},
        {"operator()", "CQUM_Server__Impl::ConfigSaveThread__callback()::<lambda()>",
         "CQUM_Server__Impl::ConfigSaveThread__callback()"},
        {"start", "bool CQUM_Server__Impl::start()", "CQUM_Server__Impl::start()"},
        {"set_priority__use_cache",
         "void process_info::set_priority__use_cache(process__log_accessor&, std::__cxx11::wstring, INT64)",
         "process_info::set_priority__use_cache(...)"},
        // lambdas whose parameters hold blanks, inside methods with or without them
        {"operator()", "A::cb(int, int)::<lambda(int, int)>", "A::cb(...)"},
        {"operator()", "A::cb()::<lambda(int, const char*)>", "A::cb()"},
        {"operator()", "main()::<lambda(auto:1, auto:2)>", "main()"},
        // a real function call operator is found by name
        {"operator()", "void Functor::operator()(int)", "Functor::operator()(...)"},
        // degenerate texts never cut outside the signature
        {"operator()", "no parens at all", "all()"},
        {"f", "", "()"},
        {"", "void g(", "g(...)"},
    };
    // Degenerate rows: without parentheses the last word gets "()", an empty signature gives "()",
    // and an unclosed "(" counts as holding parameters.
    for (const auto& c : cases)
        EXPECT_EQ(logbuf__function_signature(c.name, c.signature), c.header) << c.signature;
}

namespace
{
// Calls the header macro from a method and from a lambda inside one, both with parameters.
struct header_probe {
    CStdStr<wchar_t> plain(int, long) { return LOGBUF__HEADER(); }
    CStdStr<wchar_t> in_lambda(int, int)
    {
        return [](int a, const char* b) { return LOGBUF__HEADER(); }(1, "");
    }
};
} // namespace

TEST(LogbufHeader, FromThisCompiler)
{
    header_probe probe;
    // The expected text carries the compiler's own name for the unnamed namespace, since the macro
    // works from the signature the compiler reports.
    EXPECT_EQ(probe.plain(0, 0), L"{anonymous}::header_probe::plain(...)");
    EXPECT_EQ(probe.in_lambda(0, 0), L"{anonymous}::header_probe::in_lambda(...)");
}
