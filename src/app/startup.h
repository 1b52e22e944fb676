// Start-up: the entry run() and the ordered setup step, which makes the managed AppState and sets
// APP_HANDLE.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.h"
#include "db/store.h"
#include "extensions/registry.h"
#include "platform/platform.h"
#include "state/state.h"
#include "updates/updates.h"

namespace talvine {

inline constexpr int fatal_status = 101;

// What the setup steps hand on to the steps after them.
struct SetupContext {
    platform::AppHandle app;
    std::filesystem::path data_dir{};
    std::shared_ptr<db::Store> store{};
    std::shared_ptr<std::atomic<bool>> clipboard_paused = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<updates::PendingUpdate> pending_update{};
    std::shared_ptr<const extensions::Registry> registry{};
};

struct SetupStep {
    std::string_view name;
    std::function<std::expected<void, std::string>(SetupContext&)> run;
};

// The steps in the order they run; each runs to completion before the next, and the first
// failure ends start-up.
const std::vector<SetupStep>& setup_steps();
[[nodiscard]] std::expected<void, std::string> setup(const platform::AppHandle& app);

// One program per user: two at once would each make a database key (leaving one database
// unreadable) and run two trays and two clipboard monitors. The lock is an exclusive flock on
// "talvine.lock" in the data directory, kept for the life of the process; the kernel releases it
// when the process ends, however it ends.
enum class InstanceLock { Held, HeldByAnother };
inline constexpr std::string_view instance_lock_name = "talvine.lock";
[[nodiscard]] std::expected<InstanceLock, std::string> lock_one_program(const std::filesystem::path& data_dir);

using ContextBuilder = std::function<config::GeneratedContext(config::AssetBundle)>;

// Builds the context on its own thread, installs the command handler, the plugins and the setup
// step, and runs the shell's event loop. Answers the process exit status.
int run(const platform::AppHandle& app, const ContextBuilder& build_context = config::run_inner);

} // namespace talvine
