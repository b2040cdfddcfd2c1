#include "server/threaded_tcp_server.h"

#include "../protocol/socket_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using socket_test::wait_until;

namespace
{

struct no_state {
};
using server_type = TCP_ThreadedServer<no_state>;

uint16_t free_port()
{
    sf::TcpListener probe;
    if (probe.listen(sf::Socket::AnyPort) != sf::Socket::Done)
        return 0;
    return probe.getLocalPort();
}

// Starts on a free port, trying again if another test took it meanwhile.
uint16_t start_somewhere(server_type& server)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = free_port();
        if (port && server.start(port))
            return port;
    }
    return 0;
}

std::unique_ptr<sf::TcpSocket> connect_to(uint16_t port)
{
    auto s = std::make_unique<sf::TcpSocket>();
    if (s->connect(sf::IpAddress::LocalHost, port, sf::seconds(5)) != sf::Socket::Done)
        return nullptr;
    return s;
}

// Whether the server closed this client: a receive ends with no data.
bool closed_by_server(sf::TcpSocket& s)
{
    uint8_t b;
    size_t got = 0;
    return s.receive(&b, 1, got) == sf::Socket::Disconnected;
}

std::atomic<int64_t> fake_now_ms{0};
int64_t fake_clock()
{
    return fake_now_ms.load();
}

} // namespace

TEST(ThreadedServer, PortTextMustBeANumberInRange)
{
    struct port_case {
        const wchar_t* text;
        bool ok;
        uint32_t port;
    };
    const port_case cases[] = {
        {L"1021", true, 1021},   {L" 80\t", true, 80},
        {L"65535", true, 65535}, {L"0", false, 0},
        {L"65536", false, 0},    {L"", false, 0},
        {L"abc", false, 0},      {L"10x", false, 0},
        {L"-1", false, 0},       {L"99999999999999999999", false, 0},
    };
    for (const port_case& c : cases) {
        uint32_t port = 7;
        EXPECT_EQ(NetSock__port_from_text(c.text, port), c.ok) << c.text;
        EXPECT_EQ(port, c.ok ? c.port : 7u) << c.text;
    }
}

TEST(ThreadedServer, InvalidPortBindsNothing)
{
    server_type server;
    for (uint32_t port : {0u, 65536u, 70000u}) {
        EXPECT_FALSE(server.start(port)) << port;
        EXPECT_EQ(std::wstring(server.error_text()), L"invalid port number") << port;
        EXPECT_FALSE(server.is_listening());
    }
}

TEST(ThreadedServer, PortInUseFailsToBindAndAFreePortListens)
{
    sf::TcpListener holder;
    ASSERT_EQ(holder.listen(sf::Socket::AnyPort), sf::Socket::Done);
    server_type server;
    EXPECT_FALSE(server.start(holder.getLocalPort()));
    EXPECT_EQ(std::wstring(server.error_text()), L"failed to bind listening socket");
    EXPECT_FALSE(server.is_listening());

    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(server.is_listening());
    EXPECT_TRUE(server.error_text().empty());
    EXPECT_TRUE(connect_to(port) != nullptr);
}

TEST(ThreadedServer, ConnectionRefusedInOnConnectIsReaped)
{
    server_type server;
    std::atomic<int> disconnects{0};
    server.OnConnect = [](server_type::connection& c) { c.stop_event.Set(); };
    server.OnDisconnect = [&](server_type::connection&) { ++disconnects; };
    const uint16_t port = start_somewhere(server);
    ASSERT_NE(port, 0);
    auto client = connect_to(port);
    ASSERT_TRUE(client);
    EXPECT_TRUE(closed_by_server(*client));
    ASSERT_TRUE(wait_until([&] { return disconnects.load() == 1 && server.connection_count() == 0; }));
    EXPECT_EQ(server.live_count(), 0u);
}

TEST(ThreadedServer, DestroyingTheServerClosesAndDeletesLiveConnections)
{
    std::atomic<int> constructed{0}, destroyed{0}, disconnects{0};
    NetSock__hooks::instance().set([&](const void*) { ++constructed; }, [&](const void*) { ++destroyed; });
    std::vector<std::unique_ptr<sf::TcpSocket>> clients;
    {
        server_type server;
        server.OnDisconnect = [&](server_type::connection&) { ++disconnects; };
        const uint16_t port = start_somewhere(server);
        ASSERT_NE(port, 0);
        for (int i = 0; i < 3; ++i)
            clients.push_back(connect_to(port));
        ASSERT_TRUE(wait_until([&] { return server.live_count() == 3; }));
    }
    EXPECT_EQ(disconnects.load(), 3);
    EXPECT_EQ(constructed.load(), 3);
    EXPECT_EQ(destroyed.load(), 3);
    for (auto& c : clients)
        EXPECT_TRUE(closed_by_server(*c));
    NetSock__hooks::instance().set(nullptr, nullptr);
}

TEST(ThreadedServer, ConnectionCapRefusesAndLogsOncePerAddressPerMinute)
{
    struct cap_case {
        const char* name;
        NetSock__connection_cap cap;
    };
    const cap_case cases[] = {{"total", {2, 10}}, {"per address", {10, 2}}};
    for (const cap_case& cc : cases) {
        SCOPED_TRACE(cc.name);
        fake_now_ms = 1000000;
        server_type server(true, fake_clock);
        server.cap = cc.cap;
        std::mutex lock;
        std::vector<std::wstring> lines;
        server.OnRefused = [&](const CStdStr<wchar_t>& l) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(l);
        };
        const uint16_t port = start_somewhere(server);
        ASSERT_NE(port, 0);
        auto a = connect_to(port), b = connect_to(port);
        ASSERT_TRUE(wait_until([&] { return server.live_count() == 2; }));
        auto refused1 = connect_to(port), refused2 = connect_to(port);
        ASSERT_TRUE(refused1 && refused2);
        EXPECT_TRUE(closed_by_server(*refused1));
        EXPECT_TRUE(closed_by_server(*refused2));
        fake_now_ms += 60000;
        auto refused3 = connect_to(port);
        EXPECT_TRUE(closed_by_server(*refused3));
        {
            std::lock_guard<std::mutex> g(lock);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].rfind(L"[127.0.0.1:", 0), 0u);
            EXPECT_NE(lines[0].find(L"] => Connection refused: too many connections"), std::wstring::npos);
        }
        EXPECT_EQ(server.live_count(), 2u);
        // A slot freed by a leaving client is open again.
        a->disconnect();
        ASSERT_TRUE(wait_until([&] { return server.connection_count() == 1; }));
        auto again = connect_to(port);
        ASSERT_TRUE(wait_until([&] { return server.live_count() == 2; }));
    }
}
