/*
 * Walks the X server's window tree over one connection, matching windows by title and reading
 * their geometry and hints. find() gathers the ids first and then queries each one, so a window
 * may vanish in between; such a window makes its query fail and is passed over. This relies on the
 * error handler that the constructor installs.
 */
#include "tests/linux/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace quillfen::testing {
namespace {

Display* dpy(void* p) { return static_cast<Display*>(p); }

std::string windowTitle(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 32-bit units, so up to 4096 bytes are read. Without this property data
    // stays null and WM_NAME is tried instead.
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// Goes through all levels because a window manager may put a program's window inside a frame of
// its own.
void collect(Display* d, Window w, std::vector<Window>& out) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(children[i]);
        collect(d, children[i], out);
    }
    if (children) XFree(children);
}

// Errors about windows that went away while we looked are expected.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XDisplay::XDisplay() {
    display_ = XOpenDisplay(nullptr);
    // Xlib's default handler ends the process on such an error. The setting holds for the whole
    // process, not just this connection.
    XSetErrorHandler(ignoreErrors);
}

XDisplay::~XDisplay() {
    if (display_) XCloseDisplay(dpy(display_));
}

std::optional<XWindowInfo> XDisplay::info(unsigned long id) {
    Display* d = dpy(display_);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, id, &attrs)) return std::nullopt;
    XWindowInfo wi;
    wi.id = id;
    wi.width = attrs.width;
    wi.height = attrs.height;
    wi.viewable = attrs.map_state == IsViewable;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, id, &hints, &supplied) && (hints.flags & PMinSize)) {
        wi.minWidth = hints.min_width;
        wi.minHeight = hints.min_height;
    }
    return wi;
}

std::optional<XWindowInfo> XDisplay::find(const std::string& title, int width) {
    Display* d = dpy(display_);
    XSync(d, False);
    std::vector<Window> all;
    collect(d, DefaultRootWindow(d), all);
    for (Window w : all) {
        if (windowTitle(d, w) != title) continue;
        auto wi = info(w);
        // Windows can share a title, so the search goes on until one also has the wanted width.
        if (wi && (width == 0 || wi->width == width)) return wi;
    }
    return std::nullopt;
}

bool XDisplay::requestClose(unsigned long id) {
    Display* d = dpy(display_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = id;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. True means it
    // was sent, not that the window closed.
    bool sent = XSendEvent(d, id, False, NoEventMask, &ev) != 0;
    XFlush(d);
    return sent;
}

}  // namespace quillfen::testing
