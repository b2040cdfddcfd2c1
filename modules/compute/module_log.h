#pragma once
// The compute module's log: a front end every part of the module calls, and
// the relay behind it that buffers the lines and appends them to the main
// block's log area, from where the server moves them into its own log.
#include "foundation/std_str.h"
#include "foundation/sync.h"
#include "protocol/shared_blocks.h"

#include <functional>
#include <thread>

using module_log__sink_type = std::function<void(const CStdStr<wchar_t>&)>;

// The default sink: drops the line.
void module_log__discard(const CStdStr<wchar_t>& text);
// Swaps the program-wide sink; returns once no call into the previous sink
// is still running, so whatever the previous sink points at may go away then.
void module_log__set_sink(module_log__sink_type sink);

struct module_log_prefix {
    explicit module_log_prefix(const CStdStr<wchar_t>& text) : text(text) {}
    CStdStr<wchar_t> text;
};

// The prefix of every line of the compute module.
const module_log_prefix& module_log__compute_prefix();

// Each line of text trimmed and prefixed ("prefix => line"), joined by CR LF.
CStdStr<wchar_t> module_log__compose(const module_log_prefix& prefix, const CStdStr<wchar_t>& text);
void module_log__write(const module_log_prefix& prefix, const CStdStr<wchar_t>& text);
void module_log__write_format(const module_log_prefix& prefix, const wchar_t* format, ...);

struct IPC_log_backend__config {
    uint32_t flush_period_ms = 200;
    int64_t log_mutex_wait_ms = shm__wait__log;
    // Writes one chunk; the main block's log area when empty.
    std::function<bool(const CStdStr<wchar_t>& chunk)> write;
};

// Buffers lines in memory and flushes them as one chunk per period; the
// destructor makes a last flush.
class IPC_log_backend
{
  public:
    explicit IPC_log_backend(IPC_log_backend__config config = {});
    ~IPC_log_backend();
    IPC_log_backend(const IPC_log_backend&) = delete;
    IPC_log_backend& operator=(const IPC_log_backend&) = delete;

    // Adds a composed text to the pending lines.
    void add(const CStdStr<wchar_t>& text);
    void flush__callback();
    bool write_to_shared_log(const CStdStr<wchar_t>& text);

  private:
    void flush_pending();

    IPC_log_backend__config m_config;
    CriticalSection_Wrapper m_lock;
    CStdStr<wchar_t> m_pending;
    CWaitableObject m_stop;
    std::thread m_flush;
};

// Installs the relay into the module sink for its lifetime, and swaps the
// discarding sink back in before the backend can go away.
class module_log__relay_scope
{
  public:
    explicit module_log__relay_scope(IPC_log_backend& backend);
    ~module_log__relay_scope();
    module_log__relay_scope(const module_log__relay_scope&) = delete;
    module_log__relay_scope& operator=(const module_log__relay_scope&) = delete;
};
