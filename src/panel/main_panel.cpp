// Placing, showing and hiding the main panel.
#include "panel/main_panel.h"

#include <optional>
#include <string_view>

#include "panel/internal.h"
#include "panel/panel.h"
#include "platform/events.h"

namespace talvine::panel {
namespace {

// Without the icon's place, near the monitor's top right corner: 464 from its right edge, 48 below
// its top.
internal::Point corner(const platform::Rect& screen, const internal::Measure& measure)
{
    return {measure.coordinate(screen.position.x + double(screen.size.width)) - measure.distance(464),
            measure.coordinate(screen.position.y) + measure.distance(48)};
}

// Distances in logical points: the panel is 440 wide, so it is centred under the icon 220 to the
// left of the icon's centre and needs its width plus a margin of 8 from the right edge.
constexpr internal::TrayWindow panel_window{
    .unit = internal::Unit::Pixels,
    .half_width = 220,
    .left_margin = 8,
    .right_room = 448,
    .below_icon = 6,
    .fallback = corner,
};

std::optional<platform::PhysicalPosition> placement(platform::Shell& shell)
{
    const std::optional<internal::TrayPlacement> placed =
        internal::tray_placement(shell, panel_window, platform::usable_scale_factor(shell, main_label));
    if (!placed)
        return std::nullopt;
    return placed->position;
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
