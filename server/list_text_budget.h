#pragma once
// How much of each command line clients are sent. Another user can run
// thousands of processes with the longest command lines; sent whole, their
// list would pass what a client accepts (and the server's send queue), so no
// client could ever load it. Each process is given its share of a budget for
// the whole list, decided when it is first sent and kept while it lives, so
// every client holds the same texts: a new client's full state and the
// differences the others get agree.
#include "protocol/message_bounds.h"
#include "server/process_source.h"

#include <cstddef>
#include <vector>

// What the whole list may take on the wire (texts as UTF-8, icons, numbers).
// A quarter of what one message may inflate to, and half the server's send
// queue for one client, so that a new client's full state, history and log
// backlog all fit the queue together.
inline constexpr size_t list_text_budget__bytes = size_t(16) << 20;
// Each record's numbers and entry headers, at most.
inline constexpr size_t list_text_budget__record_overhead = 192;

static_assert(4 * list_text_budget__bytes <= message_bound__payload_bytes);
static_assert(list_text_budget__bytes <= message_bound__list_text);

// What a record takes on the wire and against a client's list bound, apart
// from its command line, at most.
size_t list_text_budget__fixed(const process_info__snapshot& s);

// Decides wire_command_chars and wire_command_bytes of every snapshot of map.
// A process the previous map held (same start time and image) keeps what it
// was given; a new one gets its share of what the list leaves. When what is
// held would pass the budget, every line is cut to half a share, which leaves
// room for the list to grow by half before the next cut. Returns the ids, in
// ascending order, of processes that were sent before and now carry a shorter
// line: clients hold the longer one until they are sent the record again.
std::vector<unsigned long> list_text_budget__assign(const server__process_map& map,
                                                    const server__process_map* previous);

// Forgets what was decided (nothing was sent): the next assignment starts over.
void list_text_budget__forget(const server__process_map& map);
