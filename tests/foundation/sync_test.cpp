/*
 * Tests the synchronization layer: a recursive critical section that tracks its owner and depth,
 * its scoped entry guard, a counter of claimable slots, a locked value holder, waitable events
 * built on os_event handles, and scope_exit. Misuse that cannot be thrown, such as destroying a
 * held section or a cleanup that throws, is reported through the console trace sink. misuse_output
 * swaps in a sink that collects header and message text, then restores the default sink. Several
 * tests destroy a section or an event while other threads still use it, and they depend on the
 * sanitizer build to catch any access to freed memory.
 */
#include "foundation/sync.h"

#include "foundation/console_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// The trace messages (header, then message, one a line) written while fn ran.
template <typename F> std::string misuse_output(F&& fn)
{
    // fn is expected to return normally, because the default sink is restored only after it does.
    std::string out;
    console_trace__set_sink([&](const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& message) {
        out += std::string(header.begin(), header.end()) + "\n" +
               std::string(message.begin(), message.end()) + "\n";
    });
    fn();
    console_trace__set_sink(console_trace__default_sink);
    return out;
}

std::string runtime_error_text(const std::function<void()>& fn)
{
    // Returns the message of a std::runtime_error thrown by fn, or an empty string if nothing is
    // thrown. Exceptions of other types pass through.
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// ------------------------------------------------------------------ sections

TEST(CriticalSection, RecursiveEntryTracksOwnerAndDepth)
{
    CriticalSection_Wrapper cs;
    // An unlocked section reports the default thread id as its owner.
    EXPECT_EQ(cs.Owner(), std::thread::id());
    cs.Lock();
    cs.Lock();
    EXPECT_TRUE(cs.IsHeldByCurrentThread());
    EXPECT_EQ(cs.LockDepth(), 2u);

    bool other_got_it = true;
    // TryLock from another thread fails while this thread holds the section, at any depth.
    std::thread([&] { other_got_it = cs.TryLock(); }).join();
    EXPECT_FALSE(other_got_it);

    cs.Unlock();
    EXPECT_EQ(cs.LockDepth(), 1u);
    std::thread([&] { other_got_it = cs.TryLock(); }).join();
    EXPECT_FALSE(other_got_it) << "one Unlock per entry";

    cs.Unlock();
    EXPECT_EQ(cs.Owner(), std::thread::id());
    // After the last Unlock, another thread can take the section and release it again.
    std::thread([&] {
        other_got_it = cs.TryLock();
        cs.Unlock();
    }).join();
    EXPECT_TRUE(other_got_it);
}

TEST(CriticalSection, ExcludesOtherThreads)
{
    CriticalSection_Wrapper cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // Each iteration enters the section twice through nested guards. The separate read
                // and write of counter lose increments unless the section excludes other threads,
                // so 4 x 20000 must come out exact.
                CriticalSection_EntryWrapper guard(cs);
                CriticalSection_EntryWrapper nested(cs);
                long v = counter;
                counter = v + 1;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(CriticalSection, UnlockByAThreadThatDoesNotHoldItIsRefused)
{
    CriticalSection_Wrapper cs;
    // Unlocking a section that nobody holds throws as well.
    EXPECT_THROW(cs.Unlock(), std::runtime_error);
    cs.Lock();
    bool threw = false;
    std::thread([&] {
        try {
            // An Unlock from a thread that is not the owner throws and leaves the owner's hold
            // intact.
            cs.Unlock();
        } catch (const std::runtime_error&) {
            threw = true;
        }
    }).join();
    EXPECT_TRUE(threw);
    EXPECT_TRUE(cs.IsHeldByCurrentThread());
    cs.Unlock();
}

TEST(CriticalSection, DestroyedWhileHeldIsReportedNotFatal)
{
    const std::string text =
        "CriticalSection_Wrapper::~CriticalSection_Wrapper : Lockcount != initialized LockCount";
    // Destroyed at depth 2, the section reports the mismatch through the sink instead of throwing
    // from its destructor.
    std::string out = misuse_output([] {
        auto cs = std::make_unique<CriticalSection_Wrapper>();
        cs->Lock();
        cs->Lock();
        cs.reset();
    });
    EXPECT_NE(out.find(text), std::string::npos) << out;

    out = misuse_output([] {
        // A CLockVar left locked when it goes out of scope produces the same report.
        CLockVar<int> var(3);
        var.Lock();
    });
    EXPECT_NE(out.find(text), std::string::npos) << out;

    out = misuse_output([] {
        CriticalSection_Wrapper cs;
        cs.Lock();
        cs.Unlock();
    });
    // Balanced use reports nothing at all.
    EXPECT_EQ(out, "");
}

// The lock stays allocated under the thread that holds it: its guard releases
// it after the wrapper is gone (the address sanitizer would see a freed lock).
TEST(CriticalSection, DestroyedUnderAnotherHolderIsLeftToIt)
{
    auto cs = std::make_unique<CriticalSection_Wrapper>();
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    // The holder enters twice, then parks on the condition variable until the main thread has
    // destroyed the wrapper.
    std::thread holder([&] {
        CriticalSection_EntryWrapper guard(*cs);
        CriticalSection_EntryWrapper nested(*cs); // a second entry, through a guard of its own
        std::unique_lock lock(m);
        step = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return step == 2; });
        // The wrapper is destroyed now; both releases go to the lock itself.
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return step == 1; });
    }
    // The wrapper is destroyed while the holder still owns the lock. The report is expected, and
    // the holder's two later releases must still find the lock allocated.
    const std::string out = misuse_output([&] { cs.reset(); });
    EXPECT_NE(out.find("Lockcount != initialized LockCount"), std::string::npos) << out;
    {
        std::lock_guard lock(m);
        step = 2;
    }
    cv.notify_all();
    holder.join();

    // The destroying thread's own guard, made before the wrapper, also
    // releases it afterwards.
    const std::string own = misuse_output([] {
        // guard is built before section, so guard is destroyed after it and releases through the
        // lock that was left allocated.
        CriticalSection_EntryWrapper guard;
        CriticalSection_Wrapper section;
        guard.Lock(section);
    });
    EXPECT_NE(own.find("Lockcount != initialized LockCount"), std::string::npos) << own;
}

