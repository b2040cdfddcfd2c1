#pragma once
// The poller's hand-off containers: the process map of one pass and the
// queues through which maps, snapshots and per-process work travel. A queue
// with a lock may be used from several threads; one without belongs to a
// single thread.
#include "foundation/sync.h"

#include <deque>
#include <map>
#include <memory>
#include <tuple>

class process_info;
class process_info__snapshot;

// One pass's snapshots by process id, ascending. Whoever holds the map holds
// the snapshots it points to.
using process_map = std::map<unsigned long, process_info__snapshot*>;

template <typename T> class simple_queue__base
{
  public:
    explicit simple_queue__base(bool with_lock)
        : m_lock(with_lock ? std::make_unique<CriticalSection_Wrapper>() : nullptr)
    {
    }
    virtual ~simple_queue__base() = default;
    simple_queue__base(const simple_queue__base&) = delete;
    simple_queue__base& operator=(const simple_queue__base&) = delete;

    virtual T pop() = 0;
    void push(T element)
    {
        CriticalSection_EntryWrapper guard(m_lock.get());
        m_items.push_back(std::move(element));
    }
    size_t size()
    {
        CriticalSection_EntryWrapper guard(m_lock.get());
        return m_items.size();
    }

  protected:
    // The front element removed, or empty when there is none.
    T pop_or(T empty)
    {
        CriticalSection_EntryWrapper guard(m_lock.get());
        if (m_items.empty())
            return empty;
        T front = std::move(m_items.front());
        m_items.pop_front();
        return front;
    }

  private:
    std::unique_ptr<CriticalSection_Wrapper> m_lock;
    std::deque<T> m_items;
};

// Pointers; pop gives null when empty. The queue never owns what they point to.
template <typename T> class simple_queue : public simple_queue__base<T>
{
  public:
    simple_queue() : simple_queue__base<T>(false) {}
    T pop() override { return this->pop_or(nullptr); }

  protected:
    explicit simple_queue(bool with_lock) : simple_queue__base<T>(with_lock) {}
};

template <typename T> class locked_queue : public simple_queue<T>
{
  public:
    locked_queue() : simple_queue<T>(true) {}
};

// (snapshot, process) pairs; pop gives two nulls when empty.
template <typename T> class simple_queue__ptr_tuple : public simple_queue__base<T>
{
  public:
    simple_queue__ptr_tuple() : simple_queue__base<T>(false) {}
    T pop() override { return this->pop_or(T{nullptr, nullptr}); }

  protected:
    explicit simple_queue__ptr_tuple(bool with_lock) : simple_queue__base<T>(with_lock) {}
};

template <typename T> class locked_queue__ptr_tuple : public simple_queue__ptr_tuple<T>
{
  public:
    locked_queue__ptr_tuple() : simple_queue__ptr_tuple<T>(true) {}
};

using poller_work_item = std::tuple<process_info__snapshot*, process_info*>;
