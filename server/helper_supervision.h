#pragma once
// The server's side of the two helper programs: it creates and initialises
// both shared blocks, keeps the server heartbeat and watches the helpers'
// heartbeats, launches the compute module (while the Pacekeeper is requested)
// and the session bridge (as the console user, in that user's X session),
// relaunches them when they end, and moves the compute module's log lines
// into the server log. Destroying it tells both helpers to leave.
#include "foundation/logbuf.h"
#include "foundation/std_str.h"
#include "foundation/sync.h"
#include "platform/console_session.h"
#include "platform/console_session_watch.h"
#include "protocol/shared_blocks.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

struct helper_supervision__config {
    // Folder of both helper programs, with a trailing "/"; empty: the
    // server's own folder.
    CStdStr<wchar_t> program_folder;
    CStdStr<wchar_t> compute_program = L"QUM_HelperModule";
    CStdStr<wchar_t> bridge_program = L"QUM_SessionBridge";

    uint32_t watchdog_period_ms = 250;
    uint32_t launcher_period_ms = 250;
    uint32_t log_poll_period_ms = 100;
    // A helper whose heartbeat stood still this long no longer holds back a
    // launch.
    uint32_t stall_limit_ms = 5000;
    // A run shorter than this is a failed launch (stale token, lock held, no
    // display...): it is counted and backed off like a failed start, unless
    // the helper left because the server told it to.
    uint32_t short_run_ms = 1000;
    // Failed launches wait the launcher period doubled per failure, up to this.
    uint32_t backoff_limit_ms = 8000;
    int64_t mutex_wait_ms = shm__wait__fields;
    // How often a running bridge checks that its console session is still
    // the active one.
    uint32_t session_check_ms = 1000;

    // The console session to start the bridge in; 0 or ENOENT. Empty: logind.
    std::function<int(console_session&)> console_session;
    // Makes the watch listen to what announces that the console session
    // may have changed; 0 or an error. Empty: logind's announcements.
    std::function<int(console_session_watch&)> console_watch;
};

enum class helper_kind { compute = 0, bridge = 1 };

class helper_supervision
{
  public:
    // Creates both blocks and their mutexes, initialises them and starts the
    // watchdog, both launchers and the log relay.
    helper_supervision(process__log_accessor log, helper_supervision__config config = {});
    ~helper_supervision();
    helper_supervision(const helper_supervision&) = delete;
    helper_supervision& operator=(const helper_supervision&) = delete;

    void set_pacekeeper_requested(bool requested);
    bool pacekeeper_requested() const { return m_pacekeeper_requested.load(); }

    uint32_t stall_ms(helper_kind which) const { return m_stall[int(which)].load(); }
    // Launch attempts so far (started or not).
    uint32_t launch_count(helper_kind which) const { return m_launches[int(which)].load(); }
    CStdStr<wchar_t> last_launch_token() { return m_last_token.get(); }
    CStdStr<wchar_t> program_path(helper_kind which) const;

    // The session bridge's latest report; 0 and 0 while there is none. The
    // console user can write anything there: the process counts only while
    // it is a live process of that user, and a torn or never-finished
    // update reads as no report.
    void read_foreground(uint64_t& window, uint32_t& pid);
    // The session bridge this server started, while it runs; 0 otherwise.
    // What the bridge writes as its own pid is never taken for it.
    uint32_t bridge_pid() const { return m_bridge_pid.load(); }
    // The scope block's bytes as they stand; empty while there is none. The
    // block is replaced at every launch, so it is read only through this.
    std::vector<uint8_t> scope_block_copy();

    void module_watchdog__callback();
    void HelperModule_Launcher_thread__callback();
    void ScopeModule_Launcher_thread__callback();
    void IPC_Poller__callback();

  private:
    struct launch_result {
        bool started = false;
        uint32_t error = 0;
        uint64_t run_ms = 0;
        // It ended after the server asked it to leave: no failed launch.
        bool told_to_leave = false;
    };

    void log_line(logbuf line);
    void initialise_main_block();
    // A new scope block in place of the current one, initialised; the
    // caller holds m_scope_lock. log: the start-up lines.
    bool initialise_scope_block(bool log);
    int query_console(console_session& out) const;
    launch_result run_as_console_user(const CStdStr<wchar_t>& program, const CStdStr<wchar_t>& token,
                                      const console_session& session, int block_fd);
    // Counts and logs a failed launch; returns the back-off before the next.
    uint32_t on_launch_failed(helper_kind which, uint32_t& failures, const CStdStr<wchar_t>& failure_text,
                              const CStdStr<wchar_t>& header);
    void ask_bridge_to_leave();
    // Until the console session may have changed; false once the server stops.
    bool wait_for_console_change();

    process__log_accessor m_log;
    helper_supervision__config m_config;
    CWaitableObject m_stop;
    // Wakes the bridge launcher while nobody is at the console.
    console_session_watch m_console_watch;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_pacekeeper_requested{false};
    // Set while the compute module is requested: the launcher waits for it
    // rather than looking every period.
    CWaitableObject m_requested_event;
    // Launches of the compute module that still run (the only program
    // handed the block its log lines come through); the log relay looks at
    // the block every period only while one does, and is woken when one starts.
    std::atomic<int> m_modules_running{0};
    CWaitableObject m_module_started;
    struct running_module {
        explicit running_module(helper_supervision& s);
        ~running_module();
        helper_supervision& supervision;
    };
    std::atomic<uint32_t> m_stall[2] = {0, 0};
    std::atomic<uint32_t> m_launches[2] = {0, 0};
    CLockVar<CStdStr<wchar_t>> m_last_token;
    // Guards the scope block's mapping, which is replaced at every launch of
    // the bridge. Held only for copies in and out of the block: nothing the
    // bridge or the console user does can make a holder wait.
    std::mutex m_scope_lock;
    // The console user the bridge was last started as; -1 before that.
    std::atomic<int64_t> m_console_uid{-1};
    std::atomic<uint32_t> m_bridge_pid{0};
    std::thread m_watchdog;
    std::thread m_compute_launcher;
    std::thread m_bridge_launcher;
    std::thread m_log_poller;
};
