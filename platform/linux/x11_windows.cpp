#include "platform/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace
{

// Xlib's default handler ends the process on any protocol error, and a window
// that closes while it is being looked at raises BadWindow: such errors only
// mean that window is skipped.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

// XAUTHORITY is read by XOpenDisplay from the environment; the swap is kept
// to the open itself.
std::mutex g_open_lock;

Display* open_display(const x11_display_target& target)
{
    std::lock_guard<std::mutex> hold(g_open_lock);
    XSetErrorHandler(ignore_x_error);
    std::string saved;
    bool had_saved = false;
    if (!target.xauthority.empty()) {
        if (const char* v = std::getenv("XAUTHORITY")) {
            saved = v;
            had_saved = true;
        }
        ::setenv("XAUTHORITY", target.xauthority.c_str(), 1);
    }
    Display* d = XOpenDisplay(target.display.c_str());
    if (!target.xauthority.empty()) {
        if (had_saved)
            ::setenv("XAUTHORITY", saved.c_str(), 1);
        else
            ::unsetenv("XAUTHORITY");
    }
    return d;
}

// The 32-bit items of a property (format 32 arrives as longs).
bool read_longs(Display* d, Window w, Atom property, Atom type, std::vector<unsigned long>& out)
{
    out.clear();
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual_type, &actual_format, &count,
                           &after, &data) != Success)
        return false;
    bool ok = data && actual_type == type && actual_format == 32;
    if (ok) {
        const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data)
        XFree(data);
    return ok;
}

std::vector<Window> client_windows(Display* d, Window root)
{
    std::vector<Window> windows;
    std::vector<unsigned long> list;
    if (read_longs(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, list) && !list.empty()) {
        for (unsigned long w : list)
            windows.push_back(Window(w));
        return windows;
    }
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &root_ret, &parent, &children, &n) && children) {
        windows.assign(children, children + n);
        XFree(children);
    }
    return windows;
}

bool xres_available(Display* d)
{
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XResQueryExtension(d, &event_base, &error_base) && XResQueryVersion(d, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 2));
}

// The owning process's id as the server knows it (no client may forge it), else
// the _NET_WM_PID the client put on the window; -1 when neither says.
long window_owner(Display* d, Window w, bool use_xres, Atom net_wm_pid)
{
    if (use_xres) {
        XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
        long num = 0;
        XResClientIdValue* values = nullptr;
        if (XResQueryClientIds(d, 1, &spec, &num, &values) == Success) {
            long pid = -1;
            for (long i = 0; i < num && pid < 0; ++i)
                pid = XResGetClientPid(&values[i]);
            XResClientIdsDestroy(num, values);
            if (pid >= 0)
                return pid;
        }
    }
    std::vector<unsigned long> v;
    if (read_longs(d, w, net_wm_pid, XA_CARDINAL, v) && !v.empty())
        return long(v[0]);
    return -1;
}

bool takes_delete_window(Display* d, Window w, Atom wm_delete)
{
    Atom* protocols = nullptr;
    int n = 0;
    bool found = false;
    if (XGetWMProtocols(d, w, &protocols, &n) && protocols) {
        for (int i = 0; i < n; ++i)
            found = found || protocols[i] == wm_delete;
        XFree(protocols);
    }
    return found;
}

} // namespace

int x11_windows__close_for_pid(const x11_display_target& target, uint32_t pid, std::vector<uint64_t>& posted,
                               std::string& reason)
{
    posted.clear();
    reason.clear();
    if (target.display.empty()) {
        reason = "no X display is known for the console session";
        return ENXIO;
    }
    Display* d = open_display(target);
    if (!d) {
        reason = "cannot open X display \"" + target.display + "\"";
        return ENXIO;
    }
    const Window root = DefaultRootWindow(d);
    const Atom wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    const Atom net_close = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    const bool use_xres = xres_available(d);

    for (Window w : client_windows(d, root)) {
        if (window_owner(d, w, use_xres, net_wm_pid) != long(pid))
            continue;
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.format = 32;
        if (takes_delete_window(d, w, wm_delete)) {
            ev.xclient.window = w;
            ev.xclient.message_type = wm_protocols;
            ev.xclient.data.l[0] = long(wm_delete);
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, w, False, NoEventMask, &ev);
        } else {
            ev.xclient.window = w;
            ev.xclient.message_type = net_close;
            ev.xclient.data.l[0] = CurrentTime;
            ev.xclient.data.l[1] = 2; // a request from a pager-like tool, not a stray one
            XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        }
        posted.push_back(uint64_t(w));
    }
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
