#pragma once
// The client's own log (the "Client" tab of the main window), reachable before
// that tab exists. Parts built ahead of the main window (the configuration
// reading "client.arc", moving a damaged one aside) log here; until a sink is
// attached the lines are kept in order, and attaching one hands them over first.
// The main window attaches its Client tab once it is built and detaches it
// before the tab goes. Any thread may write; the sink runs under this store's
// lock, so it must not write to the client log itself.
#include "foundation/logbuf.h"

#include <cstddef>

// At most this many lines wait for a sink; beyond it the oldest are dropped.
inline constexpr size_t client_log__pending_limit = 1000;

void client_log__write(const logbuf& line, bool carry_style);
// The writer as a log accessor, for parts that are handed one.
process__log_accessor client_log__accessor();

// Hands the waiting lines to `sink` in order, then sends it every later line.
// An empty sink detaches, as client_log__detach does.
void client_log__attach(process__log_accessor sink);
// From now on lines are kept again until the next attach.
void client_log__detach();
// Detaches whatever sink is attached when the process ends by exit(), called
// from anywhere (the toolkit ends the program so when its display goes), and
// before the static objects made before this call are destroyed. Call it once
// the sink is attached and has drawn on all it needs; later calls do nothing.
void client_log__detach_at_exit();
size_t client_log__pending_count();
