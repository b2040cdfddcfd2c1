#pragma once
// Acting on live processes: the commands clients send (close windows,
// terminate, priority class, affinity) and the two setters through which the
// rule engine applies a rule. Every outcome becomes a server log line. Runs on
// the process poller's thread, between its per-process updates.
#include "foundation/encoding.h"
#include "foundation/logbuf.h"
#include "foundation/std_str.h"
#include "platform/x11_windows.h"
#include "protocol/process_command.h"
#include "server/process_info.h"

#include <cstdint>
#include <functional>
#include <map>

// One poller pass's live processes by id (ascending); null entries have no
// information and are skipped.
using process_info__by_pid = std::map<uint32_t, process_info*>;

// The helper programs' process ids as far as they are known (0: none).
struct helper_program_pids {
    uint32_t module_pid = 0;
    uint32_t bridge_pid = 0;
};

// Bit i set for every i below min(cpu_count, 64) whose flag is non-zero.
uint64_t affinity_mask(const byte_vector& flags, int cpu_count);
// The first n flags as decimal digits, CPU 0 first.
CStdStr<wchar_t> affinity_text(uint32_t n, const byte_vector& flags);

// How the rule engine applies a rule's affinity and priority class. A setter
// returns false when the change failed; log_failure false keeps a failure that
// was already reported quiet.
class process_rule__setters
{
  public:
    virtual ~process_rule__setters() = default;
    virtual bool set_affinity__use_cache(process_info& process, const CStdStr<wchar_t>& rule_name,
                                         const byte_vector& flags, int cpu_count, bool log_failure) = 0;
    virtual bool set_priority__use_cache(process_info& process, const CStdStr<wchar_t>& rule_name,
                                         uint64_t priority_class, bool log_failure) = 0;
};

class process_actions : public process_rule__setters
{
  public:
    explicit process_actions(process__log_accessor log);

    // Where the helper programs' pids come from. By default the module_pid of
    // the main block when it is mapped, and no bridge.
    std::function<helper_program_pids()> helper_pids;
    // The console session's X display: by default the active console
    // session's, else DISPLAY and XAUTHORITY of the server's environment.
    std::function<x11_display_target()> console_display;
    // The server's own process id (the caller's by default).
    uint32_t server_pid;
    // The longest a close-windows command may hold the poller: a display
    // that has not answered by then fails the command.
    uint32_t close_windows_timeout_ms = x11_windows__default_timeout_ms;

    void network_command(const process_info__by_pid& processes, const process__network_command& command,
                         int cpu_count);

    bool is_helper_program(const process_info& process) const;
    // error, when given, gets 0 or the reason: EPERM for a process that is
    // never acted on (no system call made), else the system's errno.
    bool set_priority_class(process_info& process, uint64_t priority_class, int* error = nullptr);
    // True without a system call when the mask is already in force.
    bool set_affinity(process_info& process, const byte_vector& flags, int cpu_count, int* error = nullptr);

    bool set_affinity__use_cache(process_info& process, const CStdStr<wchar_t>& rule_name,
                                 const byte_vector& flags, int cpu_count, bool log_failure = true) override;
    bool set_priority__use_cache(process_info& process, const CStdStr<wchar_t>& rule_name,
                                 uint64_t priority_class, bool log_failure = true) override;

  private:
    // EPERM for the system's own processes (ids 0 and 4, init, kernel
    // threads); ESRCH when the process is not open; else 0.
    static int refusal(const process_info& process);
    void write(const logbuf& line) const;
    static const wchar_t* command_name(uint8_t opcode);
    // True, with the error line written, for the server itself or one of its
    // helper programs: closing or ending those would end the service.
    bool skip_own_program(const process_info& process, const CStdStr<wchar_t>& name) const;
    void close_windows(process_info& process, const CStdStr<wchar_t>& name);
    void terminate(process_info& process, const CStdStr<wchar_t>& name);
    void command_priority(process_info& process, const CStdStr<wchar_t>& name, uint64_t priority_class);
    void command_affinity(process_info& process, const CStdStr<wchar_t>& name, const byte_vector& flags,
                          int cpu_count);

    process__log_accessor m_log;
};
