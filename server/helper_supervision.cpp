/*
 * Supervises two helper programs: a compute module, started while the Pacekeeper is requested, and
 * a session bridge, started as the console user. It talks to them through a main and a scope
 * shared-memory block. Four threads share the object: a watchdog that advances the server
 * heartbeat and measures helper stalls, a launcher for each helper, and a poller that relays the
 * module's log. m_scope_lock guards the scope block, which the bridge launcher recreates for each
 * launch. The destructor sets the stop flags and clears server_pid in both blocks before it stops
 * and joins the threads.
 */
#include "server/helper_supervision.h"

#include "foundation/encoding.h"
#include "foundation/folders.h"
#include "foundation/program_runner.h"
#include "foundation/text.h"
#include "platform/proc_table.h"
#include "platform/process_spawn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unistd.h>

namespace
{

using steady = std::chrono::steady_clock;

uint64_t elapsed_ms(steady::time_point since)
{
    // The steady clock is used, so changes to the wall clock do not alter measured run times.
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

// The bridge gets a clean environment: only what reaching the user's display
// and folders needs.
std::vector<std::string> bridge_environment(const console_session& s)
{
    // PATH is fixed. Each other variable is added only when the session has a value for it. The
    // last entry tells the bridge, under shm__scope__descriptor_variable, the descriptor number
    // process_spawn__passed_fd.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
    if (!s.home.empty())
        env.push_back("HOME=" + s.home);
    if (!s.user.empty()) {
        env.push_back("USER=" + s.user);
        env.push_back("LOGNAME=" + s.user);
    }
    if (!s.display.empty())
        env.push_back("DISPLAY=" + s.display);
    if (!s.xauthority.empty())
        env.push_back("XAUTHORITY=" + s.xauthority);
    if (!s.runtime_dir.empty())
        env.push_back("XDG_RUNTIME_DIR=" + s.runtime_dir);
    env.push_back(std::string(shm__scope__descriptor_variable) + "=" +
                  std::to_string(process_spawn__passed_fd));
    return env;
}

} // namespace

helper_supervision::helper_supervision(process__log_accessor log, helper_supervision__config config)
    : m_log(std::move(log)), m_config(std::move(config))
{
    // An empty program_folder in the configuration falls back to the folder of the running
    // program.
    if (m_config.program_folder.empty())
        m_config.program_folder = path__program_folder();

    // New objects for every server: helpers of an earlier one keep theirs,
    // see its server_pid go to 0 and leave.
    shm__server__create_objects();
    // Both blocks are initialised before any thread starts, so no thread sees an uninitialised
    // block. The scope block is set up under m_scope_lock, as at its other call.
    initialise_main_block();
    {
        std::lock_guard guard(m_scope_lock);
        initialise_scope_block(true);
    }

    // The three events are reset before the threads start, so no thread sees a stop, a request or
    // a start that never came.
    m_stop.Reset();
    m_requested_event.Reset();
    m_module_started.Reset();
    m_watchdog = std::thread([this] { module_watchdog__callback(); });
    m_compute_launcher = std::thread([this] { HelperModule_Launcher_thread__callback(); });
    m_bridge_launcher = std::thread([this] { ScopeModule_Launcher_thread__callback(); });
    m_log_poller = std::thread([this] { IPC_Poller__callback(); });
}

helper_supervision::~helper_supervision()
{
    // m_stopping goes first: run_program is handed this flag, and the launchers check it. Clearing
    // the request makes a module that ends now count as told to leave.
    m_stopping = true;
    m_pacekeeper_requested = false;

    // The main block is written only when it is mapped and not already stopped, and only if the
    // control mutex is taken within mutex_wait_ms. Otherwise it is left as it is.
    if (shm__main().is_mapped() && !shm__main().fields().stop_requested()) {
        named_mutex guard(shm__main__control_mutex_name);
        if (guard.Lock(m_config.mutex_wait_ms)) {
            shm__main_block fields = shm__main().fields();
            fields.set_module_enabled(0);
            fields.set_stop_flags(1);
            fields.set_server_pid(0);
        }
    }
    {
        std::lock_guard scope_guard(m_scope_lock);
        if (shm__scope().is_mapped() && !shm__scope().fields().stop_requested()) {
            shm__scope_block fields = shm__scope().fields();
            // Written inside a server sequence write, so a bridge reading consistently never sees
            // only half of these fields.
            shm__sequence_write update(fields.base(), shm__scope_block::offset__server_sequence);
            fields.set_stop_flags(1);
            fields.set_server_pid(0);
        }
    }

    // The console watch is stopped too, because the bridge launcher may be waiting on it without a
    // time limit.
    m_stop.Set();
    m_console_watch.stop();
    for (std::thread* t : {&m_watchdog, &m_compute_launcher, &m_bridge_launcher, &m_log_poller})
        if (t->joinable())
            t->join();
    // Running helpers keep their mappings; the descriptors kept for handing
    // them on go with the server.
    shm__server__remove_objects();
}

CStdStr<wchar_t> helper_supervision::program_path(helper_kind which) const
{
    return m_config.program_folder +
           (which == helper_kind::compute ? m_config.compute_program : m_config.bridge_program);
}

void helper_supervision::log_line(logbuf line)
{
    if (m_log)
        m_log(line, true);
}

int helper_supervision::query_console(console_session& out) const
{
    // A console_session function in the configuration replaces the system query. A non-zero result
    // means there is no session.
    return m_config.console_session ? m_config.console_session(out) : console_session__query(out);
}

void helper_supervision::read_foreground(uint64_t& window, uint32_t& pid)
{
    // Zeros mean no foreground is known. A window can be reported with pid left at 0 when the
    // process's owner is not confirmed.
    window = 0;
    pid = 0;
    uint64_t reported_window = 0;
    uint32_t reported_pid = 0;
    {
        std::lock_guard guard(m_scope_lock);
        if (!shm__scope().is_mapped())
            return;
        const shm__scope_block fields = shm__scope().fields();
        // If the bridge was writing during the read, the read is inconsistent, and both outputs
        // stay 0.
        if (!shm__read_consistent(fields.base(), shm__scope_block::offset__bridge_sequence, [&] {
                reported_window = fields.foreground_window();
                reported_pid = fields.foreground_pid();
            }))
            return;
    }
    if (reported_window == 0)
        return;
    window = reported_window;
    const int64_t console_uid = m_console_uid.load();
    uint32_t owner = 0;
    // The pid is kept only when its process belongs to the console user of the current bridge
    // launch. For example, a pid owned by another user leaves pid at 0 while window is kept. A
    // negative m_console_uid accepts no pid.
    if (console_uid >= 0 && proc__owner_uid(reported_pid, owner) && owner == uint64_t(console_uid))
        pid = reported_pid;
}

std::vector<uint8_t> helper_supervision::scope_block_copy()
{
    // The copy is made under the lock because the bridge launcher may replace the block at any
    // time.
    std::lock_guard guard(m_scope_lock);
    if (!shm__scope().is_mapped())
        return {};
    return std::vector<uint8_t>(shm__scope().view(), shm__scope().view() + shm__scope().size());
}

// ---- block initialisation ----

void helper_supervision::initialise_main_block()
{
    const CStdStr<wchar_t> header = LOGBUF__HEADER();
    if (!shm__main().is_mapped()) {
        log_line(logbuf__ERROR(header).append(logbuf::text(L"Failed to acquire main shared-mem instance")));
        return;
    }
    log_line(logbuf__NORMAL(header).append(logbuf::text(L"main shared-mem, acquiring locks...")));
    named_mutex log_mutex(shm__main__log_mutex_name);
    named_mutex token_mutex(shm__main__token_mutex_name);
    named_mutex control_mutex(shm__main__control_mutex_name);
    // The three mutexes are taken in the order log, token, control, and each may time out. If any
    // fails, nothing is written.
    const bool held = log_mutex.Lock(m_config.mutex_wait_ms) && token_mutex.Lock(m_config.mutex_wait_ms) &&
                      control_mutex.Lock(m_config.mutex_wait_ms);
    if (!held) {
        log_line(logbuf__ERROR(header).append(logbuf::text(L"Failed to acquire main shared-mem locks")));
        return;
    }
    log_line(logbuf__NORMAL(header).append(logbuf::text(L"success!")));
    shm__main_block fields = shm__main().fields();
    // The module stays disabled until a launch enables it. Both heartbeats start at 0, and the
    // block carries this server's pid.
    fields.set_module_enabled(0);
    fields.set_token_claimed(1);
    fields.set_stop_flags(0);
    fields.set_server_pid(static_cast<uint32_t>(getpid()));
    fields.set_server_heartbeat(0);
    fields.set_module_heartbeat(0);
    fields.set_header(shm__expected_header());
    fields.clear_log();
    // The mutexes are released in the reverse of the order they were taken.
    control_mutex.Unlock();
    token_mutex.Unlock();
    log_mutex.Unlock();
    log_line(logbuf__NORMAL(header).append(logbuf::text(L"main shared-mem segment initialized")));
}

bool helper_supervision::initialise_scope_block(bool log)
{
    const CStdStr<wchar_t> header = LOGBUF__HEADER();
    // A new scope block is made on each call. log is false for the per-launch calls, so only the
    // first creation is logged.
    if (!shm__server__create_scope_block()) {
        if (log)
            log_line(
                logbuf__ERROR(header).append(logbuf::text(L"Failed to acquire scope shared-mem instance")));
        return false;
    }
    if (log)
        log_line(logbuf__NORMAL(header).append(logbuf::text(L"scope shared-mem, acquiring locks...")));
    shm__scope_block fields = shm__scope().fields();
    {
        shm__sequence_write update(fields.base(), shm__scope_block::offset__server_sequence);
        fields.set_foreground_window(0);
        fields.set_foreground_pid(0);
        fields.set_stop_flags(0);
        fields.set_token_claimed(1);
        fields.set_server_pid(static_cast<uint32_t>(getpid()));
        fields.set_server_heartbeat(0);
        fields.set_module_heartbeat(0);
        fields.set_header(shm__expected_header());
    }
    if (log)
        log_line(logbuf__NORMAL(header).append(logbuf::text(L"scope shared-mem segment initialized")));
    return true;
}

// ---- heartbeat and stall watch ----

void helper_supervision::module_watchdog__callback()
{
    // For each helper, last holds the heartbeat seen on the previous tick, and m_stall holds how
    // long it has stayed unchanged. For example, with a period of 250 ms and a limit of 2000 ms,
    // eight unchanged ticks reach the limit, and the compute launcher stops treating module_pid as
    // running elsewhere.
    uint64_t last[2] = {0, 0};
    const auto watch = [&](shm__module_block fields, int index) {
        const uint64_t beat = fields.module_heartbeat();
        if (beat == last[index])
            m_stall[index] =
                std::min(m_stall[index].load() + m_config.watchdog_period_ms, m_config.stall_limit_ms);
        else {
            last[index] = beat;
            m_stall[index] = 0;
        }
        // The server heartbeat advances on every tick, whether or not the helper's heartbeat
        // moved.
        fields.advance_server_heartbeat();
    };
    // The main block is watched without m_scope_lock. The guard belongs to the loop body, so it is
    // released before each wait.
    do {
        if (shm__main().is_mapped())
            watch(shm__main().fields(), int(helper_kind::compute));
        std::lock_guard guard(m_scope_lock);
        if (shm__scope().is_mapped())
            watch(shm__scope().fields(), int(helper_kind::bridge));
    } while (m_stop.Wait(m_config.watchdog_period_ms) != 0);
}

// ---- launchers ----

uint32_t helper_supervision::on_launch_failed(helper_kind which, uint32_t& failures,
                                              const CStdStr<wchar_t>& failure_text,
                                              const CStdStr<wchar_t>& header)
{
    // Failures 0 to 3 are logged, with a warning added at the fourth. After that, launch failures
    // are silent.
    if (failures <= 3)
        log_line(logbuf__ERROR(header).append(logbuf::text(failure_text)));
    if (failures == 3)
        log_line(logbuf__WARNING(header).append(logbuf::text(
            L"Further calls to CreateProcess will be suppressed from the log to reduce clutter.")));
    // The count is capped at 1000, and the shift at 16. For example, with a period of 250 ms the
    // pauses are 250, 500, 1000 ms and so on, until backoff_limit_ms caps them.
    failures = std::min<uint32_t>(failures + 1, 1000);
    const uint32_t shift = std::min<uint32_t>(failures - 1, 16);
    return uint32_t(
        std::min<uint64_t>(uint64_t(m_config.launcher_period_ms) << shift, m_config.backoff_limit_ms));
}

void helper_supervision::set_pacekeeper_requested(bool requested)
{
    // The event mirrors the flag, so a launcher sleeping on it wakes when the module is requested.
    m_pacekeeper_requested = requested;
    if (requested)
        m_requested_event.Set();
    else
        m_requested_event.Reset();
}

void helper_supervision::HelperModule_Launcher_thread__callback()
{
    const CStdStr<wchar_t> header = LOGBUF__HEADER();
    const CStdStr<wchar_t> program = program_path(helper_kind::compute);
    uint32_t failures = 0;
    for (;;) {
        if (!m_pacekeeper_requested) {
            // Nothing to start until a rule asks for the module.
            CWaitableObject::WaitForMultiple({&m_stop, &m_requested_event}, 0xFFFFFFFF, false);
            // After a wake without a stop, the flag is read again below, so a request already
            // withdrawn only leads to a pause.
            if (m_stop.IsSet())
                return;
        }
        uint32_t pause = m_config.launcher_period_ms;
        if (m_pacekeeper_requested && shm__main().is_mapped()) {
            bool prepared = false;
            CStdStr<wchar_t> token;
            {
                named_mutex control(shm__main__control_mutex_name);
                // Checked again under the lock: a stop or the end of the request
                // that came in meanwhile has set the stop flags, which must not
                // be cleared again here.
                if (control.Lock(m_config.mutex_wait_ms) && !m_stopping && m_pacekeeper_requested) {
                    shm__main_block fields = shm__main().fields();
                    fields.set_module_enabled(1);
                    fields.set_stop_flags(0);
                    token = shm__main__issue_launch_token(2 * m_config.mutex_wait_ms);
                    // The token is recorded as the last issued one, whichever helper it was issued
                    // for.
                    m_last_token.exchange(token);
                    prepared = true;
                }
            }
            const shm__main_block fields = shm__main().fields();
            // A module counts as running elsewhere while module_pid is non-zero and its heartbeat
            // stall is under the limit. In that case no new one is spawned.
            const bool running_elsewhere =
                fields.module_pid() != 0 && m_stall[int(helper_kind::compute)] < m_config.stall_limit_ms;
            if (prepared && !running_elsewhere) {
                ++m_launches[int(helper_kind::compute)];
                if (failures < 3)
                    log_line(logbuf__NORMAL(header).append(
                        logbuf::text(ssformat(L"Spawning \"%ls\"", program.c_str()))));
                const auto start = steady::now();
                // The block and its mutexes have no names: the module gets
                // them as descriptors, nobody else can reach them.
                run_program__handover handover;
                std::string variable;
                // EBADF stays as the result when the handover descriptors cannot be prepared, and
                // it counts as a launch failure.
                uint32_t rc = EBADF;
                if (shm__main__handover(handover.descriptors, variable)) {
                    handover.environment.push_back(variable);
                    // running_module counts the module as running, for the log poller, for as long
                    // as run_program has not returned.
                    const running_module running(*this);
                    rc = run_program(path__to_backslashes(program), token, run_program__wait_forever,
                                     &m_stopping, nullptr, &handover);
                }
                const uint64_t ran = elapsed_ms(start);
                // Told to leave (the request ended, or the server stops): the
                // rule pass cleared module_enabled and set the stop flags.
                const shm__main_block after = shm__main().fields();
                const bool told_to_leave = m_stopping || !m_pacekeeper_requested ||
                                           after.module_enabled() != 1 || after.stop_requested();
                // A start failure, or an exit before short_run_ms that was not asked for, backs
                // off. For example, a module that leaves on its own after 300 ms with short_run_ms
                // at 5000 counts as a failure. A longer or requested run resets the count.
                if (rc != 0)
                    pause = on_launch_failed(helper_kind::compute, failures,
                                             ssformat(L"CreateProcess \"%ls\" => failed", program.c_str()),
                                             header);
                else if (ran < m_config.short_run_ms && !told_to_leave)
                    pause = on_launch_failed(
                        helper_kind::compute, failures,
                        ssformat(L"\"%ls\" ended %u ms after its start", program.c_str(), uint32_t(ran)),
                        header);
                else
                    failures = 0;
            }
        }
        // Wait returns 0 only when m_stop is set, and the thread then ends.
        if (m_stop.Wait(pause) == 0)
            return;
    }
}

void helper_supervision::ask_bridge_to_leave()
{
    std::lock_guard scope_guard(m_scope_lock);
    if (!shm__scope().is_mapped())
        return;
    // The stop flag is set inside a server sequence write, under m_scope_lock, like every other
    // write to the scope block.
    shm__sequence_write update(shm__scope().view(), shm__scope_block::offset__server_sequence);
    shm__scope().fields().set_stop_flags(1);
}

helper_supervision::launch_result helper_supervision::run_as_console_user(const CStdStr<wchar_t>& program,
                                                                          const CStdStr<wchar_t>& token,
                                                                          const console_session& session,
                                                                          int block_fd)
{
    launch_result result;
    const std::string path = ss_wide_to_utf8(program);
    // argv holds the program's file name followed by the launch token.
    const std::vector<std::string> argv = {ss_wide_to_utf8(path__file_name(program)), ss_wide_to_utf8(token)};
    int pid = 0;
    const int rc = process_spawn__start_as_user(path, argv, bridge_environment(session), session.uid,
                                                session.gid, session.user, session.home, pid, block_fd);
    if (rc != 0) {
        result.error = uint32_t(rc);
        return result;
    }
    result.started = true;
    m_bridge_pid = uint32_t(pid);
    const auto start = steady::now();
    auto last_check = start;
    bool asked_to_leave = false;
    for (;;) {
        int exit_code = 0;
        // The process is waited for in 250 ms slices, so a stop or a session change is noticed
        // between them. Any result but 258 ends the wait.
        const int w = process_spawn__wait(pid, 250, exit_code);
        if (w != 258)
            break; // ended and reaped, or no longer ours to wait for
        if (m_stopping) {
            // On a stop the bridge is handed to process_spawn__reap_later instead of being waited
            // for.
            process_spawn__reap_later(pid);
            break;
        }
        // A bridge left in a session that is no longer the console's reports
        // a foreground nobody sees: ask it to leave, so the next launch
        // follows the new session.
        if (!asked_to_leave && elapsed_ms(last_check) >= m_config.session_check_ms) {
            last_check = steady::now();
            console_session now;
            // A failed query counts as a changed session. The bridge is asked to leave once only,
            // and the loop then waits for it to end.
            if (query_console(now) != 0 || !now.same_as(session)) {
                ask_bridge_to_leave();
                asked_to_leave = true;
            }
        }
    }
    m_bridge_pid = 0;
    result.run_ms = elapsed_ms(start);
    // An exit during shutdown, or one that was asked for, does not count as a short run.
    result.told_to_leave = asked_to_leave || m_stopping;
    return result;
}

bool helper_supervision::wait_for_console_change()
{
    // A machine nobody sits at stays so for long. logind announces every
    // logon, so the bridge starts as soon as one comes, and the wait costs
    // no wake-ups meanwhile. What nothing announces (a machine without
    // logind; the X socket that DISPLAY names, which comes and goes
    // unannounced) is looked at once a second.
    const uint32_t look_ms = 4 * m_config.launcher_period_ms;
    // Without a listener the thread just sleeps for look_ms. For example, with a launcher period
    // of 250 ms it sleeps 1000 ms. The result is false once m_stop is set.
    if (!m_console_watch.listening())
        return m_stop.Wait(look_ms) != 0;
    // A listener that hears every change waits without a limit. Otherwise it waits for look_ms, so
    // unannounced changes are looked at as well.
    const auto result = m_console_watch.wait(m_console_watch.hears_every_change() ? 0xFFFFFFFFu : look_ms);
    return result != console_session_watch::wait_result::stopped && !m_stop.IsSet();
}

void helper_supervision::ScopeModule_Launcher_thread__callback()
{
    const CStdStr<wchar_t> header = LOGBUF__HEADER();
    const CStdStr<wchar_t> program = program_path(helper_kind::bridge);
    const CStdStr<wchar_t> failed_text = ssformat(L"CreateProcessAsUser \"%ls\" => failed", program.c_str());
    // Listening before the first look, so that no change after it goes unheard.
    if (m_config.console_watch)
        m_config.console_watch(m_console_watch);
    else
        m_console_watch.listen_to_logind();
    uint32_t failures = 0;
    bool told_no_session = false;
    for (;;) {
        uint32_t pause = m_config.launcher_period_ms;
        console_session session;
        // Without a session there is no launch and no backoff. The loop goes round again as soon
        // as the wait reports a change.
        if (query_console(session) != 0) {
            // Nobody to report for: said once, until someone logs on.
            if (!told_no_session)
                log_line(logbuf__WARNING(header).append(logbuf::text(
                    L"No console session: the session bridge starts once a user is active at the console")));
            told_no_session = true;
            if (!wait_for_console_change())
                return;
            continue;
        }
        told_no_session = false;
        CStdStr<wchar_t> token;
        int block_fd = -1;
        {
            std::lock_guard scope_guard(m_scope_lock);
            // Every launch gets a block of its own, so a descriptor kept from
            // an earlier one (by its bridge's user) reaches nothing of it.
            if (initialise_scope_block(false)) {
                token = shm__scope__issue_launch_token();
                m_last_token.exchange(token);
                block_fd = shm__scope().descriptor();
            }
        }
        // Only this thread replaces the block, so its descriptor stays valid
        // for the launch.
        if (block_fd >= 0) {
            // The uid is recorded before the launch, so read_foreground checks owners against this
            // session's user.
            m_console_uid = int64_t(session.uid);
            ++m_launches[int(helper_kind::bridge)];
            if (failures < 3)
                log_line(logbuf__NORMAL(header).append(
                    logbuf::text(ssformat(L"Spawning \"%ls\"", program.c_str()))));
            const launch_result r = run_as_console_user(program, token, session, block_fd);
            // The same classification as for the compute module: not started, or ended early
            // without being asked, means backing off.
            if (!r.started)
                pause = on_launch_failed(helper_kind::bridge, failures, failed_text, header);
            else if (r.run_ms < m_config.short_run_ms && !r.told_to_leave)
                pause = on_launch_failed(
                    helper_kind::bridge, failures,
                    ssformat(L"\"%ls\" ended %u ms after its start", program.c_str(), uint32_t(r.run_ms)),
                    header);
            else
                failures = 0;
        }
        if (m_stop.Wait(pause) == 0)
            return;
    }
}

// ---- log relay ----

helper_supervision::running_module::running_module(helper_supervision& s) : supervision(s)
{
    // m_module_started wakes the log poller from its long idle wait at once.
    ++supervision.m_modules_running;
    supervision.m_module_started.Set();
}

helper_supervision::running_module::~running_module()
{
    --supervision.m_modules_running;
}

void helper_supervision::IPC_Poller__callback()
{
    const CStdStr<wchar_t> header = LOGBUF__HEADER();
    log_line(logbuf__NORMAL(header).append(logbuf::text(L"Listening...")));
    for (;;) {
        if (shm__main().is_mapped() && shm__main().fields().log_fill() != 0) {
            // The whole log is taken under the module's log mutex, with its wait limit. Lines that
            // are blank after trimming are dropped.
            const CStdStr<wchar_t> text = shm__main__take_log_text(m_config.mutex_wait_ms);
            for (const auto& part : ss_split(ss_normalize_newlines(text), L"\n", false, -1))
                if (!ss_trim(part).empty())
                    log_line(logbuf__NORMAL(header).append(logbuf::text(part)));
        }
        // While the module does not run the block is written by nobody this
        // server started: it is looked at ten times less often, and at once
        // when the module starts. Reset before the count is read, so a start
        // after the read still wakes the wait.
        m_module_started.Reset();
        // While a module runs, the block is polled every log_poll_period_ms. While none runs, the
        // wait lasts ten periods, or until a module starts.
        const bool idle = m_modules_running.load() == 0;
        if (!idle) {
            if (m_stop.Wait(m_config.log_poll_period_ms) == 0)
                return;
            continue;
        }
        CWaitableObject::WaitForMultiple({&m_stop, &m_module_started}, 10 * m_config.log_poll_period_ms,
                                         false);
        if (m_stop.IsSet())
            return;
    }
}
