// Placing, showing and hiding the main panel.
#include "panel/main_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "panel/panel.h"
#include "platform/events.h"
#include "state/state.h"

namespace talvine::panel {
namespace {

// Distances in logical points: the panel is 440 wide, so it is centred under the icon 220 to the
// left of the icon's centre and needs its width plus a margin of 8 from the right edge.
constexpr double half_width = 220;
constexpr double right_room = 448;
constexpr double left_margin = 8;
constexpr double below_icon = 6;
constexpr double fallback_from_right = 464;
constexpr double fallback_from_top = 48;

// Positions are physical pixels; the distances follow the panel's scale so that it lands the same
// on a high-density screen.
std::int64_t pixels(double points, double scale)
{
    return std::llround(points * scale);
}

platform::PhysicalPosition at(std::int64_t x, std::int64_t y)
{
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

std::optional<platform::PhysicalPosition> placement(platform::Shell& shell)
{
    const double scale = platform::usable_scale_factor(shell, main_label);
    const std::optional<platform::Monitor> monitor = shell.primary_monitor();
    if (const std::optional<platform::Rect> icon = shell.tray_rect(tray_icon_id)) {
        std::int64_t x = std::int64_t{icon->position.x} + icon->size.width / 2 - pixels(half_width, scale);
        if (monitor) {
            const platform::Rect& screen = monitor->rect;
            const std::int64_t lowest = std::int64_t{screen.position.x} + pixels(left_margin, scale);
            const std::int64_t highest = std::int64_t{screen.position.x} + screen.size.width - pixels(right_room, scale);
            // On a screen too narrow for the panel the left edge stays visible.
            x = std::max(std::min(x, highest), lowest);
        }
        const std::int64_t y = std::int64_t{icon->position.y} + icon->size.height + pixels(below_icon, scale);
        return at(x, y);
    }
    if (!monitor)
        return std::nullopt;
    const platform::Rect& screen = monitor->rect;
    return at(std::int64_t{screen.position.x} + screen.size.width - pixels(fallback_from_right, scale),
              std::int64_t{screen.position.y} + pixels(fallback_from_top, scale));
}

bool main_is_panel(const platform::AppHandle& app)
{
    return app->panels && app->panels->is_panel(main_label);
}

} // namespace

void show_main_window(const platform::AppHandle& app)
{
    platform::Shell& shell = *app->shell;
    const bool exists = shell.has_window(main_label);
    if (exists) {
        if (const auto position = placement(shell))
            (void)shell.set_window_position(main_label, *position);
    }
    // The page refreshes itself on this before it becomes visible.
    (void)shell.emit(platform::events::window_shown, nullptr);
    if (!exists)
        return;
    (void)shell.show_window(main_label);
    (void)shell.focus_window(main_label);
}

void hide_main_window(const platform::AppHandle& app)
{
    platform::Shell& shell = *app->shell;
    if (main_is_panel(app)) {
        // A panel that says it is hidden is left alone; one that cannot say is ordered out.
        if (const auto visible = shell.is_visible(main_label); visible && !*visible)
            return;
        (void)app->panels->order_out(main_label);
        return;
    }
    if (shell.has_window(main_label))
        (void)shell.hide_window(main_label);
}

void toggle_main_window(const platform::AppHandle& app)
{
    if (app->shell->is_visible(main_label).value_or(false)) {
        hide_main_window(app);
        return;
    }
    show_main_window(app);
}

} // namespace talvine::panel
