// Where the windows that open from the tray icon go.
#include "panel/internal.h"

#include <algorithm>
#include <cmath>

#include "state/state.h"

namespace talvine::panel::internal {

std::int64_t Measure::coordinate(double physical) const
{
    // Floor rounds down on negative coordinates too: -0.5 becomes -1, where a plain cast would
    // give 0.
    if (unit == Unit::Pixels)
        return static_cast<std::int64_t>(std::floor(physical));
    // Divides by the scale, which therefore must not be 0; at scale 2, 101 pixels become 50
    // points.
    return static_cast<std::int64_t>(std::trunc(physical / scale));
}

std::int64_t Measure::distance(double points) const
{
    if (unit == Unit::Pixels)
        return std::llround(points * scale);
    // The scale is left out here because position() multiplies the finished sum by it.
    return static_cast<std::int64_t>(points);
}

platform::PhysicalPosition Measure::position(std::int64_t x, std::int64_t y) const
{
    if (unit == Unit::Pixels)
        return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
    return {static_cast<std::int32_t>(std::llround(static_cast<double>(x) * scale)),
            static_cast<std::int32_t>(std::llround(static_cast<double>(y) * scale))};
}

std::optional<TrayPlacement> tray_placement(platform::Shell& shell, const TrayWindow& window, double scale)
{
    const Measure measure{window.unit, scale};
    const std::optional<platform::Monitor> monitor = shell.primary_monitor();
    if (const std::optional<platform::Rect> icon = shell.tray_rect(tray_icon_id)) {
        // Dividing by 2.0 keeps the half pixel of an odd width until coordinate() rounds the sum.
        const std::int64_t centre = measure.coordinate(icon->position.x + icon->size.width / 2.0);
        std::int64_t x = centre - measure.distance(window.half_width);
        if (monitor) {
            const platform::Rect& screen = monitor->rect;
            const std::int64_t lowest = measure.coordinate(screen.position.x) + measure.distance(window.left_margin);
            // For the main panel at scale 1 on a monitor spanning 0 to 1440, this is 1440 - 448 =
            // 992; an icon centred at 1400 asks for 1180 and gets 992.
            const std::int64_t highest =
                measure.coordinate(screen.position.x + double(screen.size.width)) - measure.distance(window.right_room);
            // On a monitor too narrow for the window its left edge stays visible.
            x = std::max(std::min(x, highest), lowest);
        }
        const std::int64_t y =
            measure.coordinate(icon->position.y + double(icon->size.height)) + measure.distance(window.below_icon);
        // Taken after the clamp, so the offset still leads to the icon when the window was
        // shifted: 1400 - 992 = 408, not 220.
        return TrayPlacement{measure.position(x, y), centre - x};
    }
    if (!monitor)
        return std::nullopt;
    const Point place = window.fallback(monitor->rect, measure);
    return TrayPlacement{measure.position(place.x, place.y), std::nullopt};
}

} // namespace talvine::panel::internal
