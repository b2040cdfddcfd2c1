#pragma once
// Closing a process's windows on an X display: its client windows are asked to
// close the way a window manager's close button does.
#include <cstdint>
#include <string>
#include <vector>

struct x11_display_target {
    std::string display;    // e.g. ":0"
    std::string xauthority; // cookie file; empty to use the environment's
};

inline constexpr uint32_t x11_windows__default_timeout_ms = 2000;

// Asks every top-level client window whose owner is pid to close: the
// WM_DELETE_WINDOW message when the window takes it (WM_PROTOCOLS), else a
// _NET_CLOSE_WINDOW request to the window manager. Windows come from the root's
// _NET_CLIENT_LIST, else the root's children; the owner from the X-Resource
// extension, else _NET_WM_PID. posted gets the windows asked, in list order.
//
// The X work runs in a short-lived child process with the target's cookie in
// its own environment: the caller's environment is never touched, a lost
// connection (on which Xlib ends its process) ends only the child, and a
// display that does not answer is given up after timeout_ms.
// 0 (also with no window found); ENXIO when the display cannot be opened, EIO
// when the connection was lost, ETIMEDOUT when it did not answer in time, with
// reason telling why.
int x11_windows__close_for_pid(const x11_display_target& target, uint32_t pid, std::vector<uint64_t>& posted,
                               std::string& reason, uint32_t timeout_ms = x11_windows__default_timeout_ms);
