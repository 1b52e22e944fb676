// The tests' own X clients.
#include "x_client.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <thread>

#include "platform/shortcuts.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop::e2e {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both chord functions walk this table from the top, so Shift goes before Control, Alt and Super
// however the bits were combined; a bit without a row here is passed over silently.
constexpr std::pair<std::uint32_t, KeySym> modifier_keys[] = {
    {modifier::shift, XK_Shift_L},
    {modifier::control, XK_Control_L},
    {modifier::alt, XK_Alt_L},
    {modifier::super, XK_Super_L},
};

} // namespace

std::expected<XClient, std::string> XClient::open(const std::string& display)
{
    Display* opened = XOpenDisplay(display.c_str());
    if (!opened)
        return std::unexpected("cannot open the X display " + display);
    // The XClient takes over the connection here, and its unique_ptr closes it through Closer.
    return XClient(opened);
}

XClient::XClient(Display* display)
    : m_display(display)
{
}

void XClient::key(KeySym keysym, bool down) const
{
    // XTest plays keycodes, so the keysym only picks a key: XK_A and XK_a press the same one, and
    // Shift has to come from the caller. The last argument is a delay in milliseconds; CurrentTime
    // is 0, so the event goes out at once.
    XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), keysym), down ? True : False, CurrentTime);
    XSync(display(), False);
}

void XClient::chord_down(std::uint32_t modifiers, KeySym keysym) const
{
    for (const auto& [bit, modifier_key] : modifier_keys) {
        if (modifiers & bit)
            key(modifier_key, true);
    }
    key(keysym, true);
}

void XClient::chord_up(std::uint32_t modifiers, KeySym keysym) const
{
    // The key goes up while the modifiers are still held, so its release event carries the same
    // modifier state as its press.
    key(keysym, false);
    for (const auto& [bit, modifier_key] : modifier_keys) {
        if (modifiers & bit)
            key(modifier_key, false);
    }
}

void XClient::point(int x, int y) const
{
    XTestFakeMotionEvent(display(), DefaultScreen(display()), x, y, CurrentTime);
    XSync(display(), False);
}

void XClient::click(int x, int y) const
{
    // Button events carry no position, so the pointer has to be moved before the press.
    XTestFakeMotionEvent(display(), DefaultScreen(display()), x, y, CurrentTime);
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
    XSync(display(), False);
}

Window XClient::owner(const std::string& selection) const
{
    return XGetSelectionOwner(display(), XInternAtom(display(), selection.c_str(), False));
}

bool XClient::wait_for_owner(const std::string& selection, Window not_this, std::chrono::milliseconds timeout) const
{
    // The owner is polled every 10 ms. A timeout of zero gives false without a look, and None as
    // not_this accepts whichever owner turns up.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const Window owner = this->owner(selection);
        if (owner != None && owner != not_this)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::expected<FocusedWindow, std::string> FocusedWindow::open(const std::string& display)
{
    auto client = TRY(XClient::open(display));
    Display* d = client.display();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    // Selected before the window is mapped; otherwise the MapNotify would not be reported and the
    // loop below would block for good.
    XSelectInput(d, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(d, window);
    XEvent event;
    do {
        XWindowEvent(d, window, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    // No window manager runs, so the focus is ours to set.
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    // Makes the focus take effect before the caller plays keys from another connection, which the
    // server could otherwise handle first.
    XSync(d, False);
    return FocusedWindow(std::move(client), window);
}

// XSelectInput replaces this client's whole mask for the window, so the masks from open() are
// repeated beside the new one; without them next_key() would receive nothing more.
void FocusedWindow::used_now()
{
    Display* d = m_client.display();
    // The server's time, read off the PropertyNotify of a change to a property of our own.
    XSelectInput(d, m_window, KeyPressMask | KeyReleaseMask | StructureNotifyMask | PropertyChangeMask);
    const Atom stamp = XInternAtom(d, "TALVINE_TEST_STAMP", False);
    // Writing no bytes still counts as a change, so the server sends the PropertyNotify.
    XChangeProperty(d, m_window, stamp, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XEvent event;
    do {
        // Notifications for other properties are dropped, such as the one an earlier call left
        // behind by setting _NET_WM_USER_TIME.
        XWindowEvent(d, m_window, PropertyChangeMask, &event);
    } while (event.xproperty.atom != stamp);
    // Xlib takes format 32 data as an array of longs, even where a long has 64 bits, so this must
    // not become a 32-bit type.
    const unsigned long now = event.xproperty.time;
    XChangeProperty(d, m_window, XInternAtom(d, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&now), 1);
    XSync(d, False);
}

FocusedWindow::FocusedWindow(XClient client, Window window)
    : m_client(std::move(client))
    , m_window(window)
{
}

std::optional<KeyRecord> FocusedWindow::next_key(std::chrono::milliseconds timeout)
{
    Display* d = m_client.display();
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Xlib's own queue is emptied before poll, which sees only the socket and would sleep past
        // events already read from it.
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type != KeyPress && event.type != KeyRelease)
                continue;
            // Group 0, level 0 gives the unshifted keysym: Shift with the A key is recorded as
            // XK_a with ShiftMask in the state.
            return KeyRecord{event.type == KeyPress,
                             XkbKeycodeToKeysym(d, static_cast<KeyCode>(event.xkey.keycode), 0, 0), event.xkey.state};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        // The result isn't needed: after a timeout, a signal or an event of another kind, the loop
        // looks at the queue and the clock again.
        poll(&fd, 1, static_cast<int>(left));
    }
}

} // namespace talvine::platform::linux_desktop::e2e
