/*
 * Tests the console trace helpers. The print function writes each line of a message to a FILE as
 * its own line, with the time stamp and header in front, and with control and direction characters
 * escaped. The format and write functions hand the header and message to a sink that can be
 * swapped out. The header helpers shorten compiler function names and signatures. The fixture puts
 * in a recording sink in SetUp and puts the default sink back in TearDown, so no other test ever
 * sees the lambda that points at a destroyed fixture.
 */
#include "foundation/console_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
// Prints through a temporary file, so the test compares the exact UTF-8 bytes the print function
// writes. The stamp is fixed, so the expected text can be written out in full. If no temporary
// file can be made, it returns a marker text, and the test fails instead of crashing.
std::string print_to_string(const wchar_t* header, const wchar_t* message)
{
    std::FILE* f = std::tmpfile();
    if (!f)
        return "<no tmpfile>";
    console_trace__print(f, L"2024/3/7 09:05:01", header, message);
    // After writing, the file position is at the end. Without the rewind, fread would read nothing
    // and every case would compare against "".
    std::rewind(f);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

struct recorded {
    std::wstring header, message;
};

class ConsoleTraceSink : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Capturing this works only while the fixture lives. TearDown swaps this sink out before
        // the fixture is destroyed.
        console_trace__set_sink([this](const CStdStr<wchar_t>& h, const CStdStr<wchar_t>& m) {
            calls.push_back({h, m});
        });
    }
    void TearDown() override { console_trace__set_sink(console_trace__default_sink); }
    std::vector<recorded> calls;
};
} // namespace

// CRLF and LF both split lines, and an empty middle line still prints a stamped line. Each line is
// trimmed of spaces and tabs at both ends, so " \tin  ner\t \r" gives "in  ner" and keeps its
// inner spaces. An empty message prints nothing at all.
TEST(ConsoleTracePrint, OneLinePerMessageLineTrimmedWithSameStamp)
{
    struct Case {
        const wchar_t* message;
        const char* printed;
    } cases[] = {
        {L"one\r\ntwo", "2024/3/7 09:05:01 >> H() --> one\n2024/3/7 09:05:01 >> H() --> two\n"},
        {L"a\n\nb",
         "2024/3/7 09:05:01 >> H() --> a\n2024/3/7 09:05:01 >> H() --> \n2024/3/7 09:05:01 >> H() --> b\n"},
        {L" \tin  ner\t \rx", "2024/3/7 09:05:01 >> H() --> in  ner\n2024/3/7 09:05:01 >> H() --> x\n"},
        {L"", ""},
        // text leaves as UTF-8, whatever the process locale
        {L"caf\u00E9 \u20AC \U0001F600",
         "2024/3/7 09:05:01 >> H() --> caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n"},
        // another user's text cannot drive the terminal or reorder the line
        {L"a\x1B]0;t\x07"
         L"b\x9B"
         L"2J\u202Egpj.exe\u2066x\u200Fy\tz\x7F",
         "2024/3/7 09:05:01 >> H() --> a\\x1B]0;t\\x07b\\x9B2J\\u202Egpj.exe\\u2066x\\u200Fy\\tz\\x7F\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(print_to_string(L"H()", c.message), c.printed);
}

TEST_F(ConsoleTraceSink, RecordingSinkGetsFormattedMessageAndHeader)
{
    console_trace__format(L"Server::start()", L"%ls took %i ms", L"privileges", 12);
    console_trace__write(L"X::y()", L"  raw\r\n");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].header, L"Server::start()");
    EXPECT_EQ(calls[0].message, L"privileges took 12 ms");
    EXPECT_EQ(calls[1].message, L"  raw\r\n"); // a sink sees the message untouched

    const std::wstring long_arg(3000, L'z');
    console_trace__format(L"h", L"%ls", long_arg.c_str());
    // A 3000-character argument is cut, so the sink gets 1025 characters, not 3000. A message can
    // therefore never grow past a fixed length.
    EXPECT_EQ(calls.back().message.size(), 3u + 1022u);
}

TEST_F(ConsoleTraceSink, EmptySinkRaisesBadFunctionCall)
{
    // nullptr leaves the sink as an empty std::function, so both write and format throw when they
    // call it. TearDown still puts the default back.
    console_trace__set_sink(nullptr);
    EXPECT_THROW(console_trace__write(L"h", L"m"), std::bad_function_call);
    EXPECT_THROW(console_trace__format(L"h", L"%i", 1), std::bad_function_call);
}

// A header keeps the qualified name and drops the return type and qualifiers. A parameter list
// that is not empty becomes "(...)". A lambda suffix is dropped, so the header names the enclosing
// function.
TEST(ConsoleTraceHeader, FromCompilerSignatures)
{
    struct Case {
        const char* name;
        const char* signature;
        const char* header;
    } cases[] = {
        {"ServerMain", "void ServerMain()", "ServerMain()"},
        {"OnConnect", "void CSrv__Impl::OnConnect(TCP_Sock<CSrv__inst>&)", "CSrv__Impl::OnConnect(...)"},
        {"CSrv__Impl", "CSrv__Impl::CSrv__Impl()", "CSrv__Impl::CSrv__Impl()"},
        {"start", "bool CSrv__Impl::start()", "CSrv__Impl::start()"},
        {"operator()", "CSrv__Impl::Save__callback()::<lambda()>", "CSrv__Impl::Save__callback()"},
        // spaces inside the enclosing parameter list must not cut the name
        {"operator()", "X::f(int, std::wstring)::<lambda()>", "X::f(...)"},
        // a return type that contains the name is skipped
        {"size", "size_type Box::size() const", "Box::size()"},
        {"get", "static const char* T<int>::get(int)", "T<int>::get(...)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console_trace__function_signature(c.name, c.signature), c.header) << c.signature;

    // Inside a lambda, __FUNCTION__ is the lambda's call operator. The header therefore comes out
    // as the test body that encloses it.
    auto lambda = [] { return console_trace__function_header(__FUNCTION__, __PRETTY_FUNCTION__); };
    EXPECT_EQ(lambda(), L"ConsoleTraceHeader_FromCompilerSignatures_Test::TestBody()");
}
