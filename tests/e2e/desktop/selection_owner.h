// What the tests' own selection owners share: a connection of their own whose hidden window owns
// a selection, and the loop that serves its events.
#pragma once

#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <expected>
#include <functional>
#include <string>

namespace talvine::platform::linux_desktop::e2e {

struct OwnedSelection {
    Display* display = nullptr;
    Window window = 0;
};

// Opens the display and takes the selection for a new window; the error says why not, taken_by
// when someone else keeps it.
inline std::expected<OwnedSelection, std::string> own_selection(const std::string& display, const char* selection,
                                                                const std::string& taken_by)
{
    Display* opened = XOpenDisplay(display.c_str());
    if (!opened)
        return std::unexpected("cannot open the X display " + display);
    const Window window = XCreateSimpleWindow(opened, DefaultRootWindow(opened), 0, 0, 1, 1, 0, 0, 0);
    const Atom name = XInternAtom(opened, selection, False);
    XSetSelectionOwner(opened, name, window, CurrentTime);
    if (XGetSelectionOwner(opened, name) != window) {
        XCloseDisplay(opened);
        return std::unexpected(taken_by);
    }
    XSync(opened, False);
    return OwnedSelection{opened, window};
}

// Tells the requestor that what it asked for is in property, or, with None, that it is not given.
inline void reply_to(Display* display, const XSelectionRequestEvent& request, Atom property)
{
    XSelectionEvent notify{};
    notify.type = SelectionNotify;
    notify.display = request.display;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.time = request.time;
    notify.property = property;
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    XFlush(display);
}

// Hands every event to on_event until stop is set, which it sees within 20 ms.
inline void serve_events(Display* display, const std::atomic<bool>& stop,
                         const std::function<void(const XEvent&)>& on_event)
{
    while (!stop) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            on_event(event);
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 20);
    }
}

} // namespace talvine::platform::linux_desktop::e2e
