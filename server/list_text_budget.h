#pragma once
// How much of each path and command line, and which icons, clients are sent.
// Any user of the server's machine can run tens of thousands of processes
// with the longest program paths or command lines; sent whole, their list
// would pass what a client accepts (and what the server keeps for newcomers),
// so no client could ever load it, or it would crowd every other process's
// texts out. While the whole list fits the budget below nothing is cut. Past
// it, icons go first, then the longest texts, paths and command lines alike,
// are cut to one length, the largest at which the list fits, so a text no
// longer than its share of the room is never cut: one user's long paths or
// lines never shorten another's shorter ones. A cut path keeps its program's
// name (path_cut), a cut command line ends with the cut mark. A new process's
// texts are cut to the length of the moment; what a process was sent is kept
// until the list passes the hard bound below, and sent again longer once
// there is room, so every client holds the same texts: a new client's full
// state and the differences the others get agree. The owner's name goes
// whole: the machine's administrator names the users.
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
// What the list may take while texts clients hold stay as they were sent:
// held texts are cut again only past it. A burst of another user's thousands
// of new processes with long texts would otherwise have every held long text
// sent again, shorter, each time the list passed its budget (thousands of
// records clients already hold in one difference, seconds of a cycle and of
// its clients' samples); past the budget new texts are cut to the length of
// the moment and the held ones cost nothing. Three quarters of what one
// message may inflate to: a difference that sends every record of such a
// list again and removes as many processes as a client takes still leaves
// more than 15 MiB of that, and a client counting characters stays within
// three quarters of its list bound.
inline constexpr size_t list_text_budget__hard_bytes = size_t(48) << 20;
// Once the list has passed the hard bound, every text is cut to leave this
// part of the room beside the fixed parts free (an eighth), and a text cut is
// not sent again longer until the list fits with that room to spare:
// otherwise a list at its bound would have its longest records sent again,
// shorter and longer, every cycle a process came or went.
inline constexpr size_t list_text_budget__spare_divisor = 8;
// A cut text goes again, longer, only when it can go whole or grows by a
// quarter and at least this many bytes: a list whose room grows a little each
// cycle does not have its longest records sent every cycle.
inline constexpr size_t list_text_budget__least_growth = 64;

// What a list of so many bytes may take compressed: text that does not
// compress goes in stored blocks, a few bytes more for each of them (zlib's
// bound, with the gzip header and trailer).
constexpr size_t list_text_budget__compressed(size_t bytes)
{
    return bytes + (bytes >> 12) + (bytes >> 14) + (bytes >> 25) + 13 + 18;
}
// At the budget, about 10 KiB more.
inline constexpr size_t list_text_budget__compressed_bytes =
    list_text_budget__compressed(list_text_budget__bytes);
inline constexpr size_t list_text_budget__hard_compressed_bytes =
    list_text_budget__compressed(list_text_budget__hard_bytes);

static_assert(2 * list_text_budget__bytes <= message_bound__payload_bytes);
static_assert(list_text_budget__bytes < list_text_budget__hard_bytes);
static_assert(list_text_budget__hard_bytes + 5 * size_t(message_bound__processes) + 5 + (size_t(15) << 20) <=
              message_bound__payload_bytes);
static_assert(4 * list_text_budget__hard_bytes <= 3 * message_bound__list_text);

// What a record takes on the wire with its entry headers, apart from its
// path's and command line's characters and its icon's bytes, at most; a
// client counts less of it against its list bound (a character, however many
// bytes).
size_t list_text_budget__fixed(const process_info__snapshot& s);

struct list_text_budget__result {
    // Processes (ascending ids) that clients hold with another path, command
    // line or icon than they now get: their records go again.
    std::vector<unsigned long> resent;
    // What the list takes on the wire as decided, at most: every record with
    // its entry headers.
    size_t bytes = 0;
};

// Decides wire_path, wire_command and wire_icon of every snapshot of map,
// against what previous (the map clients hold, or null) gave the same
// processes (same start time and image).
list_text_budget__result list_text_budget__assign(const server__process_map& map,
                                                  const server__process_map* previous);

// Forgets what was decided (nothing was sent): the next assignment starts over.
void list_text_budget__forget(const server__process_map& map);
