#include "modules/compute/module_log.h"

#include "foundation/text.h"

#include <cstdarg>
#include <shared_mutex>

namespace
{

// Callers share the lock while they call the sink; a swap takes it alone, so
// it waits out every call still inside the previous sink.
std::shared_mutex& sink_lock()
{
    static std::shared_mutex lock;
    return lock;
}

module_log__sink_type& module_log_sink()
{
    static module_log__sink_type sink = module_log__discard;
    return sink;
}

} // namespace

void module_log__discard(const CStdStr<wchar_t>&) {}

void module_log__set_sink(module_log__sink_type sink)
{
    if (!sink)
        sink = module_log__discard;
    module_log__sink_type previous;
    {
        std::unique_lock guard(sink_lock());
        previous.swap(module_log_sink());
        module_log_sink().swap(sink);
    }
}

const module_log_prefix& module_log__compute_prefix()
{
    static const module_log_prefix prefix(L"Helper-Module [*COMPUTE*]");
    return prefix;
}

CStdStr<wchar_t> module_log__compose(const module_log_prefix& prefix, const CStdStr<wchar_t>& text)
{
    CStdStr<wchar_t> result;
    bool first = true;
    for (const auto& part : ss_split(ss_normalize_newlines(text), L"\n", false, -1)) {
        if (!first)
            result += L"\r\n";
        first = false;
        if (!prefix.text.empty()) {
            result += prefix.text;
            result += L" => ";
        }
        result += ss_trim(part);
    }
    return result;
}

void module_log__write(const module_log_prefix& prefix, const CStdStr<wchar_t>& text)
{
    const CStdStr<wchar_t> line = module_log__compose(prefix, text);
    std::shared_lock guard(sink_lock());
    module_log_sink()(line);
}

void module_log__write_format(const module_log_prefix& prefix, const wchar_t* format, ...)
{
    CStdStr<wchar_t> text;
    va_list ap;
    va_start(ap, format);
    text.FormatV(format, ap);
    va_end(ap);
    module_log__write(prefix, text);
}

// ---- relay ----

IPC_log_backend::IPC_log_backend(IPC_log_backend__config config) : m_config(std::move(config))
{
    m_stop.Reset();
    m_flush = std::thread([this] { flush__callback(); });
}

IPC_log_backend::~IPC_log_backend()
{
    m_stop.Set();
    if (m_flush.joinable())
        m_flush.join();
}

void IPC_log_backend::add(const CStdStr<wchar_t>& text)
{
    CStdStr<wchar_t> lines = ss_strip_trailing_newlines(text);
    lines = ss_normalize_newlines(lines);
    CStdStr<wchar_t> crlf;
    for (wchar_t c : lines) {
        if (c == L'\n')
            crlf += L"\r\n";
        else
            crlf += c;
    }
    if (crlf.empty())
        return;
    CriticalSection_EntryWrapper guard(m_lock);
    if (!m_pending.empty())
        m_pending += L"\r\n";
    m_pending += crlf;
}

void IPC_log_backend::flush_pending()
{
    CStdStr<wchar_t> chunk;
    {
        CriticalSection_EntryWrapper guard(m_lock);
        chunk.swap(m_pending);
    }
    if (!chunk.empty())
        write_to_shared_log(chunk);
}

void IPC_log_backend::flush__callback()
{
    do
        flush_pending();
    while (m_stop.Wait(m_config.flush_period_ms) != 0);
    flush_pending();
}

bool IPC_log_backend::write_to_shared_log(const CStdStr<wchar_t>& text)
{
    // A chunk that does not fit, or whose mutex wait ran out, is dropped:
    // holding it back would only grow it while the server is not taking.
    if (m_config.write)
        return m_config.write(text);
    return shm__main__append_log_text(text, m_config.log_mutex_wait_ms);
}

module_log__relay_scope::module_log__relay_scope(IPC_log_backend& backend)
{
    IPC_log_backend* target = &backend;
    module_log__set_sink([target](const CStdStr<wchar_t>& text) { target->add(text); });
}

module_log__relay_scope::~module_log__relay_scope() { module_log__set_sink(module_log__discard); }
