#pragma once
// The foreground window of an X session, as the session bridge reports it:
// the window named by the root's _NET_ACTIVE_WINDOW, when it is mapped and
// viewable and neither hidden (_NET_WM_STATE_HIDDEN) nor iconic (WM_STATE),
// and the process that owns it. The owner comes from the X server itself
// (XRes client ids), which a client cannot forge; only a server without that
// extension falls back to the window's own _NET_WM_PID.
#include <atomic>
#include <cstdint>
#include <string>

class CX11Foreground
{
  public:
    CX11Foreground() = default;
    ~CX11Foreground();
    CX11Foreground(const CX11Foreground&) = delete;
    CX11Foreground& operator=(const CX11Foreground&) = delete;

    // Connects to the display (empty: $DISPLAY). 0, or ENOENT when it cannot
    // be reached. A connection lost later closes at the next query, which
    // then reports nothing; open again to reconnect.
    int open(const std::string& display_name);
    void close();
    bool is_open() const { return m_display != nullptr; }
    bool has_xres() const { return m_xres; }

    // 0 and 0 when there is no display, no active window, or it is not shown.
    void query(uint64_t& window, uint32_t& pid);

  private:
    void* m_display = nullptr; // Display*
    std::atomic<bool> m_lost{false};
    bool m_xres = false;
    unsigned long m_atom_active = 0;
    unsigned long m_atom_state = 0;
    unsigned long m_atom_hidden = 0;
    unsigned long m_atom_wm_state = 0;
    unsigned long m_atom_pid = 0;
};
