/*
 * Tests the text reader that turns a file or byte buffer into wide text with a chosen line end. It
 * picks UTF-8, UTF-16LE or UTF-16BE from a leading byte-order mark and otherwise maps each byte to
 * the code point of its value. The cases cover CR, LF and CR LF ends, invalid sequences replaced
 * by U+FFFD, sequences split across the 1024-byte read buffer, and a line-by-line read.
 */
#include "server/text_file_reader.h"
#include "server_files_fixture.h"

#include <gtest/gtest.h>

namespace
{

// Decodes bytes held in memory, joining lines with "\n", and fails the test if the read reports
// failure.
CStdStr<wchar_t> text_of(const std::string& bytes)
{
    CTextFileRead reader(byte_vector(bytes.begin(), bytes.end()));
    CStdStr<wchar_t> out;
    EXPECT_TRUE(reader.read_text(out, L"\n"));
    return out;
}

const std::string bom8 = "\xEF\xBB\xBF";
const std::string bom_le = "\xFF\xFE";
const std::string bom_be = "\xFE\xFF";

// One code unit per input char, so only ASCII input gives valid UTF-16.
std::string utf16le(const std::string& ascii)
{
    std::string out;
    for (char c : ascii)
        out += {c, '\0'};
    return out;
}
std::string utf16be(const std::string& ascii)
{
    std::string out;
    for (char c : ascii)
        out += {'\0', c};
    return out;
}

} // namespace

TEST(TextFileReader, EveryEncodingGivesTheSameLinesFromAFile)
{
    const std::string ascii = "port = 5000\r\npassphrase = abc\r\n";
    temp_folder tmp;
    const std::pair<const char*, std::string> files[] = {
        {"8bit", ascii},
        {"utf8", bom8 + ascii},
        {"utf16le", bom_le + utf16le(ascii)},
        {"utf16be", bom_be + utf16be(ascii)},
    };
    for (const auto& [name, bytes] : files) {
        tmp.write(tmp.root / name, bytes);
        CTextFileRead reader((tmp.root / name).string());
        ASSERT_TRUE(reader.is_open()) << name;
        CStdStr<wchar_t> out;
        EXPECT_TRUE(reader.read_text(out, L"\n"));
        EXPECT_EQ(out, L"port = 5000\npassphrase = abc\n") << name;
        reader.close();
        EXPECT_FALSE(reader.is_open());
    }
    // A missing file does not open, and read_text then fails and clears the output, so no stale
    // text survives.
    CTextFileRead missing((tmp.root / "missing").string());
    CStdStr<wchar_t> out = L"stale";
    EXPECT_FALSE(missing.is_open());
    EXPECT_FALSE(missing.read_text(out, L"\n"));
    EXPECT_EQ(out, L"");
}

TEST(TextFileReader, LineEndsAndDecoding)
{
    const struct {
        const char* what;
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"empty file", "", L""},
        {"CR LF lines", "a\r\nb\r\n", L"a\nb\n"},
        {"lone CR", "a\rb", L"a\nb"},
        {"final lone CR", "a\r", L"a\n"},
        {"LF then CR is two ends", "a\n\rb", L"a\n\nb"},
        {"no final end", "a\nb", L"a\nb"},
        {"one byte", "x", L"x"},
        {"8-bit keeps bytes", "\xC3\xA9", L"\u00C3\u00A9"},
        {"UTF-8", bom8 + "\xC3\xA9 \xE2\x82\xAC", L"\u00E9 \u20AC"},
        {"UTF-8 four bytes", bom8 + "\xF0\x9F\x98\x80", L"\U0001F600"},
        {"UTF-8 stray continuation",
         bom8 + "\x80"
                "a",
         L"\uFFFDa"},
        {"UTF-8 cut sequence keeps next",
         bom8 + "\xC3"
                "A\xE2\x82"
                "\n",
         L"\uFFFDA\uFFFD\n"},
        {"UTF-8 overlong", bom8 + "\xC0\xAF\xE0\x80\x80", L"\uFFFD\uFFFD"},
        {"UTF-8 encoded surrogate", bom8 + "\xED\xA0\x80", L"\uFFFD"},
        {"UTF-8 truncated at end", bom8 + "a\xE2\x82", L"a\uFFFD"},
        {"UTF-8 BOM only", bom8, L""},
        {"UTF-16LE pair", bom_le + std::string("\x3D\xD8\x00\xDE", 4), L"\U0001F600"},
        {"UTF-16LE unpaired high",
         bom_le + std::string("\x3D\xD8"
                              "A\0",
                              4),
         L"\uFFFDA"},
        {"UTF-16LE lone low",
         bom_le + std::string("\x00\xDC"
                              "B\0",
                              4),
         L"\uFFFDB"},
        {"UTF-16LE odd byte", bom_le + std::string("A\0B", 3), L"A\uFFFD"},
        {"UTF-16BE lines", bom_be + utf16be("A\r\nB\rC"), L"A\nB\nC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(c.bytes), c.text) << c.what;
}

TEST(TextFileReader, SequencesAcrossTheBufferBoundary)
{
    // The 3-byte mark leaves the two bytes of U+00E9 on both sides of the
    // first 1024-byte read; the CR LF of the UTF-16 file straddles it too.
    const std::string filler(1020, 'x');
    // 3 mark bytes plus 1020 fillers are 1023 bytes, so C3 is the last byte of the first read and
    // A9 the first of the next.
    EXPECT_EQ(text_of(bom8 + filler + "\xC3\xA9"), ss_utf8_to_wide(filler) + L"\u00E9");

    const std::string units(510, 'y'); // 2 + 1020 bytes, then CR at 1022..1023, LF at 1024
    EXPECT_EQ(text_of(bom_le + utf16le(units + "\r\nz")), ss_utf8_to_wide(units) + L"\nz");
}

TEST(TextFileReader, ReadLineStopsAfterTheLastLine)
{
    const std::string bytes = "a\nb\n";
    CTextFileRead reader(byte_vector(bytes.begin(), bytes.end()));
    CStdStr<wchar_t> line;
    std::vector<std::wstring> lines;
    while (reader.read_line(line))
        lines.push_back(line);
    // After the final "\n" one more, empty, line is returned before read_line reports false.
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"a", L"b", L""}));
}
