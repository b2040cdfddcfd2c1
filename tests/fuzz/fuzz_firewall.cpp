// The firewall text arrives from remote clients: any bytes must parse without
// fault, and the list must only ever hold a text it accepted.
#include "foundation/encoding.h"
#include "protocol/firewall_rule.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CStdStr<wchar_t> text = ss_utf8_to_wide(std::string(reinterpret_cast<const char*>(data), size));
    firewall_rule__list list;
    const CStdStr<wchar_t> before = L"allow => 10.*.*.*";
    if (!list.load_text(before).empty())
        std::abort();
    const CStdStr<wchar_t> report = list.load_text(text);
    if (list.to_text() != (report.empty() ? text : before))
        std::abort();

    bool decided = false;
    for (const wchar_t* address : {L"127.0.0.1", L"10.1.2.3", L"192.168.1.20", L"255.255.255.255", L""}) {
        const bool allowed = list.allows(address, decided);
        if (allowed && !decided)
            std::abort();
        list.any_blocking_match(address);
    }
    // each line alone through the rule parser too
    firewall_rule rule;
    if (rule.parse(text).empty() == rule.is_empty())
        std::abort();
    rule.matches(text);
    return 0;
}
