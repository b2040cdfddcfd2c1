#pragma once
// A bare client of the server that connects from a chosen loopback address
// (bound before connecting), so the server sees a peer other than 127.0.0.1.
// It only authenticates and then stays, sending keep-alives on request; whether
// the server admits it does not depend on how fast the server closes a refused
// peer: refused is "closed before the session key came".
#include "foundation/channel_key.h"
#include "foundation/network_packet.h"
#include "protocol/net_frame.h"
#include "protocol/net_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

class bound_client
{
  public:
    bound_client() = default;
    ~bound_client() { disconnect(); }
    bound_client(const bound_client&) = delete;
    bound_client& operator=(const bound_client&) = delete;

    // True once the server's session key arrived; false when the server closed
    // the connection first, refused the connect, or stayed silent for 30 s.
    bool authenticate(const char* local, uint16_t port, const std::wstring& passphrase)
    {
        disconnect();
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, local, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
            return false;
        key.derive_from_passphrase(passphrase);
        Network_Packet challenge;
        net_msg__build_auth_challenge(challenge, net_msg__auth_token(), net_msg__protocol_version);
        if (!send_frame(challenge))
            return false;
        byte_vector received;
        for (;;) {
            uint8_t chunk[4096];
            const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return false;
            received.insert(received.end(), chunk, chunk + n);
            NetSock__buffer_source source(received);
            Network_Packet in;
            const auto result = NetSock__receive_frame(in, source, key.key, key.iv);
            if (result == NetSock__frame_result::incomplete)
                continue;
            channel_key session;
            const auto verdict = net_msg__client_judge(result, false, in, L"", session);
            if (verdict.action != net_msg__action::authenticate)
                return false;
            key = std::move(session);
            return true;
        }
    }

    // A keep-alive under the session key: the server hears of this peer again.
    bool ping()
    {
        Network_Packet p;
        net_msg__build_keep_alive(p);
        return send_frame(p);
    }

    void disconnect()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

  private:
    bool send_frame(Network_Packet& packet)
    {
        const byte_vector frame = NetSock__encode_frame(packet.payload, key.key, key.iv);
        return !frame.empty() &&
               ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    }

    int fd = -1;
    channel_key key;
};
