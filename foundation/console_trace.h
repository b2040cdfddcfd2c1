#pragma once
// The plain-text diagnostic channel of every program: (header, message) pairs
// to one process-wide replaceable sink. By default each message line goes to
// stderr as UTF-8 ("date-time >> header --> line"), which reaches the journal
// when the program runs under systemd.
#include "foundation/std_str.h"

#include <cstdio>
#include <functional>
#include <string>

using console_trace__sink_type =
    std::function<void(const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& message)>;

// Both throw std::bad_function_call while the sink holds no callable.
void console_trace__write(const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& message);
// The message is cut at the format's length plus 1022 characters.
void console_trace__format(const CStdStr<wchar_t>& header, const wchar_t* format, ...);

// Takes effect for the next message; the previous callable is destroyed.
void console_trace__set_sink(console_trace__sink_type sink);

// "Class::method()" or "Class::method(...)" from the compiler's function name
// and full signature (__FUNCTION__, __PRETTY_FUNCTION__); inside a lambda the
// enclosing function.
std::string console_trace__function_signature(const char* name, const char* signature);
CStdStr<wchar_t> console_trace__function_header(const char* name, const char* signature);

void console_trace__default_sink(const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& message);
// The default sink's printing, to any stream, with the date-time text given.
void console_trace__print(std::FILE* out, const CStdStr<wchar_t>& date_time, const CStdStr<wchar_t>& header,
                          const CStdStr<wchar_t>& message);
