// A tiny X client for window tests. Options:
//   --no-delete   do not list WM_DELETE_WINDOW in WM_PROTOCOLS
//   --windows N   open N top-level windows (default 1)
// Opens the display named by DISPLAY, maps its windows, prints "ready" and the
// window ids, then waits. Exits 0 after printing "deleted" when a window gets
// WM_DELETE_WINDOW; exits 3 when the display cannot be opened.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    bool offer_delete = true;
    int count = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-delete") == 0)
            offer_delete = false;
        else if (std::strcmp(argv[i], "--windows") == 0 && i + 1 < argc)
            count = std::atoi(argv[++i]);
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return 3;
    Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    Atom wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    const long pid = long(::getpid());
    std::vector<Window> windows;
    for (int i = 0; i < count; ++i) {
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 40, 30, 0, 0, 0);
        if (offer_delete)
            XSetWMProtocols(d, w, &wm_delete, 1);
        XChangeProperty(d, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(d, w);
        windows.push_back(w);
    }
    XSync(d, False);
    std::printf("ready\n");
    for (Window w : windows)
        std::printf("%lu\n", static_cast<unsigned long>(w));
    std::fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == ClientMessage && ev.xclient.message_type == wm_protocols &&
            Atom(ev.xclient.data.l[0]) == wm_delete) {
            std::printf("deleted\n");
            std::fflush(stdout);
            XCloseDisplay(d);
            return 0;
        }
    }
}
