// The synthetic paste chord with XTest.
#include "platform/linux/input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/linux/x11.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

// Sends Shift+Insert to the focused application through XTest, over a display connection that
// create() opens. create() also notes once whether the server has the extension, and is_trusted()
// and paste_chord() go by that answer. A chord is posted only after the keymap shows no key held,
// since held keys would combine with it. paste_chord() and keys_down() use the connection under
// one mutex.
struct XTestInput::Connection {
    x11::DisplayPtr display;
};

namespace {

using namespace std::chrono_literals;

// Long enough for a hotkey's keys to be let go, short enough that a key held for good fails the
// chord rather than the caller waiting on it.
constexpr util::Nanos keys_up_timeout = 2s;
constexpr util::Nanos keys_up_poll = 10ms;

// The server fills 32 bytes with one bit for each of 256 keycodes, so a nonzero byte means a held
// key. Keycode 50, for example, is bit 2 of byte 6.
bool any_key_down(Display* display)
{
    char keys[32];
    XQueryKeymap(display, keys);
    return std::ranges::any_of(keys, [](char bits) { return bits != 0; });
}

} // namespace

std::expected<std::unique_ptr<XTestInput>, std::string> XTestInput::create(
    const std::optional<std::string>& display_name, util::Clock& clock)
{
    auto display = TRY(x11::open_display(display_name));
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // A missing extension does not fail create(): the object still answers keys_down(), while
    // paste_chord() returns an error.
    const bool has_xtest = XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor);
    auto connection = std::make_unique<Connection>(std::move(display));
    return std::unique_ptr<XTestInput>(new XTestInput(std::move(connection), has_xtest, clock));
}

XTestInput::XTestInput(std::unique_ptr<Connection> connection, bool has_xtest, util::Clock& clock)
    : m_connection(std::move(connection))
    , m_has_xtest(has_xtest)
    , m_clock(clock)
{
}

XTestInput::~XTestInput() = default;

bool XTestInput::is_trusted()
{
    return m_has_xtest;
}

void XTestInput::open_settings() {}

std::expected<void, std::string> XTestInput::paste_chord()
{
    if (!m_has_xtest)
        return std::unexpected(std::string("the X server does not offer the XTest extension"));
    // Held through the wait for the keys, so a keys_down() call on another thread may block for
    // about two seconds.
    std::lock_guard lock(m_mutex);
    Display* display = m_connection->display.get();
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode insert = XKeysymToKeycode(display, XK_Insert);
    if (shift == 0 || insert == 0)
        return std::unexpected(std::string("the keyboard map has no key for Shift+Insert"));
    if (!wait_until_keys_are_up())
        return std::unexpected(std::string("keys are still held down"));
    // Xlib sends requests without waiting for their errors, so a refusal shows up only when the
    // trap syncs after the last event.
    x11::ErrorTrap trap(display);
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, insert, True, CurrentTime);
    XTestFakeKeyEvent(display, insert, False, CurrentTime);
    // Shift is released last, so Insert goes down and up while it is held.
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
    if (const int error = trap.sync(); error != Success)
        return std::unexpected(util::str_cat("the X server refused the synthetic keys (error ", error, ")"));
    return {};
}

bool XTestInput::keys_down()
{
    std::lock_guard lock(m_mutex);
    return any_key_down(m_connection->display.get());
}

// Call with m_mutex held. The keymap is read before the deadline is checked, so keys already up
// succeed at once without sleeping.
bool XTestInput::wait_until_keys_are_up()
{
    Display* display = m_connection->display.get();
    const util::Nanos deadline = m_clock.monotonic() + keys_up_timeout;
    while (any_key_down(display)) {
        if (m_clock.monotonic() >= deadline)
            return false;
        m_clock.sleep_for(keys_up_poll);
    }
    return true;
}

} // namespace talvine::platform::linux_desktop
