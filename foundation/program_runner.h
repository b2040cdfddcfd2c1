#pragma once
// Starting a helper program and optionally waiting for it. The program gets
// an argument vector (never a shell), only stdin, stdout and stderr of the
// caller's descriptors (and those handed over on purpose), and is always
// reaped, also when the caller stops waiting for it.
#include "foundation/std_str.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t run_program__wait_forever = 0xFFFFFFFFu;

// Starts `program` (an absolute path; no PATH search) with the argument text
// split by run_program__split_arguments; argv[0] is the program's file name.
// wait_seconds: 0 returns after the start, run_program__wait_forever waits
// until the program ends, any other value at most that many seconds. While
// waiting, a set abort flag ends the wait within 50 ms; the program keeps
// running. Returns 0 when the program was started, else the errno value of
// the failed start (2 for a missing program). exit_code, when given, gets the
// program's exit status if it ended during the wait (128 + signal when a
// signal ended it), else -1.
// handover, when given, lists descriptors the program gets from descriptor 3
// on and variables added to its environment.
struct run_program__handover {
    std::vector<int> descriptors;
    std::vector<std::string> environment; // "NAME=value"
};
uint32_t run_program(const CStdStr<wchar_t>& program, const CStdStr<wchar_t>& arguments,
                     uint32_t wait_seconds, const std::atomic<bool>* abort_flag, int* exit_code = nullptr,
                     const run_program__handover* handover = nullptr);

// The argument text as separate arguments: spaces and tabs separate, double
// quotes group (and are dropped), \" stands for a double quote.
wstr_list run_program__split_arguments(const CStdStr<wchar_t>& arguments);

// The text after the last "/" or "\"; the whole path when it has none.
CStdStr<wchar_t> run_program__file_name(const CStdStr<wchar_t>& program);
