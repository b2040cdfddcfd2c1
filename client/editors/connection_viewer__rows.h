#pragma once
// What the connection viewer shows of one reply and what it hands on, apart
// from any widget. The ages are the server's as of its answer.
#include "protocol/recent_connections.h"

#include <string>
#include <vector>

// The entries of a "SERVER__recent_connections" value in display order:
// authenticated first, then the most recently heard, ties in the order the
// server sent them; a remote text sent twice keeps its later values. False,
// and no rows, for a value that is not one whole list.
bool connection_viewer__rows_from_reply(const std::wstring& value, std::vector<RecentClient__entry>& rows);

// Seconds since last heard, two decimals: 7 ticks give "1.75".
std::wstring connection_viewer__age_text(uint32_t age_ticks);

// The addresses of "address:port" remote texts, for blocking: each once, in
// ordinal order, without "127.0.0.1" (the server always admits it), and only
// dotted-quad IPv4 addresses, so that a remote text can never carry a line
// into the firewall text. Texts without ":" are skipped.
std::vector<std::wstring> connection_viewer__blacklist_addresses(const std::vector<std::wstring>& remotes);
