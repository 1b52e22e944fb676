// A look at the top-level windows of an X display, as another client sees them.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace talvine::platform::linux_desktop::e2e {

struct TopLevel {
    Window id = 0;
    // WM_WINDOW_ROLE, which the shell sets to the window's label.
    std::string role;
    bool mapped = false;
};

// The root window's children, in stacking order.
[[nodiscard]] std::vector<TopLevel> top_levels(Display* display);

} // namespace talvine::platform::linux_desktop::e2e
