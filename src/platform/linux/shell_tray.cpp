// The GTK shell's trays: an AppIndicator each, whose menu clicks go to the tray's handler.
#include "platform/linux/internal.h"

#include "util/log.h"

namespace talvine::platform::linux_desktop {

// Keeps the trays in one map keyed by id, which creating, changing and looking up a tray reach
// through on_main. Each indicator's menu callback carries its tray's id back to tray_item, which
// looks the tray up afresh on every click and drops the click if the tray is gone or has no
// handler.
void GtkShell::Core::tray_item(const std::string& tray_id, const std::string& item_id)
{
    const auto found = trays.find(tray_id);
    if (found == trays.end() || !found->second.on_menu_event)
        return;
    // Copied, so the callable stays alive even if the handler changes the trays while it runs.
    const auto handler = found->second.on_menu_event;
    handler(running_app(), item_id);
}

std::expected<void, ShellError> GtkShell::create_tray(TrayIconSpec spec)
{
    return m_core->on_main<void>(*this, [&]() -> std::expected<void, ShellError> {
        Core& core = *m_core;
        // Checked first, because insert_or_assign below would silently replace a tray with the
        // same id.
        if (core.trays.contains(spec.id))
            return std::unexpected(ShellError{"tray already exists: " + spec.id});
        const auto kind =
            spec.icon_as_template ? tray::Indicator::IconKind::Template : tray::Indicator::IconKind::Picture;
        // The callback owns a copy of the id, since spec ends with this call.
        auto indicator =
            tray::Indicator::create(spec.id, spec.icon, kind, spec.menu,
                                    [&core, id = spec.id](const std::string& item) { core.tray_item(id, item); });
        if (!indicator)
            return std::unexpected(ShellError{indicator.error()});
        core.trays.insert_or_assign(spec.id, Core::Tray{spec.id, std::move(spec.on_menu_event), std::move(*indicator)});
        return {};
    });
}

std::expected<void, ShellError> GtkShell::set_tray_menu(std::string_view tray_id, Menu menu)
{
    return m_core->on_main<void>(*this, [&]() -> std::expected<void, ShellError> {
        const auto found = m_core->trays.find(tray_id);
        if (found == m_core->trays.end())
            return std::unexpected(ShellError{util::str_cat("tray not found: ", tray_id)});
        found->second.indicator->set_menu(menu);
        return {};
    });
}

bool GtkShell::has_tray(std::string_view tray_id)
{
    // A failed on_main also reads as no tray.
    return m_core
        ->on_main<bool>(*this, [&]() -> std::expected<bool, ShellError> { return m_core->trays.contains(tray_id); })
        .value_or(false);
}

// Empty for every id, known or not.
std::optional<Rect> GtkShell::tray_rect(std::string_view)
{
    return std::nullopt;
}

} // namespace talvine::platform::linux_desktop
