// The client's intake from a server: frames off the wire, the handshake and
// every message a server can send, applied to the client's records with
// requests, writes and commands queued so the send phase runs too. The first
// byte chooses the mode: bit 1 says whether the connection is authenticated;
// with bit 0 set the rest is a list of messages (u16 little-endian length,
// then the payload), each framed under the connection's key so the message
// readers are reached; with it clear the rest goes raw to the frame decoder.
#include "tests/client/net/client_test_link.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    // A small ring, so that lengths beyond it are met often.
    test_link link((mode & 2) != 0, 1 << 16);
    if (mode & 1) {
        size_t at = 1;
        while (size - at >= 2) {
            const size_t n = std::min<size_t>(data[at] | size_t(data[at + 1]) << 8, size - at - 2);
            at += 2;
            link.receive(byte_vector(data + at, data + at + n));
            at += n;
        }
    } else {
        link.receive_raw(byte_vector(data + 1, data + size));
    }

    uint64_t touched = 0;
    CQUM_Client__Impl client(
        [&](bool on) { touched += on; }, [&] { ++touched; }, [&] { ++touched; },
        CQUM_Client__log_sink{[&](const logbuf& l, bool) { touched += l.to_text().size(); },
                              [&](const logbuf& l, bool) { touched += l.to_text().size(); },
                              [&] { ++touched; }});
    client.set_callback__process_data([&](CQUM_Client__process_data& d) {
        for (const auto& [id, s] : d.map)
            touched += id + s.path.size() + s.thread_count;
        touched += d.added.size() + d.changed.size() + d.removed.size();
    });
    client.set_callback__cpu_stats([&](CQUM_Client__cpu_stats__data& d, bool) { touched += d.loads.size(); });
    client.add_variable_listener(
        [&](const std::wstring& n, const std::wstring& v) { touched += n.size() + v.size(); });
    client.send_commands(
        {process__network_command(process_command__terminate, process_identifier(7, L"/x", 1))});
    client.request_variable(L"SERVER__rules_parallel");
    client.write_variable(L"SERVER__rules_parallel", L"");

    for (int messages = 0; messages < 256 && !link.dropped; ++messages)
        if (client.dispatch(link) == CQUM_Client__dispatch_result::incomplete)
            break;
    // A pass after the last frame: the send phase on whatever state is left.
    client.OnReceive(link);
    [[maybe_unused]] static volatile uint64_t sink;
    sink = touched;
    return 0;
}
