// What the user may type as a server address.
#include "client/net/network_address.h"
#include "client/net/network_client.h"

#include <gtest/gtest.h>

// Runs CQUM_Client__parse_address on each text. When the result is 0, host and port must match the
// case. When it is a refusal, both must keep the sentinels "unchanged" and 7, which shows a failed
// parse writes nothing.
TEST(NetworkAddress, ConnectTextTable)
{
    struct case_t {
        const wchar_t* text;
        int32_t result;
        const wchar_t* host;
        uint16_t port;
    };
    // Empty text gives -1 and any bad port gives -2. A missing port falls back to 1021, while a
    // bare colon gives port 0. Spaces around the host or port are accepted, and so is a hex port.
    const case_t cases[] = {
        {L"", -1, L"", 0},
        {L"h", 0, L"h", 1021},
        {L" 10.0.0.5 ", 0, L"10.0.0.5", 1021},
        {L"h:", 0, L"h", 0},
        {L"h:65535", 0, L"h", 65535},
        {L"h: 80 ", 0, L"h", 80},
        {L"h:0x50", 0, L"h", 80},
        {L"h:65536", -2, L"", 0},
        {L"h:-1", -2, L"", 0},
        {L"a:b:c", -2, L"", 0},
        {L"h:1:2", -2, L"", 0},
        {L"h:x", -2, L"", 0},
        {L"h:99999999999", -2, L"", 0},
        // Past 32 bits: a wrapping conversion would land on 1021.
        {L"h:4294968317", -2, L"", 0},
        {L"h:0x100000000", -2, L"", 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(ss_wide_to_utf8(c.text));
        CStdStr<wchar_t> host = L"unchanged";
        uint16_t port = 7;
        EXPECT_EQ(CQUM_Client__parse_address(c.text, host, port), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::wstring(host), c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(std::wstring(host), L"unchanged");
            EXPECT_EQ(port, 7);
        }
    }
}

TEST(NetworkAddress, RefusedAddressStartsNothing)
{
    CQUM_Client client({}, {}, {});
    // Each refusal comes back as its own code before anything starts, so the client is still not
    // running and its status is still idle.
    EXPECT_EQ(client.Connect(L"", L"x"), CQUM_Client__connect__empty_address);
    EXPECT_EQ(client.Connect(L"h:65536", L"x"), CQUM_Client__connect__bad_port);
    EXPECT_FALSE(client.is_running());
    EXPECT_EQ(std::wstring(client.status().get()), L"idle");
}
