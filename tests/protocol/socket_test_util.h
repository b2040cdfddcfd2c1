#pragma once
// Loopback pairs and bounded waits for the connection tests.
#include <SFML/Network/TcpListener.hpp>
#include <SFML/Network/TcpSocket.hpp>

#include "tests/support/eventually.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace socket_test
{

// Polls until pred holds or ms pass; the result of the last poll.
inline bool wait_until(const std::function<bool()>& pred, int ms = 5000)
{
    return eventually(pred, std::chrono::milliseconds(ms));
}

// Two connected blocking sockets on 127.0.0.1 (first: the accepted side).
inline std::pair<std::unique_ptr<sf::TcpSocket>, std::unique_ptr<sf::TcpSocket>> loopback_pair()
{
    sf::TcpListener listener;
    if (listener.listen(sf::Socket::AnyPort, sf::IpAddress::LocalHost) != sf::Socket::Done)
        return {};
    auto client = std::make_unique<sf::TcpSocket>();
    auto accepted = std::make_unique<sf::TcpSocket>();
    std::thread connector(
        [&] { client->connect(sf::IpAddress::LocalHost, listener.getLocalPort(), sf::seconds(5)); });
    const bool ok = listener.accept(*accepted) == sf::Socket::Done;
    connector.join();
    if (!ok || client->getRemotePort() == 0)
        return {};
    return {std::move(accepted), std::move(client)};
}

} // namespace socket_test
