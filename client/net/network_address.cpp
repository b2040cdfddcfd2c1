#include "client/net/network_address.h"

#include "client/net/network_client.h"
#include "foundation/folders.h"
#include "foundation/text.h"

int32_t CQUM_Client__parse_address(const CStdStr<wchar_t>& address, CStdStr<wchar_t>& host, uint16_t& port)
{
    const std::vector<CStdStr<wchar_t>> parts = ss_split(address, L":", false, 2);
    if (parts.empty())
        return CQUM_Client__connect__empty_address;
    // The default itself, without building the folders (which creates them).
    uint32_t number = app_folders{}.default_port;
    if (parts.size() == 2) {
        const CStdStr<wchar_t> text = ss_trim(parts[1]);
        if (!ss_is_integer(text, false))
            return CQUM_Client__connect__bad_port;
        // The conversion saturates, so a long digit string cannot wrap into range.
        const int32_t value = ss_to_int(text);
        if (value < 0 || value > 65535)
            return CQUM_Client__connect__bad_port;
        number = static_cast<uint32_t>(value);
    }
    host = ss_trim(parts[0]);
    port = static_cast<uint16_t>(number);
    return 0;
}
