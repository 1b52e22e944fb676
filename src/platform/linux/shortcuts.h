// Global shortcuts on X11: passive key grabs on the root window reporting press and release.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shortcuts.h"
#include "util/clock.h"

namespace talvine::platform::linux_desktop {

namespace x11 {
class UserTime;
}

// Each chord is grabbed once for every Caps Lock and Num Lock state, so a lit lock key does not
// disable it. Keys are found by their physical position (the XKB key name of the W3C code), as
// the codes name positions, not symbols. Alt is Mod1 and Super is Mod4. A key held down reports
// one press however long the keyboard repeats it, and its release is reported even when a
// modifier was let go first. Callable from any thread but the main one: registering and
// unregistering wait for the X server, up to 5 s.
class X11Shortcuts final : public GlobalShortcuts {
public:
    // Runs a job on the application's main thread, in the order posted.
    using PostToMain = std::function<void(std::function<void()>)>;

    // display_name: the X display, $DISPLAY when none. Waits are measured on clock, which must
    // outlive the shortcuts. Each press of a chord is noted in user_input, when given, before its
    // handler runs. Fails without the XKB extension's detectable auto-repeat.
    [[nodiscard]] static std::expected<std::unique_ptr<X11Shortcuts>, std::string> create(
        const std::optional<std::string>& display_name, PostToMain post_to_main, util::Clock& clock,
        std::shared_ptr<x11::UserTime> user_input = nullptr);
    ~X11Shortcuts() override;
    X11Shortcuts(const X11Shortcuts&) = delete;
    X11Shortcuts& operator=(const X11Shortcuts&) = delete;

    // The handler is handed to post_to_main with each event.
    void set_handler(Handler handler) override;
    // Fails when the chord is already registered here, names no key of the keyboard, another
    // client holds the grab, or the X server does not answer in time (the chord is then not
    // grabbed, nor later).
    [[nodiscard]] std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
    // Fails when the chord is not registered, or the X server does not answer in time (the chord
    // is let go of as soon as it does). A chord held down at the time still reports its release.
    [[nodiscard]] std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;

private:
    class Core;

    X11Shortcuts(std::unique_ptr<Core> core, util::Clock& clock);

    util::Clock& m_clock;
    std::unique_ptr<Core> m_core;
};

} // namespace talvine::platform::linux_desktop
