#pragma once
// What a client accepts of the server's process messages. The client refuses
// a message past any of these and drops the connection; the server keeps
// every message it sends within them, so both sides read them from here.
#include "foundation/crypto.h"

#include <cstddef>
#include <cstdint>

// What one message may inflate to.
inline constexpr size_t message_bound__payload_bytes = crypto__max_inflated_size;
// Processes in the list: real machines run hundreds to a few tens of thousands.
inline constexpr uint32_t message_bound__processes = 65536;
// Entries of one difference: every process removed and as many added.
inline constexpr uint32_t message_bound__difference_entries = 2 * message_bound__processes;
// Characters of one record's texts: a command line is cut at
// message_bound__command_line_chars, a path is at most 4,096 bytes.
inline constexpr size_t message_bound__record_text = size_t(1) << 20;
// A record's icon (the server sends small scaled icons, gzipped).
inline constexpr size_t message_bound__icon_bytes = size_t(256) << 10;
// Characters of text (icon and affinity bytes count a quarter each) in the
// whole list: 65,536 processes with command lines of 1,024 characters.
inline constexpr size_t message_bound__list_text = size_t(64) << 20;
// Characters of one command line: the most the command lines of other
// platforms may hold, so every peer already shows a line this long.
inline constexpr size_t message_bound__command_line_chars = 32767;

static_assert(message_bound__command_line_chars + 3 * 4096 < message_bound__record_text);
