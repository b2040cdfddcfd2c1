/*
 * Carries out what clients and rules ask of processes (closing windows, terminating, setting
 * priority class and affinity) and writes each outcome as a log line. A network command is first
 * matched to the live process it names, still running with the same start time and program, and is
 * refused with a line otherwise; only then does it reach its handler. The rule paths, the
 * use_cache methods, compare with the values the process caches and call the system only on a
 * difference. refusal and is_helper_program are the shared gates: pids 0 and 4 and protected
 * processes are never acted on, and helper programs are spared priority changes, terminating and
 * window closing.
 */
#include "server/process_actions.h"

#include "foundation/folders.h"
#include "foundation/os_helpers.h"
#include "platform/console_session.h"
#include "platform/process_control.h"
#include "protocol/path_cut.h"
#include "protocol/shared_blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace
{

// The headers name the operations as the rest of the system knows them.
const CStdStr<wchar_t> header__network_command = L"system_info::network_command(...)";
const CStdStr<wchar_t> header__affinity_rule = L"process_info::set_affinity__use_cache(...)";
const CStdStr<wchar_t> header__priority_rule = L"process_info::set_priority__use_cache(...)";

// A killed process has no exit code of its own; this is what a waiting parent
// sees for SIGKILL.
constexpr uint32_t exit_code__killed = 128 + 9;
// Passed with the terminate call; the ended flag that the call returns decides which exit code the
// success line shows.
constexpr int terminate_wait_ms = 100;

// Classes above 32 bits are named as class 0, never truncated, so 0x100000020 is not read as 0x20.
CStdStr<wchar_t> priority_name(uint64_t priority_class)
{
    return priority_class > 0xFFFFFFFFu ? priority_class__to_name(0)
                                        : priority_class__to_name(uint32_t(priority_class));
}

// Negative counts give 0 and counts above 64 give 64, the most bits a 64-bit mask holds.
uint32_t clamp_cpus(int cpu_count)
{
    return uint32_t(std::clamp(cpu_count, 0, 64));
}

// The main block belongs to the server's own user. The scope block's
// module_pid is the console user's to write: the bridge's pid comes from
// whoever started it (system_info sets that up).
helper_program_pids helper_pids__from_blocks()
{
    // When the block is not mapped, the pids stay as constructed. Only module_pid is filled here.
    helper_program_pids pids;
    if (shm__main().is_mapped())
        pids.module_pid = shm__main().fields().module_pid();
    return pids;
}

// The active console session's display; the server's own environment only
// when logind knows no session with one.
x11_display_target display__of_console()
{
    x11_display_target t;
    console_session session;
    // A failed query, or a session with no display, falls back to DISPLAY and XAUTHORITY; an unset
    // variable leaves its field empty.
    if (console_session__query(session) == 0 && !session.display.empty()) {
        t.display = session.display;
        t.xauthority = session.xauthority;
        return t;
    }
    if (const char* d = std::getenv("DISPLAY"))
        t.display = d;
    if (const char* a = std::getenv("XAUTHORITY"))
        t.xauthority = a;
    return t;
}

} // namespace

// Bit i is set for each nonzero flag among the first min(CPU count, flag count) entries: flags
// {1,0,1} with 8 CPUs give 0b101 = 5, and with 2 CPUs only 0b01 = 1.
uint64_t affinity_mask(const byte_vector& flags, int cpu_count)
{
    const size_t n = std::min<size_t>(clamp_cpus(cpu_count), flags.size());
    uint64_t mask = 0;
    for (size_t i = 0; i < n; ++i)
        if (flags[i])
            mask |= uint64_t(1) << i;
    return mask;
}

// One unsigned number per flag, with no separator; the shorter of n and the flags bounds it, so n
// 4 with flags {1,0,1} gives "101".
CStdStr<wchar_t> affinity_text(uint32_t n, const byte_vector& flags)
{
    CStdStr<wchar_t> text;
    const size_t count = std::min<size_t>(n, flags.size());
    for (size_t i = 0; i < count; ++i)
        text += ssformat(L"%u", unsigned(flags[i]));
    return text;
}

// helper_pids and console_display are called at each use, so the shared block and the console
// session are read as they stand at that moment.
process_actions::process_actions(process__log_accessor log)
    : helper_pids(helper_pids__from_blocks), console_display(display__of_console),
      server_pid(process_control__own_pid()), m_log(std::move(log))
{
}

void process_actions::write(const logbuf& line) const
{
    if (m_log)
        m_log(line, true);
}

// Returns 0 when the process may be acted on. EPERM is checked before openness, so a protected
// process that is no longer open still gives EPERM.
int process_actions::refusal(const process_info& process)
{
    if (process.pid == 0 || process.pid == 4 || process.is_protected())
        return EPERM;
    if (!process.is_open())
        return ESRCH;
    return 0;
}

