#pragma once
// What the two helper programs share: the single-instance entry, the
// heartbeat with its leave tests and exit hook, the priority keeper, and the
// group of three threads. Each program works on one shared block (the compute
// module on the main block, the session bridge on the scope block) guarded
// by one named mutex.
#include "foundation/std_str.h"
#include "foundation/sync.h"
#include "protocol/shared_blocks.h"

#include <atomic>
#include <cstdint>
#include <functional>

struct helper_runtime__config {
    uint32_t heartbeat_period_ms = 250;
    // The server's heartbeat standing still this long makes the helper leave.
    uint32_t stall_limit_ms = 10000;
    uint32_t priority_period_ms = 5000;
    int64_t mutex_wait_ms = shm__wait__fields;
};

// The helper's block: its mapped view (null when not mapped), its mutex and
// whether the enabled byte of the main block counts in the leave test. A
// block without a mutex (the scope block) brackets the helper's writes with
// the sequence word at own_sequence and re-tests through the server's word at
// peer_sequence instead.
struct helper_block {
    uint8_t* base = nullptr;
    CStdStr<wchar_t> mutex_name;
    bool test_enabled_byte = false;
    uint32_t own_sequence = 0;
    uint32_t peer_sequence = 0;
};

class helper_runtime
{
  public:
    helper_runtime(helper_block block, uint32_t own_pid, helper_runtime__config config = {});
    helper_runtime(const helper_runtime&) = delete;
    helper_runtime& operator=(const helper_runtime&) = delete;

    // Resets the stop event, applies the priority once, then runs the
    // heartbeat, the priority keeper and the program's own work, in this
    // order, and returns when all three have ended. work must return within
    // one of its periods once the stop event is set.
    void run(std::function<void()> apply_priority, std::function<void(CWaitableObject& stop)> work);

    void uptime_ticker__callback();
    void uptime_ticker__exit_hook();
    void priority_keeper__callback();

    CWaitableObject& stop_event() { return m_stop; }
    // The heartbeat registered this process in the block.
    bool registered() const { return m_registered.load(); }

  private:
    bool leave_test(const shm__module_block& fields) const;
    // Runs an update of the block under its mutex (or inside its sequence);
    // false when the mutex was not obtained.
    template <class Update> bool guarded_update(Update&& update);

    helper_block m_block;
    uint32_t m_own_pid;
    helper_runtime__config m_config;
    std::function<void()> m_apply_priority;
    CWaitableObject m_stop;
    std::atomic<bool> m_registered{false};
    uint32_t m_start_server_pid = 0;
    uint32_t m_start_module_pid = 0;
};

// The lock folder of the helper programs, with a trailing "/".
CStdStr<wchar_t> helper_program__lock_folder();
// Takes the program's single-instance lock file in the lock folder and runs
// body while holding it; a lock that cannot be had runs nothing. Returns 0,
// the program's exit code in every case.
int helper_program__entry(const CStdStr<wchar_t>& lock_file_name, const std::function<void()>& body);
