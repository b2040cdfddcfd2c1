/*
 * Turns an argument text into an argument vector, starts the program through the process-spawn
 * layer, and then either leaves the child to process_spawn__reap_later or waits for it. The wait
 * calls process_spawn__wait in steps of at most wait_step_ms, so the abort flag and the deadline
 * are checked between steps. Whenever the wait stops without seeing the child end, the child is
 * passed to process_spawn__reap_later, and the call still returns 0 because the start itself
 * succeeded.
 */
#include "foundation/program_runner.h"

#include "foundation/encoding.h"
#include "platform/process_spawn.h"

#include <algorithm>
#include <chrono>

namespace
{

// Short enough that an abort is seen well inside a quarter of a second.
constexpr uint32_t wait_step_ms = 50;

} // namespace

// For example `a "b c" \"d` gives a, b c and "d. A pair of quotes with nothing between them still
// yields an empty argument, because a quote marks an argument as begun.
wstr_list run_program__split_arguments(const CStdStr<wchar_t>& arguments)
{
    wstr_list out;
    CStdStr<wchar_t> current;
    bool in_argument = false;
    bool quoted = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const wchar_t c = arguments[i];
        // Tested before the plain quote so that \" adds a literal quote without toggling quoting;
        // a backslash before any other character is kept as it is.
        if (c == L'\\' && i + 1 < arguments.size() && arguments[i + 1] == L'"') {
            current.push_back(L'"');
            in_argument = true;
            ++i;
        } else if (c == L'"') {
            quoted = !quoted;
            in_argument = true;
        } else if (!quoted && (c == L' ' || c == L'\t')) {
            if (in_argument)
                out.push_back(current);
            current.clear();
            in_argument = false;
        } else {
            current.push_back(c);
            in_argument = true;
        }
    }
    if (in_argument)
        out.push_back(current);
    return out;
}

CStdStr<wchar_t> run_program__file_name(const CStdStr<wchar_t>& program)
{
    const auto pos = program.find_last_of(L"/\\");
    return pos == std::wstring::npos ? program : CStdStr<wchar_t>(program.substr(pos + 1));
}

uint32_t run_program(const CStdStr<wchar_t>& program, const CStdStr<wchar_t>& arguments,
                     uint32_t wait_seconds, const std::atomic<bool>* abort_flag, int* exit_code,
                     const run_program__handover* handover)
{
    // Set first, so every return that does not see the child end leaves -1.
    if (exit_code)
        *exit_code = -1;
    std::vector<std::string> argv;
    argv.push_back(ss_wide_to_utf8(run_program__file_name(program)));
    for (const auto& a : run_program__split_arguments(arguments))
        argv.push_back(ss_wide_to_utf8(a));

    int pid = 0;
    static const run_program__handover nothing;
    // An empty static handover gives the spawn call empty descriptor and environment lists when
    // the caller passes none.
    const run_program__handover& h = handover ? *handover : nothing;
    if (int rc = process_spawn__start(ss_wide_to_utf8(program), argv, pid, h.descriptors, h.environment))
        return static_cast<uint32_t>(rc);
    if (wait_seconds == 0) {
        process_spawn__reap_later(pid);
        return 0;
    }

    using clock = std::chrono::steady_clock;
    const bool forever = wait_seconds == run_program__wait_forever;
    // With no limit the deadline is computed but never read.
    const auto deadline = clock::now() + std::chrono::seconds(forever ? 0 : wait_seconds);
    for (;;) {
        uint32_t step = wait_step_ms;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            // The step is the time left clamped to 0..50 ms, so the last step ends at the
            // deadline; with 120 ms left the steps run 50, 50, then 20.
            step = static_cast<uint32_t>(std::clamp<int64_t>(left, 0, wait_step_ms));
        }
        int code = -1;
        const int rc = process_spawn__wait(pid, step, code);
        if (rc == 0) {
            if (exit_code)
                *exit_code = code;
            return 0;
        }
        // The wait failed or ended early: the child is no longer ours to wait for here.
        if (rc != 258 || (abort_flag && abort_flag->load()) || (!forever && clock::now() >= deadline))
            break;
    }
    process_spawn__reap_later(pid);
    return 0;
}
