// Floating panels on GTK.
#include "platform/linux/panel.h"

#include <utility>

namespace talvine::platform::linux_desktop {

GtkPanels::GtkPanels(std::shared_ptr<GtkShell> shell)
    : m_shell(std::move(shell))
{
}

std::expected<void, std::string> GtkPanels::make_panel(std::string_view label, std::function<void()> on_resign_key)
{
    if (auto made = m_shell->make_floating(label, std::move(on_resign_key)); !made)
        return std::unexpected(std::move(made.error().message));
    // Taken only once the shell has made the window, so is_panel never waits behind that work, and
    // a failed make_floating leaves the label unrecorded.
    std::lock_guard lock(m_mutex);
    // A label already in the set stays as one entry.
    m_panels.emplace(label);
    return {};
}

bool GtkPanels::is_panel(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    return m_panels.contains(label);
}

std::expected<void, std::string> GtkPanels::order_out(std::string_view label)
{
    // m_panels is neither consulted nor changed, so no lock is needed and a hidden panel still
    // counts as one.
    if (auto hidden = m_shell->hide_window(label); !hidden)
        return std::unexpected(std::move(hidden.error().message));
    return {};
}

} // namespace talvine::platform::linux_desktop
