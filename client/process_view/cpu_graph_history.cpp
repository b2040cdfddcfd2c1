/*
 * Each push steps head one slot back around the ring and writes there, so operator[] reading
 * forward from head returns the newest value first.
 */
#include "client/process_view/cpu_graph_history.h"

cpu_graph__history::cpu_graph__history(size_t capacity) : ring(capacity < 2 ? 2 : capacity, 0.0) {}

void cpu_graph__history::push_sample(double value)
{
    if (count + 1 >= ring.size())
        --count; // the oldest entry goes
    if (count == 0) {
        head = 0;
        ring[0] = 0.0;
        count = 1;
        return;
    }
    head = (head + ring.size() - 1) % ring.size();
    ring[head] = value;
    ++count;
}
