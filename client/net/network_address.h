#pragma once
// The server address as the user types it: "host" or "host:port".
#include "foundation/std_str.h"

#include <cstdint>

// 0 with the trimmed host and the port (1021 when none is given; an empty
// port text is port 0); -1 for an empty address; -2 when the port text is no
// decimal number in 0..65535. Host and port are set only on 0.
int32_t CQUM_Client__parse_address(const CStdStr<wchar_t>& address, CStdStr<wchar_t>& host, uint16_t& port);
