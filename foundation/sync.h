#pragma once
// Locks, events and waits shared by every thread of the programs: a recursive
// critical section that knows its owner and depth, a scoped guard, a value
// with its own lock, a counted slot limiter, manual-reset events with waits on
// up to 64 of them, and a scope guard. Built on the standard library only.
//
// Wait results: 0 (signalled), 258 (timed out) or an error code.
// Misuse found in a destructor is written to the console trace instead of
// being thrown: a throwing destructor would end the program.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

constexpr uint32_t os_wait__timeout = 258;
// Returned for a null or closed event handle.
constexpr uint32_t os_wait__invalid_handle = 6;
// Returned for an empty or too long handle list, or a list that names one
// event twice in a wait for all.
constexpr uint32_t os_wait__invalid_parameter = 87;
constexpr uint32_t os_wait__maximum_objects = 64;
constexpr uint64_t os_wait__forever = ~uint64_t(0);

// Reports misuse that cannot be thrown (destructors) through the console trace.
void sync__report_misuse(const char* header, const char* text);

// The lock itself. It lives apart from its wrapper so that a wrapper destroyed
// while the lock is held or waited for can leave it allocated under the
// threads that still use it.
struct CriticalSection_Wrapper__section {
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};
    std::atomic<uint32_t> depth{0};
    std::atomic<uint32_t> waiting{0};
};

class CriticalSection_Wrapper
{
  public:
    CriticalSection_Wrapper();
    // Destroying a section that is held or waited for is misuse: it is
    // reported and the lock is left allocated (and held), never freed under
    // its holder or a waiter; their guards still release it.
    ~CriticalSection_Wrapper();
    CriticalSection_Wrapper(const CriticalSection_Wrapper&) = delete;
    CriticalSection_Wrapper& operator=(const CriticalSection_Wrapper&) = delete;

    // Blocks until free; the holder may enter again, and each entry needs its
    // own Unlock.
    void Lock() { enter(*section_); }
    // Raises std::runtime_error when the calling thread does not hold it.
    void Unlock() { leave(*section_); }
    bool TryLock();

    bool IsHeldByCurrentThread() const
    {
        return section_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // The holder's entry count; 0 while free. Exact only for the holder.
    uint32_t LockDepth() const { return section_->depth.load(std::memory_order_relaxed); }
    std::thread::id Owner() const { return section_->owner.load(std::memory_order_relaxed); }

  private:
    friend class CriticalSection_EntryWrapper;
    static void enter(CriticalSection_Wrapper__section& s);
    static void leave(CriticalSection_Wrapper__section& s);

    CriticalSection_Wrapper__section* section_;
};

// Scoped guard holding at most one section; it belongs to the thread that made it.
class CriticalSection_EntryWrapper
{
  public:
    CriticalSection_EntryWrapper() = default;
    explicit CriticalSection_EntryWrapper(CriticalSection_Wrapper& section);
    explicit CriticalSection_EntryWrapper(CriticalSection_Wrapper* section);
    ~CriticalSection_EntryWrapper() { Unlock(); }
    CriticalSection_EntryWrapper(const CriticalSection_EntryWrapper&) = delete;
    CriticalSection_EntryWrapper& operator=(const CriticalSection_EntryWrapper&) = delete;

    // Raises std::runtime_error when a section is already held (even the same one).
    void Lock(CriticalSection_Wrapper& section);
    // The same check; a null pointer then does nothing.
    void Lock(CriticalSection_Wrapper* section);
    void Unlock();
    bool IsLocked() const { return held_ != nullptr; }

  private:
    // The lock, not its wrapper: the release never touches a wrapper that
    // was destroyed while this guard held it.
    CriticalSection_Wrapper__section* held_ = nullptr;
};

// A value guarded by its own lock; callers may also Lock() it and use `value`.
template <typename T> class CLockVar : public CriticalSection_Wrapper
{
  public:
    CLockVar() : value() {}
    explicit CLockVar(T initial) : value(std::move(initial)) {}

    T get()
    {
        CriticalSection_EntryWrapper guard(*this);
        return value;
    }
    T exchange(T replacement)
    {
        CriticalSection_EntryWrapper guard(*this);
        T previous = std::move(value);
        value = std::move(replacement);
        return previous;
    }

    T value;
};

// try_take succeeds `limit` times after each reset; slots are never given back.
class locked_counter
{
  public:
    locked_counter() = default;
    // Not locked: call it only while no try_take can run.
    void reset(uint32_t new_limit)
    {
        limit = new_limit;
        count = 0;
    }
    bool try_take();

    uint32_t limit = 0;
    uint32_t count = 0;
    CriticalSection_Wrapper lock;
};

// Event handles: a process-local event object, kept alive while a thread waits
// on it, so that closing it only wakes those threads.
struct os_event;
using os_event_handle = os_event*;

// Null on failure.
os_event_handle os_event__create(bool manual_reset, bool initial_state);
// Wakes every thread still waiting on it; they see the event as closed.
uint32_t os_handle__close(os_event_handle handle);
uint32_t os_event__set(os_event_handle handle);
uint32_t os_event__reset(os_event_handle handle);
// Whether it is set, without taking it (as a wait of 0 ms would take an
// auto-reset one): for manual-reset events.
bool os_event__peek(os_event_handle handle);
// Threads waiting on it right now (diagnostics).
uint32_t os_event__waiter_count(os_event_handle handle);
// Time-outs in ms; os_wait__forever waits without limit.
uint32_t os_wait__single(os_event_handle handle, uint64_t ms);
uint32_t os_wait__multiple(const os_event_handle* handles, uint32_t count, bool wait_all, uint64_t ms);
// Also stores the index of the event that ended the wait (0 for a wait for all).
uint32_t os_wait__multiple__index(const os_event_handle* handles, uint32_t count, bool wait_all, uint64_t ms,
                                  uint32_t& index);

// Manual-reset event, signalled from construction until the first Reset: the
// stop and wake-up signal of every long-lived thread.
class CWaitableObject
{
  public:
    CWaitableObject();
    // Sets the event, so that every waiter returns 0, then closes it. Threads
    // still inside a wait keep the event alive until they leave.
    ~CWaitableObject();
    CWaitableObject(const CWaitableObject&) = delete;
    CWaitableObject& operator=(const CWaitableObject&) = delete;

    uint32_t Set();
    uint32_t Reset();
    bool IsSet();
    // 0xFFFFFFFF waits without limit; 0, 258 or an error code.
    uint32_t Wait(uint32_t ms);

    // Until one (or with wait_all every) object is signalled or the time runs
    // out; callers test the objects with IsSet afterwards. More than 64
    // objects raise std::runtime_error before any wait.
    static void WaitForMultiple(const std::vector<CWaitableObject*>& objects, uint32_t ms, bool wait_all);

    os_event_handle handle() const { return handle_; }

  private:
    os_event_handle handle_;
};

// Runs the stored function when it goes out of scope. An empty function, or
// one that throws, is reported through the console trace rather than thrown.
class scope_exit
{
  public:
    explicit scope_exit(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~scope_exit();
    scope_exit(const scope_exit&) = delete;
    scope_exit& operator=(const scope_exit&) = delete;

  private:
    std::function<void()> fn_;
};