TEST(CriticalSectionEntry, HoldsAtMostOneSection)
{
    const std::string engaged =
        "CriticalSection_EntryWrapper::Lock : Attempted a lock while another lock is already engaged";
    CriticalSection_Wrapper a, b;

    // A guard made from a null pointer holds nothing, and Lock(nullptr) keeps it that way.
    CriticalSection_EntryWrapper none(static_cast<CriticalSection_Wrapper*>(nullptr));
    EXPECT_FALSE(none.IsLocked());
    none.Lock(nullptr);
    EXPECT_FALSE(none.IsLocked()) << "a null pointer is nothing to hold";

    CriticalSection_EntryWrapper guard(a);
    // While a guard is engaged, any Lock call throws, whether on the same section, another one or
    // null. None of them changes state: a stays at depth 1 and b stays free.
    EXPECT_EQ(runtime_error_text([&] { guard.Lock(a); }), engaged) << "even the same section";
    EXPECT_EQ(runtime_error_text([&] { guard.Lock(&b); }), engaged);
    EXPECT_EQ(runtime_error_text([&] { guard.Lock(nullptr); }), engaged);
    EXPECT_EQ(a.LockDepth(), 1u);
    EXPECT_EQ(b.Owner(), std::thread::id());

    guard.Unlock();
    EXPECT_EQ(a.Owner(), std::thread::id());
    // A second Unlock on a guard that holds nothing does not throw, and the guard can then take
    // another section.
    guard.Unlock();
    guard.Lock(&b);
    EXPECT_TRUE(b.IsHeldByCurrentThread());
    {
        // A guard built from a pointer locks at construction and releases at the end of its scope.
        CriticalSection_EntryWrapper scoped(&a);
        EXPECT_TRUE(a.IsHeldByCurrentThread());
    }
    EXPECT_EQ(a.Owner(), std::thread::id());
}

