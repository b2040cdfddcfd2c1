#pragma once
// One sample history of the graph: a ring of fixed capacity, newest first
// (index 0 the newest). Allocated once; a push allocates nothing.
//
// The push rule: at capacity − 1 entries the oldest goes first, so a history
// holds at most capacity − 1; an empty history takes 0.0 instead of the
// sample, so after a clear the first sample of every history shows as 0.
#include <cstddef>
#include <vector>

inline constexpr size_t cpu_graph__history_capacity = 4000;
// Per-CPU histories exist for CPUs 0 to 255; higher ones count only in the average.
inline constexpr size_t cpu_graph__max_cpu_histories = 256;

class cpu_graph__history
{
  public:
    explicit cpu_graph__history(size_t capacity = cpu_graph__history_capacity);

    void push_sample(double value);
    void clear() { count = 0; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    size_t capacity() const { return ring.size(); }
    // 0 is the newest; i must be below size().
    double operator[](size_t i) const { return ring[(head + i) % ring.size()]; }

  private:
    std::vector<double> ring;
    size_t head = 0; // index of the newest entry
    size_t count = 0;
};
