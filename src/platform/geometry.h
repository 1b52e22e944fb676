// Physical-pixel geometry shared by the window, monitor and tray calls.
#pragma once

#include <cstdint>

namespace talvine::platform {

// Positions are signed and sizes unsigned, so a rectangle may start left of or above the origin
// but cannot have a negative extent; default values give an empty rectangle at the origin.
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct Rect {
    PhysicalPosition position;
    PhysicalSize size;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
    Rect rect;
    double scale_factor = 1.0;
};

} // namespace talvine::platform