// A pid of 0 read from the blocks matches nothing, and pids 0 and 4 are never helpers.
bool process_actions::is_helper_program(const process_info& process) const
{
    if (process.pid == 0 || process.pid == 4 || !helper_pids)
        return false;
    const helper_program_pids pids = helper_pids();
    return (pids.module_pid != 0 && pids.module_pid == process.pid) ||
           (pids.bridge_pid != 0 && pids.bridge_pid == process.pid);
}

// The gates run in order: refusal, helper programs (EPERM), a class past 32 bits (EINVAL), then
// the system call, whose code is the result. Only success marks the process as changed by the
// server; error, when given, gets the code either way.
bool process_actions::set_priority_class(process_info& process, uint64_t priority_class, int* error)
{
    int rc = refusal(process);
    if (rc == 0 && is_helper_program(process))
        rc = EPERM;
    if (rc == 0)
        rc = priority_class > 0xFFFFFFFFu
                 ? EINVAL
                 : process_control__set_priority_class(process.pid, uint32_t(priority_class));
    if (rc == 0)
        process.changed_by_server();
    if (error)
        *error = rc;
    return rc == 0;
}

// A mask already in force counts as success without a write and still marks the process changed.
// An all-zero wanted mask always goes to the set call, whose result decides.
bool process_actions::set_affinity(process_info& process, const byte_vector& flags, int cpu_count, int* error)
{
    int rc = refusal(process);
    if (rc == 0) {
        const uint64_t wanted = affinity_mask(flags, cpu_count);
        uint64_t current = 0;
        // A mask that could not be read is unknown, never "already in force".
        if (process_control__get_affinity(process.pid, current) == 0 && current == wanted && wanted != 0)
            rc = 0;
        else
            rc = process_control__set_affinity(process.pid, wanted);
    }
    if (rc == 0)
        process.changed_by_server();
    if (error)
        *error = rc;
    return rc == 0;
}

// Each refusal is logged with the file name and pid taken from the command, not from the live
// process, and nothing is done.
void process_actions::network_command(const process_info__by_pid& processes,
                                      const process__network_command& command, int cpu_count)
{
    const process_identifier target = command.target();
    const CStdStr<wchar_t> name = target.file_name();
    // The user who sent it sees why nothing happened.
    auto refused = [&](const wchar_t* why) {
        write(logbuf__ERROR(header__network_command)
                  .append(logbuf::text(ssformat(L"Process \"%ls:%u\" -- %ls refused: %ls", name.c_str(),
                                                unsigned(target.pid), command_name(command.opcode()), why))));
    };
    auto it = processes.find(target.pid);
    // A missing entry, a null one, a closed process or one no longer running all read as ended.
    if (it == processes.end() || !it->second || !it->second->is_open() || !it->second->is_running()) {
        refused(L"the process has ended");
        return;
    }
    process_info& process = *it->second;
    // Before the identity: a kernel worker's name follows its work item, so
    // one listed a moment ago rarely matches, and the user is better told it
    // is never acted on than that it changed.
    if (refusal(process) == EPERM) {
        refused(L"the process is one of the system's own, which are never acted on");
        return;
    }
    // The exact process the client saw, running the program it showed: the
    // path compared code unit by code unit, or, as the list carried it cut,
    // the very cut the list makes of the path the process runs now.
    if (process.creation_time() != target.start_time || !path_cut__names(target.path, process.path) ||
        !process.runs_image_read()) {
        refused(L"the process has changed since it was listed (it runs another program, or its id "
                L"names another process now)");
        return;
    }

    // An unknown opcode does nothing and logs nothing.
    switch (command.opcode()) {
    case process_command__close_windows:
        close_windows(process, name);
        break;
    case process_command__terminate:
        terminate(process, name);
        break;
    case process_command__set_priority:
        command_priority(process, name, command.value());
        break;
    case process_command__set_affinity:
        command_affinity(process, name, command.bytes(), cpu_count);
        break;
    default:
        break;
    }
}

// Used only to name the command in refusal lines; any unknown opcode is "command".
const wchar_t* process_actions::command_name(uint8_t opcode)
{
    switch (opcode) {
    case process_command__close_windows:
        return L"close windows";
    case process_command__terminate:
        return L"terminate";
    case process_command__set_priority:
        return L"priority change";
    case process_command__set_affinity:
        return L"affinity change";
    default:
        return L"command";
    }
}

