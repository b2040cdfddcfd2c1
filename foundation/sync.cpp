#include "foundation/sync.h"

#include "foundation/console_trace.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <stdexcept>

void sync__report_misuse(const char* header, const char* text)
{
    // Called from destructors: nothing may leave, and the text must not be lost
    // when the trace itself has no sink or fails.
    try {
        console_trace__write(CStdStr<wchar_t>(header), CStdStr<wchar_t>(text));
    } catch (...) {
        std::fprintf(stderr, "%s --> %s\n", header, text);
        std::fflush(stderr);
    }
}

// ---------------------------------------------------------------- sections

CriticalSection_Wrapper::CriticalSection_Wrapper() : section_(new CriticalSection_Wrapper__section) {}

// Works on the lock alone, never on `this`: a waiter must not read the
// wrapper again once it may have been destroyed.
void CriticalSection_Wrapper::enter(CriticalSection_Wrapper__section& s)
{
    const auto self = std::this_thread::get_id();
    // Only this thread can have stored its own id, so the relaxed read is exact.
    if (s.owner.load(std::memory_order_relaxed) == self) {
        s.depth.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!s.mutex.try_lock()) {
        s.waiting.fetch_add(1, std::memory_order_relaxed);
        s.mutex.lock();
        s.waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    s.owner.store(self, std::memory_order_relaxed);
    s.depth.store(1, std::memory_order_relaxed);
}

bool CriticalSection_Wrapper::TryLock()
{
    CriticalSection_Wrapper__section& s = *section_;
    const auto self = std::this_thread::get_id();
    if (s.owner.load(std::memory_order_relaxed) == self) {
        s.depth.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (!s.mutex.try_lock())
        return false;
    s.owner.store(self, std::memory_order_relaxed);
    s.depth.store(1, std::memory_order_relaxed);
    return true;
}

void CriticalSection_Wrapper::leave(CriticalSection_Wrapper__section& s)
{
    if (s.owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
        throw std::runtime_error(
            "CriticalSection_Wrapper::Unlock : The calling thread does not hold the lock");
    if (s.depth.fetch_sub(1, std::memory_order_relaxed) == 1) {
        s.owner.store(std::thread::id(), std::memory_order_relaxed);
        s.mutex.unlock();
    }
}

CriticalSection_Wrapper::~CriticalSection_Wrapper()
{
    CriticalSection_Wrapper__section* s = section_;
    const bool held = s->owner.load(std::memory_order_relaxed) != std::thread::id();
    if (!held && s->waiting.load(std::memory_order_relaxed) == 0) {
        delete s;
        return;
    }
    sync__report_misuse(
        "CriticalSection_Wrapper::~CriticalSection_Wrapper()",
        "CriticalSection_Wrapper::~CriticalSection_Wrapper : Lockcount != initialized LockCount");
    // Left allocated on purpose: its holder and its waiters still use it.
}

CriticalSection_EntryWrapper::CriticalSection_EntryWrapper(CriticalSection_Wrapper& section)
{
    Lock(&section);
}

CriticalSection_EntryWrapper::CriticalSection_EntryWrapper(CriticalSection_Wrapper* section)
{
    Lock(section);
}

void CriticalSection_EntryWrapper::Lock(CriticalSection_Wrapper& section)
{
    Lock(&section);
}

void CriticalSection_EntryWrapper::Lock(CriticalSection_Wrapper* section)
{
    if (held_)
        throw std::runtime_error(
            "CriticalSection_EntryWrapper::Lock : Attempted a lock while another lock is already engaged");
    if (section) {
        CriticalSection_Wrapper__section* s = section->section_;
        CriticalSection_Wrapper::enter(*s);
        held_ = s;
    }
}

void CriticalSection_EntryWrapper::Unlock()
{
    if (held_) {
        CriticalSection_Wrapper__section* s = held_;
        held_ = nullptr;
        CriticalSection_Wrapper::leave(*s);
    }
}

bool locked_counter::try_take()
{
    CriticalSection_EntryWrapper guard(lock);
    if (count < limit) {
        ++count;
        return true;
    }
    return false;
}

// ------------------------------------------------------------------ events
//
// All events share one mutex: it is held only to test and change flags, and
// a single lock makes a wait for all of several events atomic without any
// lock order. Each waiting thread has its own condition variable, registered
// with every event it waits on, so that setting an event wakes only its own
// waiters.
//
// A waiter is woken after the lock is let go: woken under it, the waiter
// (often on the setter's own processor) ran at once, found the lock held
// and slept again, two more switches for every wake. So a waiter may be
// notified after its wait has ended: waiters are never freed but kept for
// the next wait, where a late notification is one more spurious wake, which
// every wait already re-tests for.

namespace
{

struct event_waiter {
    std::condition_variable cv;
};

std::mutex& events_mutex()
{
    // Never destroyed: events may be closed from static destructors.
    static std::mutex* m = new std::mutex;
    return *m;
}

// Waiters not in use, under the events lock; as many as threads ever waited
// at once.
std::vector<event_waiter*>& idle_waiters()
{
    static auto* idle = new std::vector<event_waiter*>;
    return *idle;
}

event_waiter* take_waiter_locked()
{
    auto& idle = idle_waiters();
    if (!idle.empty()) {
        event_waiter* w = idle.back();
        idle.pop_back();
        return w;
    }
    // Room for every waiter there is, so giving one back never allocates.
    static size_t created = 0;
    idle.reserve(created + 1);
    auto* w = new event_waiter;
    ++created;
    return w;
}

// The waiters of one set or close, notified once the lock is released. An
// event with more waiters than fit has the rest notified under the lock.
class wake_after_unlock
{
  public:
    void add_locked(os_event* e);
    void notify()
    {
        for (size_t i = 0; i < count_; ++i)
            waiters_[i]->cv.notify_one();
        count_ = 0;
    }

  private:
    static constexpr size_t most = 8;
    event_waiter* waiters_[most];
    size_t count_ = 0;
};

} // namespace

struct os_event {
    bool manual_reset;
    // Written under the events lock; read without it by os_event__peek.
    std::atomic<bool> signalled;
    bool closed = false;
    // The handle's own reference plus one per thread waiting on it.
    uint32_t references = 1;
    std::vector<event_waiter*> waiters;
};

namespace
{

void release_locked(os_event* e)
{
    if (--e->references == 0)
        delete e;
}

void wake_after_unlock::add_locked(os_event* e)
{
    for (event_waiter* w : e->waiters) {
        if (count_ < most)
            waiters_[count_++] = w;
        else
            w->cv.notify_one();
    }
}

// Whether the wait is over; consumes auto-reset events it takes. A closed
// event that was not signalled fails the wait.
bool wait_done_locked(os_event* const* hs, uint32_t count, bool wait_all, uint32_t& result, uint32_t& index)
{
    if (wait_all) {
        for (uint32_t i = 0; i < count; ++i) {
            if (!hs[i]->signalled) {
                if (hs[i]->closed) {
                    result = os_wait__invalid_handle;
                    return true;
                }
                return false;
            }
        }
        for (uint32_t i = 0; i < count; ++i)
            if (!hs[i]->manual_reset)
                hs[i]->signalled = false;
        index = 0;
        result = 0;
        return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (hs[i]->signalled) {
            if (!hs[i]->manual_reset)
                hs[i]->signalled = false;
            index = i;
            result = 0;
            return true;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (hs[i]->closed) {
            result = os_wait__invalid_handle;
            return true;
        }
    }
    return false;
}

uint32_t wait_events(const os_event_handle* hs, uint32_t count, bool wait_all, uint64_t ms, uint32_t& index)
{
    if (!hs || count == 0 || count > os_wait__maximum_objects)
        return os_wait__invalid_parameter;
    for (uint32_t i = 0; i < count; ++i)
        if (!hs[i])
            return os_wait__invalid_handle;
    if (wait_all)
        for (uint32_t i = 0; i < count; ++i)
            for (uint32_t j = i + 1; j < count; ++j)
                if (hs[i] == hs[j])
                    return os_wait__invalid_parameter;

    using clock = std::chrono::steady_clock;
    // Beyond about 290 years the deadline would overflow; that is forever too.
    constexpr uint64_t longest = uint64_t(1) << 53;
    const bool forever = ms >= longest;
    const clock::time_point deadline =
        forever ? clock::time_point::max() : clock::now() + std::chrono::milliseconds(ms);

    std::unique_lock<std::mutex> lock(events_mutex());
    for (uint32_t i = 0; i < count; ++i)
        if (hs[i]->closed && !hs[i]->signalled)
            return os_wait__invalid_handle;

    uint32_t result = os_wait__timeout;
    if (wait_done_locked(hs, count, wait_all, result, index) || ms == 0)
        return result;

    // Taken before the event lists change, so a failed allocation changes nothing.
    event_waiter& me = *take_waiter_locked();
    for (uint32_t i = 0; i < count; ++i) {
        ++hs[i]->references;
        hs[i]->waiters.push_back(&me);
    }
    for (;;) {
        if (forever) {
            me.cv.wait(lock);
        } else if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (!wait_done_locked(hs, count, wait_all, result, index))
                result = os_wait__timeout;
            break;
        }
        if (wait_done_locked(hs, count, wait_all, result, index))
            break;
    }
    for (uint32_t i = 0; i < count; ++i) {
        auto& ws = hs[i]->waiters;
        for (auto it = ws.begin(); it != ws.end(); ++it) {
            if (*it == &me) {
                ws.erase(it);
                break;
            }
        }
        release_locked(hs[i]);
    }
    idle_waiters().push_back(&me);
    return result;
}

} // namespace

os_event_handle os_event__create(bool manual_reset, bool initial_state)
{
    os_event* e = new (std::nothrow) os_event;
    if (!e)
        return nullptr;
    e->manual_reset = manual_reset;
    e->signalled = initial_state;
    return e;
}

uint32_t os_handle__close(os_event_handle handle)
{
    if (!handle)
        return os_wait__invalid_handle;
    wake_after_unlock wake;
    {
        std::lock_guard<std::mutex> lock(events_mutex());
        if (handle->closed)
            return os_wait__invalid_handle;
        handle->closed = true;
        wake.add_locked(handle);
        release_locked(handle);
    }
    wake.notify();
    return 0;
}

uint32_t os_event__set(os_event_handle handle)
{
    if (!handle)
        return os_wait__invalid_handle;
    wake_after_unlock wake;
    {
        std::lock_guard<std::mutex> lock(events_mutex());
        if (handle->closed)
            return os_wait__invalid_handle;
        handle->signalled = true;
        wake.add_locked(handle);
    }
    wake.notify();
    return 0;
}

uint32_t os_event__reset(os_event_handle handle)
{
    if (!handle)
        return os_wait__invalid_handle;
    std::lock_guard<std::mutex> lock(events_mutex());
    if (handle->closed)
        return os_wait__invalid_handle;
    handle->signalled = false;
    return 0;
}

bool os_event__peek(os_event_handle handle)
{
    return handle && handle->signalled.load(std::memory_order_acquire);
}

uint32_t os_event__waiter_count(os_event_handle handle)
{
    if (!handle)
        return 0;
    std::lock_guard<std::mutex> lock(events_mutex());
    return static_cast<uint32_t>(handle->waiters.size());
}

uint32_t os_wait__single(os_event_handle handle, uint64_t ms)
{
    uint32_t index = 0;
    return wait_events(&handle, 1, false, ms, index);
}

uint32_t os_wait__multiple(const os_event_handle* handles, uint32_t count, bool wait_all, uint64_t ms)
{
    uint32_t index = 0;
    return wait_events(handles, count, wait_all, ms, index);
}

uint32_t os_wait__multiple__index(const os_event_handle* handles, uint32_t count, bool wait_all, uint64_t ms,
                                  uint32_t& index)
{
    return wait_events(handles, count, wait_all, ms, index);
}

// ------------------------------------------------------------ CWaitableObject

CWaitableObject::CWaitableObject() : handle_(os_event__create(true, true))
{
    if (!handle_)
        throw std::runtime_error("CWaitableObject::CWaitableObject : Could not create the event");
}

CWaitableObject::~CWaitableObject()
{
    os_event__set(handle_);
    os_handle__close(handle_);
}

uint32_t CWaitableObject::Set()
{
    return os_event__set(handle_);
}

uint32_t CWaitableObject::Reset()
{
    return os_event__reset(handle_);
}

bool CWaitableObject::IsSet()
{
    // Manual-reset: a look takes nothing, so it needs no lock. Tested once
    // per process of every pass, where the shared lock was felt.
    return os_event__peek(handle_);
}

uint32_t CWaitableObject::Wait(uint32_t ms)
{
    return os_wait__single(handle_, ms == 0xFFFFFFFFu ? os_wait__forever : uint64_t(ms));
}

void CWaitableObject::WaitForMultiple(const std::vector<CWaitableObject*>& objects, uint32_t ms,
                                      bool wait_all)
{
    if (objects.empty())
        return;
    if (objects.size() > os_wait__maximum_objects)
        throw std::runtime_error("CWaitableObject::WaitForMultiple : Attempted to wait for more objects than "
                                 "MAXIMUM_WAIT_OBJECTS");
    os_event_handle handles[os_wait__maximum_objects];
    for (size_t i = 0; i < objects.size(); ++i)
        handles[i] = objects[i] ? objects[i]->handle_ : nullptr;
    os_wait__multiple(handles, static_cast<uint32_t>(objects.size()), wait_all,
                      ms == 0xFFFFFFFFu ? os_wait__forever : uint64_t(ms));
}

// ---------------------------------------------------------------- scope_exit

scope_exit::~scope_exit()
{
    if (!fn_) {
        sync__report_misuse("scope_exit::~scope_exit()", "scope_exit::~scope_exit : bad_function_call");
        return;
    }
    try {
        fn_();
    } catch (const std::exception& e) {
        sync__report_misuse("scope_exit::~scope_exit()", e.what());
    } catch (...) {
        sync__report_misuse("scope_exit::~scope_exit()", "unknown exception");
    }
}
