// The hotkey, account and update commands: rebinding a hotkey and storing it, the browser
// sign-in and the sign-out, the pending update, and installing an update with a restart.
#include "auth/auth.h"
#include "commands/internal.h"
#include "platform/events.h"
#include "util/spawn.h"
#include "util/thread_pool.h"
#include "util/try.h"

namespace talvine::commands {

nlohmann::ordered_json to_json(const HotkeyInfo& info)
{
    return {{"action", info.action}, {"combo", info.combo}, {"display", info.display}};
}

namespace internal {

HotkeyInfo hotkey_info(const hotkeys::Binding& binding)
{
    return HotkeyInfo{std::string(hotkeys::action_name(binding.action)),
                      hotkeys::serialize_combo(binding.modifiers, binding.code),
                      hotkeys::display_combo(binding.modifiers, binding.code)};
}

namespace {

constexpr std::string_view updates_tag = "updates";

std::expected<hotkeys::Action, std::string> action_named(std::string_view name)
{
    const auto action = hotkeys::action_from_name(name);
    if (!action)
        return std::unexpected(std::string("Unknown action"));
    return *action;
}

// Swaps the live binding, stores it and tells every window. A binding that cannot be stored is
// put back as it was, so what is live is always what the next start loads.
Answer bind_now(const platform::AppHandle& app, db::Store& store, hotkeys::Action action, hotkeys::Combo combo)
{
    const std::vector<hotkeys::Binding> before = hotkeys::snapshot();
    const hotkeys::Binding binding = TRY(hotkeys::rebind(app, action, combo.modifiers, combo.code));
    if (auto persisted = hotkeys::persist_binding(store, binding); !persisted) {
        if (auto restored = hotkeys::restore(app, before); !restored)
            util::log_err(shell_tag, "hotkey restore failed: " + restored.error());
        return std::unexpected(std::move(persisted.error()));
    }
    const nlohmann::ordered_json info = to_json(hotkey_info(binding));
    (void)app->shell->emit(platform::events::hotkeys_changed, info);
    return info;
}

// The swap waits for the OS, so it runs on the hotkeys' thread, in the order the calls came, and
// the page is answered from there.
Answer bind(Call& call, std::shared_ptr<db::Store> store, hotkeys::Action action, hotkeys::Combo combo)
{
    hotkeys::post_in_order(
        [app = call.app(), store = std::move(store), action, combo, responder = call.defer()]() mutable {
            responder.answer(bind_now(app, *store, action, combo));
        });
    return null_answer();
}

Answer set_hotkey(Call& call)
{
    const auto state = TRY(call.state());
    const std::string action_text = TRY(call.text("action"));
    const std::string combo_text = TRY(call.text("combo"));
    const hotkeys::Action action = TRY(action_named(action_text));
    const hotkeys::Combo combo = TRY(hotkeys::parse_combo(combo_text));
    return bind(call, state->store, action, combo);
}

Answer reset_hotkey(Call& call)
{
    const auto state = TRY(call.state());
    const std::string action_text = TRY(call.text("action"));
    const hotkeys::Action action = TRY(action_named(action_text));
    const hotkeys::Binding fallback = hotkeys::default_binding(action);
    return bind(call, state->store, action, hotkeys::Combo{fallback.modifiers, fallback.code});
}

// The sign-in waits for the browser for up to 300 s on a thread of its own.
Answer sign_in_start(Call& call)
{
    TRY_CONTEXT(util::spawn_detached([app = call.app()] {
                    if (auto signed_in = auth::start_sign_in_blocking(*app); !signed_in) {
                        util::log_err(shell_tag, "sign-in failed: " + signed_in.error().text());
                        return;
                    }
                    auth::notify_auth_changed(app, true);
                }),
                "failed to spawn sign-in thread: ");
    return null_answer();
}

// The keychain may be slow or ask the user to unlock it, so the delete runs on the blocking pool
// and the page is answered from there: null, or the keychain's failure.
Answer sign_out_now(Call& call)
{
    util::blocking_pool().post([app = call.app(), responder = call.defer()]() mutable {
        if (auto deleted = auth::delete_token(*app); !deleted) {
            const std::string text = deleted.error().text();
            util::log_err(shell_tag, "sign-out failed: " + text);
            responder.reject(text);
            return;
        }
        auth::notify_auth_changed(app, false);
        responder.resolve(nullptr);
    });
    return null_answer();
}

Answer get_pending_update(Call& call)
{
    const auto state = TRY(call.state());
    const auto pending =
        state->pending_update->with([](const std::optional<updates::UpdateInfo>& info) { return info; });
    if (!pending)
        return null_answer();
    return updates::to_json(*pending);
}

// A fresh check, the download, the signature, the install and the restart. Success is never
// answered, as the process ends.
Answer install_now(Call& call)
{
    const platform::AppHandle& app = call.app();
    const std::shared_ptr<platform::Updater> updater = TRY(app->shell->updater());
    const std::optional<platform::Release> release = TRY(updater->check());
    if (!release)
        return std::unexpected(std::string("no update available"));
    {
        // The package's file is closed, and so gone, before the restart.
        const platform::UpdatePackage package = TRY(updater->download(*release));
        TRY(updater->verify(package, release->signature));
        TRY(updater->install(package));
    }
    const platform::Responder unanswered = call.defer();
    app->shell->restart();
    return null_answer();
}

// A task of its own. The page may be gone by the time an install fails, so the reason goes to the
// console as well as to the caller.
Answer install_update(Call& call)
{
    Answer answer = install_now(call);
    if (!answer)
        util::log_err(updates_tag, "install failed: " + answer.error());
    return answer;
}

constexpr Command commands[] = {
    {"set_hotkey", Mode::Sync, set_hotkey},
    {"reset_hotkey", Mode::Sync, reset_hotkey},
    {"sign_in_start", Mode::Sync, sign_in_start},
    {"sign_out_now", Mode::Sync, sign_out_now},
    {"get_pending_update", Mode::Sync, get_pending_update},
    {"install_update", Mode::Async, install_update},
};

} // namespace

std::span<const Command> account_commands()
{
    return commands;
}

} // namespace internal

} // namespace talvine::commands
