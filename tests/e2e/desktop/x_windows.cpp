// The top-level windows of an X display, looked for inside window manager frames too.
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace talvine::platform::linux_desktop::e2e {

namespace {

std::string string_property(Display* display, Window window, const char* name)
{
    const Atom property = XInternAtom(display, name, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 4096 bytes are read and a longer value is cut
    // there.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &left,
                           &data) != Success)
        return {};
    // A property that isn't set still returns Success, with format 0, and gives an empty string.
    // Only with format 8 does count mean bytes.
    std::string out;
    if (data && format == 8)
        out.assign(reinterpret_cast<const char*>(data), count);
    if (data)
        XFree(data);
    return out;
}

// Xlib's own handler ends the process on any error; a window going away under a look is no error.
int ignore_error(Display*, XErrorEvent*)
{
    // Xlib ignores this value. The failed call still reports through its own result, which is how
    // the functions here notice that a window has gone.
    return 0;
}

// A window manager reparents each window it manages into a frame of its own: the client window
// is the one with WM_STATE, at most depth levels down.
std::optional<Window> client_in(Display* display, Window window, int depth)
{
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    // A length of 0 fetches no data, only the type, which stays 0 when the window has no WM_STATE.
    const bool has_state = XGetWindowProperty(display, window, wm_state, 0, 0, False, AnyPropertyType, &type, &format,
                                              &count, &left, &data) == Success &&
                           type != 0;
    if (data)
        XFree(data);
    if (has_state)
        return window;
    // Checked after the window itself, so a depth of 2 covers the window, its children and its
    // grandchildren.
    if (depth == 0)
        return std::nullopt;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &n))
        return std::nullopt;
    std::optional<Window> found;
    // The first match in depth-first order ends the search.
    for (unsigned i = 0; i < n && !found; ++i)
        found = client_in(display, children[i], depth - 1);
    if (children)
        XFree(children);
    return found;
}

std::vector<TopLevel> top_levels_now(Display* display)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<TopLevel> out;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return out;
    for (unsigned i = 0; i < count; ++i) {
        // A window with no WM_STATE in reach, such as a menu the window manager doesn't manage, is
        // listed as itself.
        const Window window = client_in(display, children[i], 2).value_or(children[i]);
        XWindowAttributes attributes;
        // The window may have been destroyed since XQueryTree listed it; it is then left out.
        if (!XGetWindowAttributes(display, window, &attributes))
            continue;
        // A window that is mapped inside an unmapped parent is IsUnviewable, and so counts as
        // mapped here.
        out.push_back(
            TopLevel{window, string_property(display, window, "WM_WINDOW_ROLE"), attributes.map_state != IsUnmapped});
    }
    if (children)
        XFree(children);
    return out;
}

} // namespace

// The program makes and destroys windows of its own while the tree is walked.
std::vector<TopLevel> top_levels(Display* display)
{
    // The error handler belongs to the whole process, not to one display. Syncing first leaves
    // errors from earlier requests to the previous handler, and syncing again before it is
    // restored keeps late errors from this walk away from it.
    XSync(display, False);
    const auto previous = XSetErrorHandler(ignore_error);
    std::vector<TopLevel> out = top_levels_now(display);
    XSync(display, False);
    XSetErrorHandler(previous);
    return out;
}

std::optional<unsigned long> pixel_at(Display* display, Window window, int x, int y)
{
    XSync(display, False);
    const auto previous = XSetErrorHandler(ignore_error);
    // The position is relative to the window. A point outside it, or a window that isn't viewable,
    // is an X error, which ignore_error swallows and which leaves image null.
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (!image)
        return std::nullopt;
    // Drops what lies above the low 24 bits, such as alpha in a 32-bit visual: 0xff336699 becomes
    // 0x336699.
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
}

std::optional<XEvent> next_event(Display* display, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the deadline, so an event already waiting is returned even with a timeout
        // of zero.
        if (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            return event;
        }
        // Worked out anew on each pass, so waking without an event doesn't extend the wait. The
        // cast rounds down, so less than a millisecond left counts as none.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
}

} // namespace talvine::platform::linux_desktop::e2e
