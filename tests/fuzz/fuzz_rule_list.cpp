// Rule list records from outside bytes: never crash, a failed read leaves the
// list alone, and a list that reads encodes to a stable form.
#include "protocol/process_rule.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Network_Packet in;
    in.payload.assign(data, data + size);
    process_rule__list list;
    process_rule sentinel;
    sentinel.name = L"sentinel";
    list.rules.push_back(sentinel);
    if (!list.read_packet(in)) {
        if (list.rules.size() != 1 || !(list.rules[0] == sentinel))
            std::abort();
        return 0;
    }
    for (const auto& rule : list.rules)
        (void)rule.matches(L"/usr/bin/some program");
    const CStdStr<wchar_t> text = list.to_hex_text();
    process_rule__list again;
    if (!again.from_hex_text(text) || again.to_hex_text() != text)
        std::abort();
    return 0;
}
