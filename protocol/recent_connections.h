#pragma once
// The peers that connected or sent something in the last ~11 s, with whether
// each has authenticated. Entries age in 250 ms ticks and go once older than
// 43 ticks; a refresh resets the age. A thread of their own drops the old
// ones; with it, ages are brought up to date whenever they are read or one is
// reset, so it wakes only when an entry may go. The client keeps the same
// container for the list it receives.
#include "foundation/std_str.h"
#include "foundation/stopwatch.h"
#include "foundation/sync.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

struct RecentClient__entry {
    CStdStr<wchar_t> remote; // "address:port"
    uint32_t age = 0;        // 250 ms ticks since the last refresh
    bool authenticated = false;

    // Authenticated first, then the most recently refreshed.
    bool operator<(const RecentClient__entry& other) const
    {
        if (authenticated != other.authenticated)
            return authenticated;
        return age < other.age;
    }
};

class RecentClient__container
{
  public:
    static constexpr uint32_t tick_ms = 250;
    static constexpr uint32_t max_age_ticks = 43;
    static constexpr uint32_t max_listed = 40000;

    // now_ns replaces the monotonic clock; without the ageing thread the
    // owner (a test) runs the passes itself through ageing__pass.
    explicit RecentClient__container(int64_t (*now_ns)() = nullptr, bool run_ageing_thread = true);
    ~RecentClient__container();
    RecentClient__container(const RecentClient__container&) = delete;
    RecentClient__container& operator=(const RecentClient__container&) = delete;

    void touch(const CStdStr<wchar_t>& remote);
    void mark_authenticated(const CStdStr<wchar_t>& remote);
    void clear();
    // u32 count, then per entry the UTF-8 remote (u32 byte count + bytes), the
    // u32 age and a u8 flag, little-endian, as lower-case hexadecimal text.
    CStdStr<wchar_t> to_hex_text();
    // At least the length of to_hex_text's text, without building it.
    size_t hex_text_size_bound();
    // Sorted for sending.
    std::vector<RecentClient__entry> entries__sorted();

    // Ages every entry by the whole ticks elapsed since the last pass (the
    // remainder carries over) and drops the ones past the limit.
    void ageing__pass();
    // How often the thread woke to age the entries (tests).
    uint64_t thread_wakes() const { return thread_wakes_.load(); }

  private:
    struct state {
        uint32_t age = 0;
        bool authenticated = false;
    };
    void ageing__callback();
    // With the thread: ages up to date before they are read or reset.
    void catch_up();

    CriticalSection_Wrapper lock;
    std::map<CStdStr<wchar_t>, state> entries;
    CWaitableObject stop_event;
    // Set when an entry is added: an empty list has nothing to age, and the
    // thread waits for this instead of waking every tick.
    CWaitableObject added_event;
    // Under the lock.
    CStopwatch stopwatch;
    uint32_t remainder_ms = 0;
    bool ages_on_demand;
    std::atomic<uint64_t> thread_wakes_{0};
    std::thread ageing_thread;
};

// The list read back from its hexadecimal text; false (and an empty list) for
// a text that is not one whole list of at most 40000 entries.
bool RecentClient__from_hex_text(const CStdStr<wchar_t>& text, std::vector<RecentClient__entry>& out);
