// The server's intake from outside bytes: frames off the wire, then every
// message a client may send, before and after authentication. The first byte
// chooses the mode: bit 0 set wraps the rest as a frame under the connection's
// key (so the message readers are reached), clear feeds it raw to the frame
// decoder; bit 1 says whether the connection is authenticated.
#include "protocol/net_protocol.h"
#include "protocol/process_command.h"

#include <cstdlib>

namespace
{

const byte_vector key(16, 0x4b);
const byte_vector iv(16, 0x49);

void handle(Network_Packet& in, bool authenticated)
{
    const net_msg__verdict v = net_msg__server_judge(NetSock__frame_result::ready, authenticated, in,
                                                     net_msg__peer_prefix(L"1.2.3.4", 5));
    if (v.action != net_msg__action::handle)
        return;
    switch (v.type) {
    case net_msg__type::client_immediate_action: {
        net_msg::client_immediate_action batch;
        batch.read_packet(in);
        break;
    }
    case net_msg__type::variable__request: {
        // The server's answer with a small bound, so that refusals for size
        // are met as often as answers.
        Network_Packet reply;
        const auto lookup = [](const std::wstring& name, CStdStr<wchar_t>& value) {
            if (!net_msg__find_server_variable(name))
                return false;
            value = std::wstring(name.size() * 3, L'v');
            return true;
        };
        const auto result = net_msg__answer_variable_request(in, reply, 4096, lookup, {});
        if (result == net_msg__request_result::answered && reply.payload.size() > 4096)
            std::abort();
        break;
    }
    case net_msg__type::variable__write: {
        std::vector<std::pair<std::wstring, std::wstring>> pairs;
        bool count_read = false;
        net_msg__read_pairs(in, pairs, count_read);
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const bool authenticated = (mode & 2) != 0;
    byte_vector rest(data + 1, data + size);
    byte_vector wire = rest;
    if (mode & 1) {
        wire = NetSock__encode_frame(rest, key, iv);
        if (rest.empty() != wire.empty())
            std::abort();
    }
    // A small ring, so that lengths beyond it, and bodies that inflate past
    // it, are met often.
    constexpr size_t ring = 1 << 16;
    const size_t wire_size = wire.size();
    NetSock__buffer_source source(std::move(wire), ring);
    Network_Packet in;
    for (int frames = 0; frames < 64; ++frames) {
        const NetSock__frame_result r = NetSock__receive_frame(in, source, key, iv);
        if (r == NetSock__frame_result::oversized && (mode & 1) && rest.size() <= ring && wire_size <= ring)
            std::abort();
        if (r != NetSock__frame_result::ready)
            break;
        if ((mode & 1) && (in.payload != rest || in.payload.size() > ring))
            std::abort();
        handle(in, authenticated);
    }
    return 0;
}
