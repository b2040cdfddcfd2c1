#include "foundation/console_trace.h"

#include "foundation/date_time.h"
#include "foundation/encoding.h"
#include "foundation/text.h"

#include <cstdarg>
#include <memory>
#include <mutex>

namespace
{
struct trace_state {
    std::mutex sink_lock;
    std::shared_ptr<const console_trace__sink_type> sink =
        std::make_shared<const console_trace__sink_type>(console_trace__default_sink);
    // keeps lines of different messages from interleaving
    std::mutex print_lock;
};

trace_state& state()
{
    // never destroyed: threads and static destructors may still trace at exit
    static trace_state* instance = new trace_state;
    return *instance;
}

[[maybe_unused]] const bool state_ready = (state(), true);

std::shared_ptr<const console_trace__sink_type> current_sink()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.sink_lock);
    return s.sink;
}

void deliver(const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& message)
{
    const auto sink = current_sink();
    if (!sink || !*sink)
        throw std::bad_function_call();
    const CStdStr<wchar_t> h(header), m(message);
    (*sink)(h, m);
}
} // namespace

void console_trace__write(const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& message)
{
    deliver(header, message);
}

void console_trace__format(const CStdStr<wchar_t>& header, const wchar_t* format, ...)
{
    CStdStr<wchar_t> message;
    va_list ap;
    va_start(ap, format);
    message.FormatV(format, ap);
    va_end(ap);
    deliver(header, message);
}

void console_trace__set_sink(console_trace__sink_type sink)
{
    auto replacement = std::make_shared<const console_trace__sink_type>(std::move(sink));
    auto& s = state();
    std::shared_ptr<const console_trace__sink_type> previous;
    {
        std::lock_guard<std::mutex> guard(s.sink_lock);
        previous = std::move(s.sink);
        s.sink = std::move(replacement);
    }
    // previous is destroyed here, outside the lock, once no writer still holds it
}

std::string console_trace__function_signature(const char* name, const char* signature)
{
    const std::string f = name ? name : "";
    const std::string p = signature ? signature : "";
    // Prefer the name where a parameter list follows it, so that a return
    // type containing the same letters is not taken for it.
    size_t pos = f.empty() ? std::string::npos : p.find(f + "(");
    if (pos == std::string::npos && !f.empty())
        pos = p.find(f);
    size_t paren;
    size_t start;
    if (pos == std::string::npos) {
        // a lambda ("operator()") names its enclosing function: the text up to
        // the first parameter list, so the spaces inside that list never count
        paren = p.find('(');
        const size_t space = paren == std::string::npos ? p.rfind(' ') : p.rfind(' ', paren);
        start = space == std::string::npos ? 0 : space + 1;
    } else {
        const size_t space = pos == 0 ? std::string::npos : p.rfind(' ', pos - 1);
        start = space == std::string::npos ? 0 : space + 1;
        paren = p.find('(', pos + f.size());
    }
    // degenerate texts never cut outside the signature and still read as a call
    if (paren == std::string::npos)
        return p.substr(start) + "()";
    std::string out = p.substr(start, paren - start);
    out += (paren + 1 < p.size() && p[paren + 1] == ')') ? "()" : "(...)";
    return out;
}

CStdStr<wchar_t> console_trace__function_header(const char* name, const char* signature)
{
    return CStdStr<wchar_t>(console_trace__function_signature(name, signature).c_str());
}

namespace
{
// Text of other users (command lines, process names) reaches a terminal or
// the journal here: a control character or a direction override in it must
// not move the cursor, retitle, recolour or reorder what the reader sees.
bool needs_escape(wchar_t c)
{
    const auto u = static_cast<uint32_t>(c);
    return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x061C || u == 0x200E || u == 0x200F ||
           (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

CStdStr<wchar_t> escape_controls(const CStdStr<wchar_t>& line)
{
    size_t i = 0;
    while (i < line.size() && !needs_escape(line[i]))
        ++i;
    if (i == line.size())
        return line;
    CStdStr<wchar_t> out(line.substr(0, i));
    for (; i < line.size(); ++i) {
        const auto u = static_cast<uint32_t>(line[i]);
        if (!needs_escape(line[i]))
            out += line[i];
        else if (u == L'\t')
            out += L"\\t";
        else if (u <= 0xFF)
            out += ssformat(L"\\x%02X", u);
        else
            out += ssformat(L"\\u%04X", u);
    }
    return out;
}
} // namespace

void console_trace__print(std::FILE* out, const CStdStr<wchar_t>& date_time, const CStdStr<wchar_t>& header,
                          const CStdStr<wchar_t>& message)
{
    if (!out || message.empty())
        return;
    const auto lines = ss_split(ss_normalize_newlines(message), L"\n", false, -1);
    const std::string prefix = ss_wide_to_utf8(date_time + L" >> " + escape_controls(header) + L" --> ");
    std::string block;
    for (const auto& line : lines) {
        block += prefix;
        block += ss_wide_to_utf8(escape_controls(ss_trim(line)));
        block += '\n';
    }
    std::lock_guard<std::mutex> guard(state().print_lock);
    std::fwrite(block.data(), 1, block.size(), out);
    std::fflush(out);
}

void console_trace__default_sink(const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& message)
{
    if (message.empty())
        return;
    CDateTime now;
    now.SetNowLocal();
    console_trace__print(stderr, now.ToText(true, true), header, message);
}
