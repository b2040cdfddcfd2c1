#pragma once
// How much of each command line, and which icons, clients are sent. Another
// user can run thousands of processes with the longest command lines or
// program paths; sent whole, their list would pass what a client accepts (and
// the server's send queue), so no client could ever load it. While the whole
// list fits the budget below nothing is cut. Past it, icons go first, then
// the longest command lines are cut to one length, the largest at which the
// list fits, so a line no longer than its share of the room is never cut.
// What a process was sent is kept while the list still fits, and sent again
// whole as soon as there is room, so every client holds the same texts: a new
// client's full state and the differences the others get agree.
#include "protocol/message_bounds.h"
#include "server/process_source.h"

#include <cstddef>
#include <vector>

// What the whole list may take on the wire: every byte of every record as
// the snapshot codec writes it (texts in UTF-8 with their lengths, numbers,
// affinity, icon) and its entry headers. 65,536 processes, all a client
// takes, with command lines of 200 characters go whole while each one's
// owner and path take up to 124 bytes (512 bytes a record). Half of what one
// message may inflate to: a difference adds at most a removal for each
// process of the previous list, and a client counting characters (never
// more than bytes) stays at half of its list bound as well.
inline constexpr size_t list_text_budget__bytes = size_t(32) << 20;
// Entry headers a record takes, at most: a record sent again goes as a
// removal (kind and id) and an addition (kind and id).
inline constexpr size_t list_text_budget__entry_headers = 2 * (1 + 4);
// Once the list has passed the budget, the cut leaves this part of the room
// beside the fixed parts free (an eighth): new processes then fit for a while
// without cutting everything again, and a line cut is not sent again longer
// until the list fits with that room to spare. Otherwise a list at the budget
// would have its longest records sent again, shorter and longer, every cycle
// a process came or went.
inline constexpr size_t list_text_budget__spare_divisor = 8;
// A cut line goes again, longer, only when it can go whole or grows by a
// quarter and at least this many bytes: a list whose room grows a little each
// cycle does not have its longest records sent every cycle.
inline constexpr size_t list_text_budget__least_growth = 64;

static_assert(2 * list_text_budget__bytes <= message_bound__payload_bytes);
static_assert(list_text_budget__bytes <= message_bound__list_text);

// What a record takes on the wire with its entry headers, apart from its
// command line's characters and its icon's bytes, at most; a client counts
// less of it against its list bound (a character, however many bytes).
size_t list_text_budget__fixed(const process_info__snapshot& s);

struct list_text_budget__result {
    // Processes (ascending ids) that clients hold with another command line or
    // icon than they now get: their records go again.
    std::vector<unsigned long> resent;
    // What the list takes on the wire as decided, at most: every record with
    // its entry headers.
    size_t bytes = 0;
};

// Decides wire_command_chars, wire_command_bytes and wire_icon of every
// snapshot of map, against what previous (the map clients hold, or null)
// gave the same processes (same start time and image).
list_text_budget__result list_text_budget__assign(const server__process_map& map,
                                                  const server__process_map* previous);

// Forgets what was decided (nothing was sent): the next assignment starts over.
void list_text_budget__forget(const server__process_map& map);
