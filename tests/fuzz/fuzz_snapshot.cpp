// Full process records from outside bytes: never crash, and whatever reads
// back encodes to a stable form.
#include "protocol/process_snapshot.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Network_Packet in;
    in.payload.assign(data, data + size);
    process_info__snapshot first;
    if (!first.read_packet(in, 1))
        return 0;
    Network_Packet a, b;
    first.write_packet(a);
    process_info__snapshot second;
    if (!second.read_packet(a, 1) || a.remaining() != 0)
        std::abort();
    second.write_packet(b);
    a.cursor = 0;
    if (a.payload != b.payload)
        std::abort();
    return 0;
}