TEST(LockedCounter, TakesLimitSlotsPerReset)
{
    // A limit of 0 gives no slots. Otherwise exactly limit of the ten tries succeed after each
    // reset.
    struct {
        uint32_t limit;
        int takes;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {5, 5}};
    locked_counter counter;
    EXPECT_FALSE(counter.try_take()) << "a new counter has no slots";
    for (auto& c : cases) {
        counter.reset(c.limit);
        int taken = 0;
        for (int i = 0; i < 10; ++i)
            taken += counter.try_take() ? 1 : 0;
        EXPECT_EQ(taken, c.takes) << "limit " << c.limit;
    }
}

TEST(LockedCounter, OneSlotGoesToExactlyOneThread)
{
    // Repeated 50 times because a race between the two take calls may show only in some rounds.
    for (int round = 0; round < 50; ++round) {
        locked_counter counter;
        counter.reset(1);
        std::atomic<int> winners{0};
        // try_take's bool adds 0 or 1, so winners counts the successful takes.
        std::thread a([&] { winners += counter.try_take(); });
        std::thread b([&] { winners += counter.try_take(); });
        a.join();
        b.join();
        ASSERT_EQ(winners.load(), 1);
    }
}

TEST(LockVar, GetAndExchange)
{
    CLockVar<std::wstring> token(L"first");
    // exchange stores the new value and returns the one it replaced.
    EXPECT_EQ(token.exchange(L"second"), L"first");
    EXPECT_EQ(token.get(), L"second");
    CLockVar<int*> slot;
    // A default-constructed holder contains a value-initialized T, which is null for a pointer.
    EXPECT_EQ(slot.get(), nullptr);
}

// -------------------------------------------------------------------- events

TEST(WaitableObject, StartsSignalledAndFollowsSetAndReset)
{
    // A new object starts set. Being manual-reset, it stays set through any number of waits.
    CWaitableObject ev;
    EXPECT_TRUE(ev.IsSet());
    // Wait returns 0 when the object is set and os_wait__timeout otherwise. A 0 ms wait only
    // polls.
    EXPECT_EQ(ev.Wait(0), 0u);
    EXPECT_EQ(ev.Reset(), 0u);
    EXPECT_EQ(ev.Wait(0), os_wait__timeout);
    EXPECT_FALSE(ev.IsSet());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ev.Wait(30), os_wait__timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(ev.Set(), 0u);
    // 0xFFFFFFFF waits without a time limit.
    EXPECT_EQ(ev.Wait(0xFFFFFFFF), 0u);
    EXPECT_TRUE(ev.IsSet()) << "manual reset: a wait does not consume it";
}

TEST(WaitableObject, SetFromAnotherThreadEndsAnUnlimitedWait)
{
    CWaitableObject ev;
    ev.Reset();
    std::thread setter([&] {
        std::this_thread::sleep_for(5ms);
        ev.Set();
    });
    EXPECT_EQ(ev.Wait(0xFFFFFFFF), 0u);
    setter.join();
}

TEST(WaitableObject, WaitForMultipleLimits)
{
    // An empty list returns at once, even with an unlimited wait.
    CWaitableObject::WaitForMultiple({}, 0xFFFFFFFF, true); // returns at once

    std::vector<std::unique_ptr<CWaitableObject>> owned;
    std::vector<CWaitableObject*> objects;
    // 65 objects are refused before any waiting starts. After pop_back, the remaining 64 are
    // accepted.
    for (int i = 0; i < 65; ++i) {
        owned.push_back(std::make_unique<CWaitableObject>());
        owned.back()->Reset();
        objects.push_back(owned.back().get());
    }
    EXPECT_EQ(
        runtime_error_text([&] { CWaitableObject::WaitForMultiple(objects, 0xFFFFFFFF, false); }),
        "CWaitableObject::WaitForMultiple : Attempted to wait for more objects than MAXIMUM_WAIT_OBJECTS");

    objects.pop_back();
    std::thread setter([&] {
        std::this_thread::sleep_for(5ms);
        objects[63]->Set();
    });
    // A wait for any object returns once the last one is set. The other objects remain unset.
    CWaitableObject::WaitForMultiple(objects, 0xFFFFFFFF, false);
    setter.join();
    EXPECT_TRUE(objects[63]->IsSet());
    EXPECT_FALSE(objects[0]->IsSet());

    // Waiting for all: one object short times out; all set ends the wait.
    for (int i = 0; i < 63; ++i)
        objects[i]->Set();
    objects[10]->Reset();
    const auto start = std::chrono::steady_clock::now();
    // With objects[10] unset, a wait for all lasts the full 20 ms. Only the elapsed time is
    // checked.
    CWaitableObject::WaitForMultiple(objects, 20, true);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    objects[10]->Set();
    CWaitableObject::WaitForMultiple(objects, 0xFFFFFFFF, true);
}

