// The process-wide handle and the tray menu's hook.
#include "state/state.h"

namespace talvine {

util::OnceCell<platform::AppHandle>& APP_HANDLE = util::leak<util::OnceCell<platform::AppHandle>>();

namespace {

std::atomic<TrayMenuRefresh> g_tray_menu_refresh{nullptr};

} // namespace

void install_tray_menu_refresh(TrayMenuRefresh refresh)
{
    g_tray_menu_refresh.store(refresh);
}

void refresh_tray_menu(const platform::AppHandle& app)
{
    if (const TrayMenuRefresh refresh = g_tray_menu_refresh.load())
        refresh(app);
}

} // namespace talvine
