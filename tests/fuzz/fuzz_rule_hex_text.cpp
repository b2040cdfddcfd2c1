// Rule lists from stored text (the bytes as UTF-8): never crash, and a list
// that reads prints back to text that reads to the same list.
#include "foundation/encoding.h"
#include "protocol/process_rule.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CStdStr<wchar_t> text = ss_utf8_to_wide(std::string(reinterpret_cast<const char*>(data), size));
    process_rule__list list;
    if (!list.from_hex_text(text))
        return 0;
    const CStdStr<wchar_t> printed = list.to_hex_text();
    process_rule__list again;
    if (!again.from_hex_text(printed) || again.rules.size() != list.rules.size() ||
        again.to_hex_text() != printed)
        std::abort();
    return 0;
}