TEST(OsEvents, ResultsIndexAndAutoReset)
{
    // The first argument selects manual reset and the second the initial state, so both events
    // start unset.
    os_event_handle manual = os_event__create(true, false);
    os_event_handle automatic = os_event__create(false, false);
    ASSERT_TRUE(manual && automatic);
    os_event_handle both[2] = {manual, automatic};
    uint32_t index = 99;

    EXPECT_EQ(os_wait__multiple__index(both, 2, false, 0, index), os_wait__timeout);
    os_event__set(automatic);
    // A wait for any returns 0 and reports the position of the signalled handle through index.
    EXPECT_EQ(os_wait__multiple__index(both, 2, false, 0, index), 0u);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(os_wait__single(automatic, 0), os_wait__timeout) << "an auto-reset event is taken by one wait";

    os_event__set(automatic);
    // With manual unset, a wait for all times out and leaves automatic set.
    EXPECT_EQ(os_wait__multiple(both, 2, true, 0), os_wait__timeout);
    EXPECT_EQ(os_wait__single(automatic, 0), 0u) << "a wait for all that failed takes nothing";
    os_event__set(manual);
    os_event__set(automatic);
    // Once both events are set, a wait for all succeeds and resets only the auto-reset event.
    EXPECT_EQ(os_wait__multiple(both, 2, true, os_wait__forever), 0u);
    EXPECT_EQ(os_wait__single(manual, 0), 0u);
    EXPECT_EQ(os_wait__single(automatic, 0), os_wait__timeout);

    os_event_handle twice[2] = {manual, manual};
    // The same handle twice in a wait for all, or a count of 0, is an invalid parameter. A null
    // handle is an invalid handle, both when waiting and when setting.
    EXPECT_EQ(os_wait__multiple(twice, 2, true, 0), os_wait__invalid_parameter);
    EXPECT_EQ(os_wait__multiple(both, 0, false, 0), os_wait__invalid_parameter);
    EXPECT_EQ(os_wait__single(nullptr, 0), os_wait__invalid_handle);
    EXPECT_EQ(os_event__set(nullptr), os_wait__invalid_handle);

    EXPECT_EQ(os_handle__close(manual), 0u);
    EXPECT_EQ(os_handle__close(automatic), 0u);
}

TEST(OsEvents, ReleasedAutoResetWakesOneOfTwoWaiters)
{
    os_event_handle ev = os_event__create(false, false);
    std::atomic<int> woken{0};
    auto waiter = [&] { woken += os_wait__single(ev, 100) == 0; };
    std::thread a(waiter), b(waiter);
    // os_event__waiter_count lets the set happen only after both threads are waiting, so the one
    // set must choose between them.
    while (os_event__waiter_count(ev) < 2)
        std::this_thread::yield();
    os_event__set(ev);
    a.join();
    b.join();
    // Exactly one thread wakes. The other thread's wait times out after 100 ms.
    EXPECT_EQ(woken.load(), 1);
    os_handle__close(ev);
}

// A waiter must never be left on freed memory (the sanitizer build checks it).
TEST(WaitableObject, DestroyedWhileOthersWaitWakesThemSafely)
{
    for (int round = 0; round < 20; ++round) {
        auto ev = std::make_unique<CWaitableObject>();
        auto other = std::make_unique<CWaitableObject>();
        ev->Reset();
        other->Reset();
        std::atomic<int> single_result{-1};
        // single waits on ev alone, while all waits on ev and other together.
        std::thread single([&, e = ev.get()] { single_result = int(e->Wait(0xFFFFFFFF)); });
        std::thread all([&, e = ev.get(), o = other.get()] {
            CWaitableObject::WaitForMultiple({e, o}, 0xFFFFFFFF, true);
        });
        // Both threads must be waiting on ev before it is destroyed.
        while (os_event__waiter_count(ev->handle()) < 2)
            std::this_thread::yield();
        ev.reset();
        single.join();
        EXPECT_EQ(single_result.load(), 0) << "the destructor sets the event";
        // all still needs other. Setting other must end that wait even though ev is already gone.
        other->Set();
        all.join();
    }
}

