// Conversion of the main window into the floating panel and its auto-hide.
#include "panel/panel.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "panel/main_panel.h"
#include "state/state.h"
#include "util/log.h"

namespace talvine::panel {
namespace {

// The panel facility keeps the callback for the life of the process; a weak handle keeps the
// callback from holding the platform alive through it.
std::function<void()> hide_on_resign_key(const platform::AppHandle& app)
{
    return [weak = std::weak_ptr<const platform::Platform>(app)] {
        if (auto app = weak.lock())
            hide_main_window(app);
    };
}

void require_main_thread(const platform::AppHandle& app)
{
    if (app->shell->on_main_thread())
        return;
    util::log_err(shell_tag, "Must be on main thread");
    std::abort();
}

} // namespace

platform::Plugin plugin()
{
    // The facility itself comes with the platform; the plugin only takes its place in the order.
    return platform::Plugin{.name = "panel", .init = nullptr};
}

std::expected<void, std::string> from_window(const platform::AppHandle& app, std::string_view label,
                                             std::function<void()> on_resign_key)
{
    if (!app->panels)
        return std::unexpected(std::string("no floating-panel support"));
    if (app->panels->is_panel(label))
        return {};
    return app->panels->make_panel(label, std::move(on_resign_key));
}

void install_main_panel(const platform::AppHandle& app)
{
    require_main_thread(app);
    if (!app->shell->has_window(main_label))
        return;
    if (auto made = from_window(app, main_label, hide_on_resign_key(app)); !made) {
        util::log_err(shell_tag, util::str_cat("panel convert failed: ", made.error()));
        return;
    }
    util::log_out(shell_tag, "main window → NSPanel");
}

} // namespace talvine::panel
