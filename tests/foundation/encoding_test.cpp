#include "foundation/encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}
} // namespace

TEST(EncodingRoundTrip, WellFormedTextSurvivesEveryForm)
{
    // one character each of 1, 2, 3 and 4 UTF-8 bytes, the last above U+FFFF
    const CStdStr<wchar_t> text(L"a\u00E9\u20AC\U0001F600z");
    const std::string utf8 = ss_wide_to_utf8(text);
    EXPECT_EQ(utf8, bytes({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 'z'}));
    EXPECT_EQ(ss_utf8_to_wide(utf8), text);
    EXPECT_EQ(ss_utf8_bytes_to_wide(byte_vector(utf8.begin(), utf8.end())), text);

    EXPECT_EQ(ss_utf16_length(text), 6u); // the emoji counts twice
    const std::u16string units = ss_wide_to_utf16(text);
    EXPECT_EQ(units, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
    EXPECT_EQ(ss_utf16_to_wide(units), text);

    const byte_vector le = ss_wide_to_utf16le(text);
    EXPECT_EQ(le, (byte_vector{'a', 0, 0xE9, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 'z', 0}));
    EXPECT_EQ(ss_utf16le_to_wide(le.data(), le.size()), text);
    byte_vector be;
    for (size_t i = 0; i + 1 < le.size(); i += 2) {
        be.push_back(le[i + 1]);
        be.push_back(le[i]);
    }
    EXPECT_EQ(ss_utf16be_to_wide(be.data(), be.size()), text);

    // euro sign alone, and 8-bit text widened byte for byte
    EXPECT_EQ(ss_wide_to_utf8(L"\u20AC"), bytes({0xE2, 0x82, 0xAC}));
    EXPECT_EQ(ss_latin1_to_wide(bytes({'c', 0x80, 0xFF})), std::wstring(L"c\u0080\u00FF"));
}

TEST(EncodingMalformed, BecomesReplacementCharacterNeverThrows)
{
    const wchar_t R = 0xFFFD;
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {bytes({'a', 0xFF, 'b'}), {L'a', R, L'b'}}, // never valid
        {bytes({'a', 0xC3}), {L'a', R}},            // cut short at the end
        {bytes({0xE2, 0x82, 'x'}), {R, L'x'}},      // cut short before ASCII
        {bytes({0xC0, 0xAF}), {R}},                 // overlong "/"
        {bytes({0xED, 0xA0, 0x80}), {R}},           // an encoded surrogate
        {bytes({0xF4, 0x90, 0x80, 0x80}), {R}},     // beyond U+10FFFF
        {bytes({0x80, 'q'}), {R, L'q'}},            // stray continuation
    };
    // one replacement per malformed sequence; the bytes around it survive
    for (const auto& c : cases)
        EXPECT_EQ(ss_utf8_to_wide(c.utf8), c.wide);

    // lone surrogates in UTF-16 and in the wide string itself
    EXPECT_EQ(ss_utf16_to_wide(std::u16string{u'a', 0xD800, u'b'}), std::wstring({L'a', R, L'b'}));
    EXPECT_EQ(ss_utf16_to_wide(std::u16string{0xDC00, 0xD83D}), std::wstring({R, R}));
    const std::wstring bad_wide = {L'x', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(ss_wide_to_utf8(bad_wide), bytes({'x', 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}));
    EXPECT_EQ(ss_wide_to_utf16(bad_wide), (std::u16string{u'x', 0xFFFD, 0xFFFD}));
    // an odd trailing byte of UTF-16 is dropped
    const uint8_t odd[] = {'h', 0, 'i'};
    EXPECT_EQ(ss_utf16le_to_wide(odd, sizeof odd), L"h");
    EXPECT_EQ(ss_utf16le_to_wide(nullptr, 4), L"");
}

// Long texts are converted in runs: the characters around each wide or
// malformed one, and a text that grows from one byte a character to four,
// come through whole and in order.
TEST(EncodingLongTexts, WideAndMalformedCharactersInsideLongRunsConvertInPlace)
{
    const wchar_t R = 0xFFFD;
    const std::wstring run(5000, L'a');
    const std::wstring mixed = run + L"\u00E9" + run + L"\U0001F600" + run + L"\u20AC";
    EXPECT_EQ(ss_utf8_to_wide(ss_wide_to_utf8(mixed)), mixed);

    // All wide after one ASCII character: the output outgrows its first size.
    std::wstring widening = L"x";
    for (int i = 0; i < 3000; ++i)
        widening += i % 2 ? L'\U0001F600' : L'\u00E9';
    const std::string widening_utf8 = ss_wide_to_utf8(widening);
    EXPECT_EQ(widening_utf8.size(), 1u + 1500 * 4 + 1500 * 2);
    EXPECT_EQ(ss_utf8_to_wide(widening_utf8), widening);

    const std::string ascii(5000, 'a');
    std::wstring wide_ascii(ascii.begin(), ascii.end());
    const std::string broken = ascii + bytes({0xE2, 0x82}) + ascii + bytes({0xFF, 0x80, 0x80}) + ascii +
                               bytes({0xC0, 0xAF, 0xAF}) + ascii + bytes({0xF0, 0x9F});
    const std::wstring expected = wide_ascii + R + wide_ascii + R + R + R + wide_ascii + R + wide_ascii + R;
    EXPECT_EQ(ss_utf8_to_wide(broken), expected);
    const byte_vector broken_bytes(broken.begin(), broken.end());
    EXPECT_EQ(ss_utf8_bytes_to_wide(broken_bytes), expected);
}

TEST(EncodingFiles, LoadBytes)
{
    const auto dir = std::filesystem::temp_directory_path() / ("qum_enc_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "data.bin";
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

    byte_vector out{1, 2, 3};
    EXPECT_TRUE(file__load_bytes(ss_utf8_to_wide(file.string()), out));
    EXPECT_EQ(std::string(out.begin(), out.end()), content);

    out = {1, 2, 3};
    EXPECT_FALSE(file__load_bytes(ss_utf8_to_wide((dir / "missing").string()), out));
    EXPECT_TRUE(out.empty());

    out = {1};
    EXPECT_FALSE(file__load_bytes(ss_utf8_to_wide(dir.string()), out)) << "a folder is not a file";
    EXPECT_TRUE(out.empty());

    // a zero character must not shorten the name to the existing file
    std::wstring with_zero = ss_utf8_to_wide(file.string());
    with_zero += L'\0';
    with_zero += L".other";
    EXPECT_FALSE(file__load_bytes(with_zero, out));

    const auto empty = dir / "empty";
    std::ofstream(empty).close();
    out = {9};
    EXPECT_TRUE(file__load_bytes(ss_utf8_to_wide(empty.string()), out));
    EXPECT_TRUE(out.empty());
    std::filesystem::remove_all(dir);
}

TEST(EncodingFiles, ByteVectorFromList)
{
    EXPECT_EQ(byte_vector__from_list(3, 0x141, 2, 255), (byte_vector{0x41, 0x02, 0xFF}));
    EXPECT_EQ(byte_vector__from_list(1, -1), (byte_vector{0xFF}));
    EXPECT_TRUE(byte_vector__from_list(0).empty());
    EXPECT_TRUE(byte_vector__from_list(-2, 1, 2).empty());
}
