// The dictation overlay's geometry: its size, its place and where its tail points.
#include "panel/overlay.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "panel/internal.h"

namespace talvine::panel {
namespace {

// The overlay's geometry in logical points, the unit of its page: 480 × 200, centred 240 to the
// left of the icon's centre, 4 from either monitor edge, 6 below the icon.
constexpr double overlay_width = 480;
constexpr double overlay_height = 200;
constexpr double edge_margin = 4;
constexpr std::int64_t tail_min = 20;
constexpr std::int64_t tail_max = 460;
constexpr std::int64_t fallback_tail = 240;

// Without the icon's place, in the middle of the monitor, its top 280 above the monitor's bottom.
internal::Point low_in_the_middle(const platform::Rect& screen, const internal::Measure& measure)
{
    return {measure.coordinate(screen.position.x) +
                (measure.coordinate(screen.size.width) - measure.distance(overlay_width)) / 2,
            measure.coordinate(screen.position.y) + measure.coordinate(screen.size.height) - measure.distance(280)};
}

constexpr internal::TrayWindow overlay_window{
    .unit = internal::Unit::Points,
    .half_width = 240,
    .left_margin = edge_margin,
    .right_room = overlay_width + edge_margin,
    .below_icon = 6,
    .fallback = low_in_the_middle,
};

std::uint32_t size_pixels(double points, double scale)
{
    return static_cast<std::uint32_t>(std::llround(points * scale));
}

} // namespace

std::int64_t place_overlay(platform::Shell& shell, std::string_view label)
{
    const double scale = platform::usable_scale_factor(shell, label);
    (void)shell.set_window_size(label, {size_pixels(overlay_width, scale), size_pixels(overlay_height, scale)});
    const std::optional<internal::TrayPlacement> placed = internal::tray_placement(shell, overlay_window, scale);
    if (placed)
        (void)shell.set_window_position(label, placed->position);
    if (!placed || !placed->icon_offset)
        return fallback_tail;
    return std::clamp(*placed->icon_offset, tail_min, tail_max);
}

} // namespace talvine::panel
