#include "platform/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include "platform/process_spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace
{

// Xlib's default handler ends the process on any protocol error, and a window
// that closes while it is being looked at raises BadWindow: such errors only
// mean that window is skipped.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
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

// The child's exit codes.
constexpr int child_done = 0;
constexpr int child_no_display = 3;
constexpr int child_lost_display = 4;

// Xlib calls these once the connection is gone (the first also while the
// display is being opened); Xlib's own would end the child through exit(),
// running the parent's exit handlers in it.
int lost_connection(Display*)
{
    _exit(child_lost_display);
}

void lost_display(Display*, void*)
{
    _exit(child_lost_display);
}

bool write_all(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The child's whole run: every window asked to close goes to out as 8 bytes
// (little-endian) right after its request.
[[noreturn]] void close_in_child(const char* display, const char* xauthority, uint32_t pid, int out)
{
    // This process is single-threaded: its environment is its own to set.
    if (xauthority)
        ::setenv("XAUTHORITY", xauthority, 1);
    XSetErrorHandler(ignore_x_error);
    XSetIOErrorHandler(lost_connection);
    Display* d = XOpenDisplay(display);
    if (!d)
        _exit(child_no_display);
    XSetIOErrorExitHandler(d, lost_display, nullptr);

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
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = uint8_t(uint64_t(w) >> (8 * i));
        if (!write_all(out, bytes, sizeof bytes))
            _exit(child_lost_display);
    }
    XSync(d, False);
    XCloseDisplay(d);
    _exit(child_done);
}

} // namespace

int x11_windows__close_for_pid(const x11_display_target& target, uint32_t pid, std::vector<uint64_t>& posted,
                               std::string& reason, uint32_t timeout_ms)
{
    posted.clear();
    reason.clear();
    if (target.display.empty()) {
        reason = "no X display is known for the console session";
        return ENXIO;
    }
    const std::string quoted = "X display \"" + target.display + "\"";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        reason = "cannot reach " + quoted + ": no pipe to its helper process";
        return errno;
    }
    // Everything the child reads is ready before the fork.
    const char* display = target.display.c_str();
    const char* xauthority = target.xauthority.empty() ? nullptr : target.xauthority.c_str();
    const pid_t child = fork();
    if (child < 0) {
        const int e = errno;
        close(fds[0]);
        close(fds[1]);
        reason = "cannot reach " + quoted + ": no helper process";
        return e;
    }
    if (child == 0) {
        close(fds[0]);
        // The console user's X server is on the other end: of the server's
        // descriptors (clients' sockets, the listener, the blocks) the child
        // keeps none but its answer pipe.
        if (fds[1] > 3)
            close_range(3, fds[1] - 1, 0);
        close_range(fds[1] + 1, ~0U, 0);
        // A reader that gave up must not leave the child blocked or killed
        // by a signal it inherited as ignored.
        signal(SIGPIPE, SIG_DFL);
        close_in_child(display, xauthority, pid, fds[1]);
    }
    close(fds[1]);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto left_ms = [&] {
        return std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
    };
    std::vector<uint8_t> received;
    bool timed_out = false;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const int n = poll(&p, 1, int(left_ms()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            timed_out = true;
            break;
        }
        uint8_t buffer[512];
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        received.insert(received.end(), buffer, buffer + got);
    }
    close(fds[0]);

    int exit_code = -1;
    if (!timed_out && process_spawn__wait(int(child), uint32_t(left_ms()), exit_code) != 0)
        timed_out = true;
    if (timed_out) {
        kill(child, SIGKILL);
        process_spawn__wait(int(child), 0xFFFFFFFFu, exit_code);
        reason = quoted + " did not answer within " + std::to_string(timeout_ms) + " ms";
        return ETIMEDOUT;
    }
    for (size_t at = 0; at + 8 <= received.size(); at += 8) {
        uint64_t w = 0;
        for (int i = 7; i >= 0; --i)
            w = w << 8 | received[at + size_t(i)];
        posted.push_back(w);
    }
    if (exit_code == child_done)
        return 0;
    if (exit_code == child_no_display) {
        reason = "cannot open " + quoted;
        return ENXIO;
    }
    reason = "the connection to " + quoted + " was lost";
    return EIO;
}