// Returns true, with an error line, when the process is the server itself or a helper program; the
// caller then does nothing.
bool process_actions::skip_own_program(const process_info& process, const CStdStr<wchar_t>& name) const
{
    if (process.pid != server_pid && !is_helper_program(process))
        return false;
    write(logbuf__ERROR(header__network_command)
              .append(logbuf::text(ssformat(L"Process \"%ls:%u\" -- skipping, because that would be killing ourself",
                                            name.c_str(), process.pid))));
    return true;
}

void process_actions::close_windows(process_info& process, const CStdStr<wchar_t>& name)
{
    if (skip_own_program(process, name))
        return;
    std::vector<uint64_t> posted;
    std::string reason;
    int rc = 0;
    // When refusal fails, no windows are posted to and rc stays 0, so the line that follows
    // reports no candidate windows.
    if (refusal(process) == 0) {
        // Without a display source the default target is used.
        const x11_display_target display = console_display ? console_display() : x11_display_target{};
        rc = x11_windows__close_for_pid(display, process.pid, posted, reason, close_windows_timeout_ms);
    }
    if (rc != 0) {
        write(logbuf__ERROR(header__network_command)
                  .append(logbuf::text(ssformat(L"Process \"%ls:%u\" -- cannot post WM_CLOSE, %s",
                                                name.c_str(), process.pid, reason.c_str()))));
        return;
    }
    if (posted.empty()) {
        write(logbuf__ERROR(header__network_command)
                  .append(logbuf::text(
                      ssformat(L"Process \"%ls:%u\" -- no found candidate windows to post WM_CLOSE to",
                               name.c_str(), process.pid))));
        return;
    }
    // The window ids are written in decimal, joined by ", " in the order the call returned them.
    CStdStr<wchar_t> list;
    for (uint64_t w : posted) {
        if (!list.empty())
            list += L", ";
        list += ssformat(L"%llu", static_cast<unsigned long long>(w));
    }
    write(logbuf__NORMAL(header__network_command)
              .append(logbuf::text(ssformat(L"Process \"%ls:%u\", posted WM_CLOSE to windows: %ls",
                                            name.c_str(), process.pid, list.c_str()))));
}

void process_actions::terminate(process_info& process, const CStdStr<wchar_t>& name)
{
    if (skip_own_program(process, name))
        return;
    // The pid is passed with its creation time and executable link, and any nonzero code is logged
    // as the error.
    int rc = refusal(process);
    bool ended = false;
    if (rc == 0)
        rc = process_control__terminate(process.pid, process.creation_time(), process.executable_link(),
                                        terminate_wait_ms, &ended);
    if (rc != 0) {
        write(logbuf__ERROR(header__network_command)
                  .append(logbuf::text(ssformat(L"Process \"%ls:%u\" failed to be terminated, ERROR: \"%u\"",
                                                name.c_str(), process.pid, unsigned(rc)))));
        return;
    }
    // When ended is set the line shows 137 (128 + SIGKILL's 9); otherwise the process was not seen
    // to end within terminate_wait_ms and still_active is logged.
    const uint32_t code = ended ? exit_code__killed : process_info::still_active;
    write(logbuf__NORMAL(header__network_command)
              .append(logbuf::text(ssformat(L"Process \"%ls:%u\" forcedly terminated with exit code \"%u\"",
                                            name.c_str(), process.pid, unsigned(code)))));
}

void process_actions::command_priority(process_info& process, const CStdStr<wchar_t>& name,
                                       uint64_t priority_class)
{
    // Helper programs get their own line before the current class is read.
    if (is_helper_program(process)) {
        write(logbuf__ERROR(header__network_command)
                  .append(logbuf::text(
                      ssformat(L"Process \"%ls:%u\" -- skipping, as child processes are not intended "
                               L"to have their priority adjusted",
                               name.c_str(), process.pid))));
        return;
    }
    const uint32_t current = process.priority_class(); // also refreshes the cache
    // A current class of 0 never counts as already in force, so the set is tried.
    if (current != 0 && current == priority_class) {
        write(logbuf__WARNING(header__network_command)
                  .append(logbuf::text(
                      ssformat(L"Process \"%ls:%u\" priority is already \"%ls\", no change has been made",
                               name.c_str(), process.pid, priority_name(priority_class).c_str()))));
        return;
    }
    int error = 0;
    // set_priority_class applies refusal and the 32-bit limit, and its code is what the error line
    // shows.
    if (set_priority_class(process, priority_class, &error)) {
        write(
            logbuf__NORMAL(header__network_command)
                .append(logbuf::text(ssformat(L"Process \"%ls:%u\" priority changed to \"%ls\"", name.c_str(),
                                              process.pid, priority_name(priority_class).c_str()))));
        return;
    }
    write(logbuf__ERROR(header__network_command)
              .append(logbuf::text(ssformat(
                  L"Process \"%ls:%u\" priority could not be set to \"%ls\", ERROR: \"%u\"", name.c_str(),
                  process.pid, priority_name(priority_class).c_str(), unsigned(error)))));
}

