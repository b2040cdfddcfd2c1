#include "platform/x11_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <mutex>

namespace
{

// Xlib's default handler ends the program on any protocol error, and a window
// may vanish between two requests: such errors only make a query come back
// empty.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// A lost connection (the X server ended or the session closed): Xlib's own
// handlers end the whole program through exit(), with its other threads
// still running. Here the display is only marked lost; its calls fail from
// then on and the next query closes it, so the next open reconnects.
int quiet_io_error(Display*)
{
    return 0;
}
void mark_lost(Display*, void* flag)
{
    static_cast<std::atomic<bool>*>(flag)->store(true);
}

Display* as_display(void* p) { return static_cast<Display*>(p); }

// The property's 32-bit items (as longs, Xlib's format-32 convention).
bool read_longs(Display* d, Window w, Atom property, Atom type, unsigned long max_items,
                std::basic_string<unsigned long>& out)
{
    out.clear();
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(d, w, property, 0, long(max_items), False, type, &actual_type, &actual_format,
                                      &items, &after, &data);
    if (rc != Success || !data) {
        if (data)
            XFree(data);
        return false;
    }
    const bool ok = actual_type == type && actual_format == 32;
    if (ok) {
        const unsigned long* values = reinterpret_cast<const unsigned long*>(data);
        out.assign(values, values + items);
    }
    XFree(data);
    return ok;
}

} // namespace

CX11Foreground::~CX11Foreground() { close(); }

int CX11Foreground::open(const std::string& display_name)
{
    close();
    static std::once_flag handler_once;
    std::call_once(handler_once, [] {
        XSetErrorHandler(ignore_x_error);
        XSetIOErrorHandler(quiet_io_error);
    });
    Display* d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!d)
        return ENOENT;
    m_lost = false;
    XSetIOErrorExitHandler(d, mark_lost, &m_lost);
    m_display = d;
    m_atom_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    m_atom_state = XInternAtom(d, "_NET_WM_STATE", False);
    m_atom_hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    m_atom_wm_state = XInternAtom(d, "WM_STATE", False);
    m_atom_pid = XInternAtom(d, "_NET_WM_PID", False);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    m_xres = XResQueryExtension(d, &event_base, &error_base) && XResQueryVersion(d, &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 2));
    return 0;
}

void CX11Foreground::close()
{
    if (m_display)
        XCloseDisplay(as_display(m_display));
    m_display = nullptr;
    m_xres = false;
}

void CX11Foreground::query(uint64_t& window, uint32_t& pid)
{
    window = 0;
    pid = 0;
    if (m_display && m_lost)
        close();
    if (!m_display)
        return;
    Display* d = as_display(m_display);
    std::basic_string<unsigned long> values;
    if (!read_longs(d, DefaultRootWindow(d), m_atom_active, XA_WINDOW, 1, values) || values.empty() ||
        values[0] == None)
        return;
    const Window w = values[0];

    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable)
        return;
    if (read_longs(d, w, m_atom_state, XA_ATOM, 64, values))
        for (unsigned long a : values)
            if (a == m_atom_hidden)
                return;
    constexpr unsigned long iconic_state = 3;
    if (read_longs(d, w, m_atom_wm_state, m_atom_wm_state, 2, values) && !values.empty() &&
        values[0] == iconic_state)
        return;

    uint32_t owner = 0;
    if (m_xres) {
        XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* ids = nullptr;
        if (XResQueryClientIds(d, 1, &spec, &count, &ids) == Success && ids) {
            for (long i = 0; i < count && owner == 0; ++i) {
                const pid_t p = XResGetClientPid(&ids[i]);
                if (p > 0)
                    owner = uint32_t(p);
            }
            XResClientIdsDestroy(count, ids);
        }
    } else if (read_longs(d, w, m_atom_pid, XA_CARDINAL, 1, values) && !values.empty()) {
        owner = uint32_t(values[0]);
    }
    if (m_lost)
        return;
    window = w;
    pid = owner;
}
