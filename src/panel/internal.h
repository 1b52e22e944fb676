// The placement rule of the windows that open from the tray icon, shared by the files of src/panel
// alone: main_panel.cpp places the main panel by it, overlay.cpp the dictation overlay.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/shell.h"

namespace talvine::panel::internal {

// The unit a window is placed in: the main panel in physical pixels, the overlay in the logical
// points its page is told its offsets in.
enum class Unit { Pixels, Points };

// A window's unit at its scale factor. Distances are given in points and follow the scale, so the
// window lands the same on a high-density screen.
struct Measure {
    Unit unit;
    double scale;

    // A physical coordinate in the unit: whole pixels, or points cut toward zero as the page's
    // offsets are.
    [[nodiscard]] std::int64_t coordinate(double physical) const;
    [[nodiscard]] std::int64_t distance(double points) const;
    [[nodiscard]] platform::PhysicalPosition position(std::int64_t x, std::int64_t y) const;
};

// A place in a window's unit.
struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// A window hung from the tray icon: its unit, its distances in points and its own place on a
// monitor for when the tray cannot say where its icon is.
struct TrayWindow {
    Unit unit;
    double half_width;  // from the icon's centre to the window's left edge
    double left_margin; // kept from the monitor's left edge
    double right_room;  // kept from the window's left edge to the monitor's right edge
    double below_icon;  // from the icon's bottom edge to the window's top
    Point (*fallback)(const platform::Rect& screen, const Measure& measure);
};

struct TrayPlacement {
    platform::PhysicalPosition position;
    // From the window's left edge to the icon's centre, in the window's unit; none when the window
    // was not placed under the icon.
    std::optional<std::int64_t> icon_offset;
};

// Under the icon when the tray says where it is, kept on the primary monitor when there is one (its
// left edge winning on a monitor too narrow for it); else at the window's own place on the monitor;
// with neither, none: the window stays where it is.
[[nodiscard]] std::optional<TrayPlacement> tray_placement(platform::Shell& shell, const TrayWindow& window,
                                                          double scale);

} // namespace talvine::panel::internal
