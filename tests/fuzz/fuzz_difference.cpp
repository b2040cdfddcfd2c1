// Difference records from outside bytes: never crash; a record that applies
// re-encodes to the groups it named.
#include "protocol/process_snapshot.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Network_Packet in;
    in.payload.assign(data, data + size);
    const process_info__snapshot before;
    process_info__snapshot after = before;
    if (!after.read_difference(in))
        return 0;
    // Groups that changed must be among those the record carried.
    Network_Packet out;
    after.write_difference(out, before);
    const uint16_t written = static_cast<uint16_t>(out.payload[0] | (out.payload[1] << 8));
    if ((written & ~after.changed_groups) != 0)
        std::abort();
    process_info__snapshot replay = before;
    if (!replay.read_difference(out) || out.remaining() != 0 || replay.changed_groups != written)
        std::abort();
    return 0;
}
