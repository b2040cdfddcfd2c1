#pragma once
// What the connection viewer shows of one reply and what it hands on, apart
// from any widget. The ages are the server's as of its answer; the viewer
// then ages them on its own clock, as the server's list ages, so a window left
// open does not show connections as more recent than they are.
#include "protocol/recent_connections.h"

#include <string>
#include <vector>

// The entries of a "SERVER__recent_connections" value in display order:
// authenticated first, then the most recently heard, ties in the order the
// server sent them; a remote text sent twice keeps its later values. False,
// and no rows, for a value that is not one whole list.
bool connection_viewer__rows_from_reply(const std::wstring& value, std::vector<RecentClient__entry>& rows);

// The whole 250 ms ticks in elapsed_ms plus the carried remainder, which
// keeps what is left for the next pass.
uint32_t connection_viewer__ticks(uint64_t elapsed_ms, uint32_t& remainder_ms);
// An age older by the ticks, held at the largest u32 rather than wrapping to young.
uint32_t connection_viewer__aged(uint32_t age, uint32_t ticks);

// Seconds since last heard, two decimals: 7 ticks give "1.75".
std::wstring connection_viewer__age_text(uint32_t age_ticks);

// The addresses of "address:port" remote texts, for blocking: each once, in
// ordinal order, without "127.0.0.1" (the server always admits it), and only
// dotted-quad IPv4 addresses, so that a remote text can never carry a line
// into the firewall text. Texts without ":" are skipped.
std::vector<std::wstring> connection_viewer__blacklist_addresses(const std::vector<std::wstring>& remotes);
