/*
 * Runs a helper program against its shared block: helper_program__entry admits one instance
 * through a lock file, and run starts the heartbeat, priority keeper and work threads, which all
 * end on the one stop event. The heartbeat writes the process's pid into the block and then, each
 * period, advances its own heartbeat while watching the server's. It leaves on a stop request, a
 * changed server or module pid, a main-block enabled byte that is not 1 (where counted), or a
 * stalled server heartbeat. Its exit hook then sets the stop event for the other threads. Block
 * writes go under the named mutex, or inside the sequence word when the block has none.
 */
#include "protocol/helper_runtime.h"

#include "foundation/folders.h"
#include "foundation/lock_file.h"

#include <stdexcept>
#include <thread>

helper_runtime::helper_runtime(helper_block block, uint32_t own_pid, helper_runtime__config config)
    : m_block(std::move(block)), m_own_pid(own_pid), m_config(config)
{
}

// The pids are compared with those recorded at registration, so another server or another helper
// taking either slot makes this helper leave.
bool helper_runtime::leave_test(const shm__module_block& fields) const
{
    if (fields.stop_requested())
        return true;
    if (fields.module_pid() != m_start_module_pid || fields.server_pid() != m_start_server_pid)
        return true;
    return m_block.test_enabled_byte && shm__main_block(fields.base()).module_enabled() != 1;
}

// Without a mutex the update runs inside a sequence write on own_sequence, so the server can
// detect a torn read; this path always returns true.
template <class Update> bool helper_runtime::guarded_update(Update&& update)
{
    if (m_block.mutex_name.empty()) {
        shm__sequence_write sequence(m_block.base, m_block.own_sequence);
        update();
        return true;
    }
    named_mutex guard(m_block.mutex_name);
    if (!guard.Lock(m_config.mutex_wait_ms))
        return false;
    update();
    return true;
}

void helper_runtime::uptime_ticker__callback()
{
    // The hook runs on every return path below, so any end of the heartbeat also sets the stop
    // event and ends the other two threads.
    scope_exit hook([this] { uptime_ticker__exit_hook(); });
    if (!m_block.base)
        return;
    shm__module_block fields(m_block.base);
    // Unregistered, the server would keep launching more of us while we run:
    // a helper that cannot name itself in the block leaves.
    if (!guarded_update([&] { fields.set_module_pid(m_own_pid); }))
        return;
    m_registered = true;
    m_start_server_pid = fields.server_pid();
    m_start_module_pid = fields.module_pid();

    uint64_t last = 0;
    uint32_t stall = 0;
    for (;;) {
        const uint64_t server_heartbeat = fields.server_heartbeat();
        // Stall grows by one period for each unchanged reading and is capped at the limit; with
        // 250 ms and 10000 ms, 40 unchanged readings in a row reach it and end the loop.
        if (server_heartbeat == last)
            stall = std::min<uint32_t>(stall + m_config.heartbeat_period_ms, m_config.stall_limit_ms);
        else {
            last = server_heartbeat;
            stall = 0;
        }
        if (leave_test(fields)) {
            // Unlocked reads may be torn: act only on what holds under the
            // mutex, or in a read the server's sequence shows consistent. A
            // mutex that cannot be had counts as the test holding.
            if (m_block.mutex_name.empty()) {
                bool holds = true;
                if (!shm__read_consistent(m_block.base, m_block.peer_sequence,
                                          [&] { holds = leave_test(fields); }) ||
                    holds)
                    return;
            } else {
                named_mutex guard(m_block.mutex_name);
                if (!guard.Lock(m_config.mutex_wait_ms) || leave_test(fields))
                    return;
            }
        }
        fields.advance_module_heartbeat();
        if (stall >= m_config.stall_limit_ms)
            return;
        // Wait returns 0 when the stop event is set, which ends the heartbeat; any other result
        // means the period elapsed.
        if (m_stop.Wait(m_config.heartbeat_period_ms) == 0)
            return;
    }
}

void helper_runtime::uptime_ticker__exit_hook()
{
    m_stop.Set();
    if (!m_block.base || !m_registered)
        return;
    // A newer instance may have named itself meanwhile; its pid stays.
    shm__module_block fields(m_block.base);
    guarded_update([&] {
        if (fields.module_pid() == m_own_pid)
            fields.set_module_pid(0);
    });
}

void helper_runtime::priority_keeper__callback()
{
    do {
        if (m_apply_priority)
            m_apply_priority();
    } while (m_stop.Wait(m_config.priority_period_ms) != 0);
}

void helper_runtime::run(std::function<void()> apply_priority, std::function<void(CWaitableObject& stop)> work)
{
    m_apply_priority = std::move(apply_priority);
    m_stop.Reset();
    if (m_apply_priority)
        m_apply_priority();
    std::thread heartbeat([this] { uptime_ticker__callback(); });
    std::thread keeper([this] { priority_keeper__callback(); });
    // work is captured by reference, and run joins every thread before it returns.
    std::thread third([this, &work] {
        if (work)
            work(m_stop);
    });
    heartbeat.join();
    keeper.join();
    third.join();
}

CStdStr<wchar_t> helper_program__lock_folder()
{
    try {
        return path__temp_folder() + L"Bellcastworks/QUM_lock/";
    } catch (const std::exception&) {
        return {};
    }
}

int helper_program__entry(const CStdStr<wchar_t>& lock_file_name, const std::function<void()>& body)
{
    const CStdStr<wchar_t> folder = helper_program__lock_folder();
    if (folder.empty())
        return 0;
    CLockFile lock(folder + lock_file_name);
    if (lock.TryLock())
        body();
    lock.Close();
    return 0;
}