TEST(OsEvents, ClosingAnUnsignalledEventFailsItsWaiters)
{
    os_event_handle ev = os_event__create(true, false);
    std::atomic<uint32_t> result{0};
    std::thread waiter([&] { result = os_wait__single(ev, os_wait__forever); });
    while (os_event__waiter_count(ev) < 1)
        std::this_thread::yield();
    // Closing the handle ends the unlimited wait with os_wait__invalid_handle rather than leaving
    // the waiter blocked.
    os_handle__close(ev);
    waiter.join();
    EXPECT_EQ(result.load(), os_wait__invalid_handle);
}

// Waiters are woken after the lock is released, so a notification can reach
// a waiter whose wait has ended and which now serves another wait. Two threads
// hand a token back and forth through auto-reset events while others keep
// taking and giving back waiters with short timed waits: no hand-over may be
// lost (it would show as a timed-out wait) or taken twice.
TEST(OsEvents, HandOversAreNeitherLostNorDoubledWhileWaitersAreReused)
{
    // ping and pong are auto-reset events. idle is manual-reset and is never set.
    os_event_handle ping = os_event__create(false, false), pong = os_event__create(false, false);
    os_event_handle idle = os_event__create(true, false);
    ASSERT_TRUE(ping && pong && idle);
    constexpr int rounds = 5000;
    std::atomic<bool> done{false};
    std::atomic<int> lost{0}, stray{0};
    std::vector<std::thread> churn;
    for (int i = 0; i < 3; ++i)
        churn.emplace_back([&] {
            // Each churn thread waits on idle for 1 ms over and over. Any result other than a
            // timeout counts as stray.
            while (!done)
                stray += os_wait__single(idle, 1) != os_wait__timeout;
        });
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            // A 10 s timeout counts as a lost hand-over and ends this thread, since the main loop
            // would otherwise wait on it alone.
            if (os_wait__single(ping, 10000) != 0) {
                ++lost;
                return;
            }
            os_event__set(pong);
        }
    });
    // The loop stops as soon as a hand-over is lost, so it does not wait 10 s in every remaining
    // round.
    for (int i = 0; i < rounds && lost == 0; ++i) {
        os_event__set(ping);
        if (os_wait__single(pong, 10000) != 0)
            ++lost;
    }
    other.join();
    done = true;
    for (auto& t : churn)
        t.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(stray.load(), 0) << "a wait on an event never set ended as if it were";
    EXPECT_EQ(os_wait__single(ping, 0), os_wait__timeout) << "every hand-over was taken exactly once";
    EXPECT_EQ(os_wait__single(pong, 0), os_wait__timeout);
    for (os_event_handle e : {ping, pong, idle})
        os_handle__close(e);
}

// ---------------------------------------------------------------- scope_exit

TEST(ScopeExit, RunsOnceAndReportsWhatItCannotThrow)
{
    int runs = 0;
    {
        scope_exit guard([&] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);

    // Calling an empty std::function throws bad_function_call. scope_exit reports it through the
    // sink instead of letting it leave the destructor.
    std::string out = misuse_output([] { scope_exit empty{std::function<void()>()}; });
    EXPECT_NE(out.find("bad_function_call"), std::string::npos) << out;

    // An exception thrown by the cleanup is reported with its message.
    out = misuse_output([] { scope_exit thrower([] { throw std::runtime_error("cleanup failed"); }); });
    EXPECT_NE(out.find("cleanup failed"), std::string::npos) << out;

    // Without a trace sink the report still reaches stderr.
    console_trace__set_sink(nullptr);
    // Collects stderr directly, because the collecting sink is not in place here.
    testing::internal::CaptureStderr();
    {
        scope_exit empty{std::function<void()>()};
    }
    out = testing::internal::GetCapturedStderr();
    // Restores the default sink so that later tests report as usual.
    console_trace__set_sink(console_trace__default_sink);
    EXPECT_NE(out.find("bad_function_call"), std::string::npos) << out;
}

} // namespace
