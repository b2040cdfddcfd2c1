/*
 * Keeps client-log lines in one process-wide store under a single mutex. With no sink attached the
 * lines wait in a bounded queue; attaching a sink replays them in order, and later lines then pass
 * straight through. Detaching, by call or at exit, empties the sink so lines wait again.
 */
#include "client/net/client_log.h"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

namespace
{

struct pending_line {
    logbuf line;
    bool carry_style = false;
};

struct client_log__state {
    std::mutex lock;
    process__log_accessor sink;
    std::deque<pending_line> pending;
};

// Never destroyed: threads still write while exit() runs the static destructors.
client_log__state& state()
{
    static client_log__state& s = *new client_log__state;
    return s;
}

} // namespace

void client_log__write(const logbuf& line, bool carry_style)
{
    client_log__state& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.sink) {
        s.sink(line, carry_style);
        return;
    }
    // At the limit the oldest line goes first: with 1000 waiting, the 1001st drops the earliest.
    if (s.pending.size() >= client_log__pending_limit)
        s.pending.pop_front();
    s.pending.push_back({line, carry_style});
}

process__log_accessor client_log__accessor()
{
    return [](const logbuf& line, bool carry_style) { client_log__write(line, carry_style); };
}

void client_log__attach(process__log_accessor sink)
{
    client_log__state& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sink = std::move(sink);
    if (!s.sink)
        return;
    // Replayed under the lock, so no concurrent write can overtake an older waiting line.
    while (!s.pending.empty()) {
        pending_line next = std::move(s.pending.front());
        s.pending.pop_front();
        s.sink(next.line, next.carry_style);
    }
}

void client_log__detach()
{
    client_log__attach(nullptr);
}

void client_log__detach_at_exit()
{
    // The static local registers the handler with atexit only on the first call.
    static const bool registered = std::atexit(client_log__detach) == 0;
    (void)registered;
}

size_t client_log__pending_count()
{
    client_log__state& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.pending.size();
}
