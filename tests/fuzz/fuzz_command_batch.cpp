// Command batches (after the type byte) from outside bytes: never crash, and a
// batch that reads encodes to a stable form.
#include "protocol/process_command.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Network_Packet in;
    in.payload.assign(data, data + size);
    net_msg::client_immediate_action batch;
    if (!batch.read_packet(in))
        return 0;
    Network_Packet a, b;
    batch.write_packet(a);
    if (batch.commands.empty()) {
        if (!a.payload.empty())
            std::abort();
        return 0;
    }
    uint8_t type = 0;
    net_msg::client_immediate_action again;
    if (!a.read(type) || !again.read_packet(a) || again.commands.size() != batch.commands.size())
        std::abort();
    again.write_packet(b);
    a.cursor = 0;
    if (a.payload != b.payload)
        std::abort();
    return 0;
}
