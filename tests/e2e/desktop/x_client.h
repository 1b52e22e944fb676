// The tests' own X clients: a keyboard played through XTest, a focused window that records the
// keys it receives, and a look at who owns the clipboard.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace talvine::platform::linux_desktop::e2e {

struct KeyRecord {
    bool pressed = false;
    KeySym keysym = 0;
    // The modifier state when it happened.
    unsigned state = 0;
};

class XClient {
public:
    static std::expected<XClient, std::string> open(const std::string& display);

    [[nodiscard]] Display* display() const { return m_display.get(); }

    // One key down or up, as the user would; waits until the server has handled it.
    void key(KeySym keysym, bool down) const;
    // The modifier keys of platform modifier bits, then the key; let go of in reverse.
    void chord_down(std::uint32_t modifiers, KeySym keysym) const;
    void chord_up(std::uint32_t modifiers, KeySym keysym) const;
    // The pointer moved to a point of the screen, as the user would move it there.
    void point(int x, int y) const;
    // A click of the first button at a point of the screen.
    void click(int x, int y) const;

    // Whoever owns the selection ("CLIPBOARD", "PRIMARY") now, None when no one does.
    [[nodiscard]] Window owner(const std::string& selection) const;
    // Waits until someone other than not_this owns the selection; false on timeout.
    [[nodiscard]] bool wait_for_owner(const std::string& selection, Window not_this,
                                      std::chrono::milliseconds timeout) const;

private:
    struct Closer {
        void operator()(Display* display) const { XCloseDisplay(display); }
    };

    explicit XClient(Display* display);

    std::unique_ptr<Display, Closer> m_display;
};

// A mapped window of its own with the keyboard focus, recording the keys it gets.
class FocusedWindow {
public:
    static std::expected<FocusedWindow, std::string> open(const std::string& display);

    [[nodiscard]] Window id() const { return m_window; }
    // The user types into it now: its _NET_WM_USER_TIME becomes the server's present time, as a
    // toolkit sets it on every input.
    void used_now();
    // The next key event, none when nothing comes in time.
    std::optional<KeyRecord> next_key(std::chrono::milliseconds timeout);

private:
    FocusedWindow(XClient client, Window window);

    XClient m_client;
    Window m_window;
};

} // namespace talvine::platform::linux_desktop::e2e
