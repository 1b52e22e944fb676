// What the modules share with the shell: the managed AppState record, the process-wide
// application handle, the shell's console tag and tray id, and the hook that rebuilds the tray
// menu when a lower module changes what it shows.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/platform.h"
#include "util/cell.h"

namespace talvine {

namespace db {
class Store;
}
namespace extensions {
struct Registry;
}
namespace updates {
struct UpdateInfo;
}

// The managed application state, created once by the setup step and never replaced. The modules
// it points to are declared here only: a reader includes the header of the part it uses.
struct AppState {
    // The open history database, shared with every worker that holds a handle of its own.
    std::shared_ptr<db::Store> store{};
    // Set around synthetic pastes so the clipboard monitor skips its polls.
    std::shared_ptr<std::atomic<bool>> clipboard_paused{};
    // The loaded provider manifests, read-only.
    std::shared_ptr<const extensions::Registry> registry{};
    // The update the update check found, if any; the check task holds the same slot.
    std::shared_ptr<util::MutexCell<std::optional<updates::UpdateInfo>>> pending_update{};
    // The store's was_reset at open: an undecryptable database was moved aside at start-up.
    bool db_was_reset = false;
};

// Set once by the setup step and never destroyed (util::leak): workers that are never joined
// reach it until the process ends.
extern util::OnceCell<platform::AppHandle>& APP_HANDLE;

inline constexpr std::string_view shell_tag = "talvine/desktop";
inline constexpr std::string_view tray_icon_id = "talvine-tray";

// The tray menu shows the signed-in state, which lower modules change: they rebuild it through
// this hook, which the tray installs when it creates its icon. Until then a refresh does nothing.
// Callable from any thread.
using TrayMenuRefresh = void (*)(const platform::AppHandle& app);
void install_tray_menu_refresh(TrayMenuRefresh refresh);
void refresh_tray_menu(const platform::AppHandle& app);

} // namespace talvine