// n bounds the logged text and the mask alike, so the line shows exactly the CPUs the mask covers.
void process_actions::command_affinity(process_info& process, const CStdStr<wchar_t>& name,
                                       const byte_vector& flags, int cpu_count)
{
    const uint32_t n = clamp_cpus(cpu_count);
    const CStdStr<wchar_t> text = affinity_text(n, flags);
    const uint64_t wanted = affinity_mask(flags, cpu_count);
    uint64_t current = 0;
    // The masks are compared only when the process passes refusal and its mask can be read;
    // otherwise set_affinity runs and its code reports why. Here an all-zero wanted mask that
    // matches a read zero mask is reported as already in force.
    const bool read = refusal(process) == 0 && process_control__get_affinity(process.pid, current) == 0;
    if (read && wanted == current) {
        write(logbuf__WARNING(header__network_command)
                  .append(logbuf::text(
                      ssformat(L"Process \"%ls:%u\" affinity is already \"%ls\", no change has been made",
                               name.c_str(), process.pid, text.c_str()))));
        return;
    }
    int error = 0;
    if (set_affinity(process, flags, cpu_count, &error)) {
        write(logbuf__NORMAL(header__network_command)
                  .append(logbuf::text(ssformat(L"Process \"%ls:%u\" affinity changed to \"%ls\"",
                                                name.c_str(), process.pid, text.c_str()))));
        return;
    }
    write(logbuf__ERROR(header__network_command)
              .append(logbuf::text(
                  ssformat(L"Process \"%ls:%u\" affinity could not be set to \"%ls\", ERROR: \"%u\"",
                           name.c_str(), process.pid, text.c_str(), unsigned(error)))));
}

// Pids 0 and 4 report success untouched, so a rule passes over them. Failure is silent when
// log_failure is false; a success is logged as a warning, and afterwards the affinity is read back
// into a scratch vector that is then discarded.
bool process_actions::set_affinity__use_cache(process_info& process, const CStdStr<wchar_t>& rule_name,
                                              const byte_vector& flags, int cpu_count, bool log_failure)
{
    if (process.pid == 0 || process.pid == 4)
        return true;
    const uint32_t n = clamp_cpus(cpu_count);
    // Compares the flags with cached_affinity over the first n CPUs only: flags {1} with 4 CPUs
    // against a cache of {1,1,0,0} differ at CPU 1, so a write follows.
    bool same = true;
    // Missing entries of a short list mean "not allowed", as the mask reads them.
    for (uint32_t i = 0; i < n && same; ++i)
        same = (i < flags.size() && flags[i] != 0) == (process.cached_affinity[i] != 0);
    if (same)
        return true;

    // set_affinity repeats the refusal gate and, when the system mask already matches, succeeds
    // without writing.
    const bool ok = set_affinity(process, flags, cpu_count);
    if (!ok && !log_failure)
        return false;
    logbuf line = ok ? logbuf__WARNING(header__affinity_rule) : logbuf__ERROR(header__affinity_rule);
    CStdStr<wchar_t> text = L"Rule \"";
    text += rule_name;
    text += ok ? L"\" >> Successfully set process \"" : L"\" >> Failed to set process \"";
    text += process.path;
    text += L"\" affinity to \"";
    text += affinity_text(n, flags);
    text += L"\"";
    write(line.append(logbuf::text(text)));
    if (ok) {
        byte_vector scratch;
        process.read_affinity(scratch);
    }
    return ok;
}

// Works like the affinity rule: pids 0 and 4 pass untouched, and an equal cached class, compared
// as signed 64-bit values, returns true without a system call. No read-back follows a success
// here.
bool process_actions::set_priority__use_cache(process_info& process, const CStdStr<wchar_t>& rule_name,
                                              uint64_t priority_class, bool log_failure)
{
    if (process.pid == 0 || process.pid == 4)
        return true;
    if (int64_t(process.cached_priority_class) == int64_t(priority_class))
        return true;
    const bool ok = set_priority_class(process, priority_class);
    if (!ok && !log_failure)
        return false;
    logbuf line = ok ? logbuf__WARNING(header__priority_rule) : logbuf__ERROR(header__priority_rule);
    CStdStr<wchar_t> text = L"Rule \"";
    text += rule_name;
    text += ok ? L"\" >> Successfully set process \"" : L"\" Failed to set process \"";
    text += process.path;
    text += L"\" priority-class to \"";
    text += priority_name(priority_class);
    text += L"\"";
    write(line.append(logbuf::text(text)));
    return ok;
}
