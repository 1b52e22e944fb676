// The top-level windows of an X display.
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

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
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &left, &data) != Success)
        return {};
    std::string out;
    if (data && format == 8)
        out.assign(reinterpret_cast<const char*>(data), count);
    if (data)
        XFree(data);
    return out;
}

} // namespace

std::vector<TopLevel> top_levels(Display* display)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<TopLevel> out;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return out;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes))
            continue;
        out.push_back(TopLevel{children[i], string_property(display, children[i], "WM_WINDOW_ROLE"),
                               attributes.map_state != IsUnmapped});
    }
    if (children)
        XFree(children);
    return out;
}

} // namespace talvine::platform::linux_desktop::e2e
