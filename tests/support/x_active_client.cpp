// An X client that plays a foreground window on a bare X server (no window
// manager), driven line by line from stdin:
//   x_active_client DISPLAY
//   prints "W <window> <pid>" once its window is mapped, then per command
//   ("active", "inactive", "hidden", "iconic", "normal", "unmap", "map")
//   applies it and prints "ok". Ends at end of input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

void wait_for(Display* d, Window w, int type)
{
    XEvent e;
    do
        XWindowEvent(d, w, StructureNotifyMask, &e);
    while (e.type != type);
}

void set_longs(Display* d, Window w, const char* name, Atom type, const unsigned long* values, int count)
{
    XChangeProperty(d, w, XInternAtom(d, name, False), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values), count);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 64;
    Display* d = XOpenDisplay(argv[1]);
    if (!d)
        return 2;
    const Window root = DefaultRootWindow(d);
    const Window w = XCreateSimpleWindow(d, root, 10, 10, 100, 80, 0, 0, 0);
    XSelectInput(d, w, StructureNotifyMask);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    set_longs(d, w, "_NET_WM_PID", XA_CARDINAL, &pid, 1);
    XMapWindow(d, w);
    wait_for(d, w, MapNotify);
    std::printf("W %lu %lu\n", static_cast<unsigned long>(w), pid);
    std::fflush(stdout);

    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        const std::string cmd(line, std::strcspn(line, "\r\n"));
        if (cmd == "active") {
            const unsigned long value = w;
            set_longs(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, &value, 1);
        } else if (cmd == "inactive") {
            XDeleteProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
        } else if (cmd == "hidden") {
            const unsigned long value = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
            set_longs(d, w, "_NET_WM_STATE", XA_ATOM, &value, 1);
        } else if (cmd == "iconic") {
            XDeleteProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False));
            const unsigned long value[2] = {IconicState, None};
            set_longs(d, w, "WM_STATE", wm_state, value, 2);
        } else if (cmd == "normal") {
            XDeleteProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False));
            XDeleteProperty(d, w, wm_state);
        } else if (cmd == "unmap") {
            XUnmapWindow(d, w);
            wait_for(d, w, UnmapNotify);
        } else if (cmd == "map") {
            XMapWindow(d, w);
            wait_for(d, w, MapNotify);
        } else {
            continue;
        }
        XSync(d, False);
        std::printf("ok\n");
        std::fflush(stdout);
    }
    XCloseDisplay(d);
    return 0;
}
