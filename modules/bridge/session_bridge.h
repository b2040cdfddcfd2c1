#pragma once
// The session bridge program: runs in the console user's X session and
// publishes its foreground window and the window's process in the scope
// block.
#include "protocol/helper_runtime.h"

#include <cstdint>
#include <functional>

// Fills the foreground window and its owner; 0 and 0 when there is none to
// report.
using foreground_source = std::function<void(uint64_t& window, uint32_t& pid)>;

// The X display of the session ($DISPLAY), reconnected while unreachable.
foreground_source foreground_source__x11();

// The third thread: one pass at once, then one per period until stop is set.
// On leaving it clears both fields, unless another instance has taken the
// block meanwhile.
void foreground_window__poller(CWaitableObject& stop, const foreground_source& source, uint32_t own_pid,
                               uint32_t period_ms = 250);

void ensure_normal_priority();
void session_bridge__run(helper_runtime__config config = {});
int session_bridge__entry(int argc, char** argv);
