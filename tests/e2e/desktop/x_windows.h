// A look at the top-level windows of an X display, as another client sees them.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace talvine::platform::linux_desktop::e2e {

struct TopLevel {
    Window id = 0;
    // WM_WINDOW_ROLE, which the shell sets to the window's label.
    std::string role;
    bool mapped = false;
};

// The root window's children in stacking order, each managed one as its client window rather
// than the window manager's frame around it.
[[nodiscard]] std::vector<TopLevel> top_levels(Display* display);

// The colour of one pixel of a window as 0xRRGGBB; none when it cannot be read (unmapped, say).
[[nodiscard]] std::optional<unsigned long> pixel_at(Display* display, Window window, int x, int y);

// The next event of this client's, none when nothing comes in time.
[[nodiscard]] std::optional<XEvent> next_event(Display* display, std::chrono::milliseconds timeout);

} // namespace talvine::platform::linux_desktop::e2e
