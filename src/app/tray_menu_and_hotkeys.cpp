// The tray menu and its clicks, and the dispatch of global hotkeys onto their actions.
#include "app/tray_menu_and_hotkeys.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "app/dictation.h"
#include "auth/auth.h"
#include "hotkeys/hotkeys.h"
#include "media/media.h"
#include "panel/main_panel.h"
#include "tts/reading/engine.h"
#include "util/log.h"
#include "util/spawn.h"
#include "util/try.h"

namespace talvine {
namespace {

// Five bars of a sound wave, black on transparent, so the desktop may tint it as a template.
// The file's bytes stay twelve to a line, as dumped.
// clang-format off
constexpr std::uint8_t tray_png[] = {
  0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
  0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x58,
  0x08, 0x06, 0x00, 0x00, 0x00, 0x56, 0x3b, 0xb1, 0xdc, 0x00, 0x00, 0x00,
  0xb9, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xdb, 0x3b, 0x0e, 0x80,
  0x20, 0x10, 0x40, 0x41, 0xee, 0x7f, 0x69, 0xed, 0x2d, 0x88, 0x10, 0x96,
  0xdf, 0xce, 0x4b, 0xec, 0x6c, 0x98, 0x60, 0x02, 0x18, 0x4a, 0x91, 0x24,
  0x49, 0x92, 0x24, 0x65, 0xee, 0xf9, 0x3c, 0xaa, 0xe0, 0x40, 0xfa, 0x81,
  0x03, 0x09, 0x10, 0x20, 0x40, 0x80, 0x00, 0x01, 0x02, 0x74, 0xfb, 0xca,
  0xb8, 0x17, 0xe8, 0x68, 0xc8, 0x96, 0xc1, 0xf6, 0x00, 0x1d, 0x3d, 0xdb,
  0x5a, 0x07, 0x1c, 0xfd, 0x3e, 0x20, 0x40, 0x80, 0x00, 0x01, 0x02, 0x04,
  0x08, 0x10, 0x20, 0x40, 0x6b, 0x81, 0xa2, 0xf6, 0x56, 0xb3, 0x80, 0x42,
  0x21, 0x23, 0xf7, 0x56, 0x33, 0x80, 0x42, 0x67, 0xdb, 0x6e, 0x03, 0xde,
  0xee, 0x93, 0x04, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x00, 0x01, 0x02,
  0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x00, 0x01, 0xba, 0xf0, 0x04, 0xd2,
  0x81, 0x99, 0x23, 0x57, 0x87, 0xf6, 0xfe, 0x6a, 0x00, 0x02, 0x04, 0x08,
  0x10, 0x20, 0x40, 0x80, 0x00, 0x01, 0x3a, 0x17, 0xa9, 0x0c, 0x1a, 0xf0,
  0x15, 0xd7, 0x16, 0x5c, 0x45, 0x58, 0xf4, 0x49, 0xa6, 0x0b, 0x10, 0x20,
  0x40, 0x80, 0x00, 0x01, 0x02, 0x94, 0x12, 0x49, 0x19, 0x57, 0xc6, 0x92,
  0x24, 0x49, 0x92, 0xa4, 0x7a, 0x2f, 0xc9, 0xd1, 0xbe, 0x88, 0x59, 0xe1,
  0x89, 0x5a, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
  0x60, 0x82
};
// clang-format on

platform::MenuItem item(std::string id, std::string text)
{
    // Items are created enabled and nothing here disables one later; what a user may choose is
    // decided by which items build_tray_menu puts in.
    return platform::MenuItem{.id = std::move(id), .text = std::move(text), .enabled = true};
}

// Blocks its thread until the browser answers or the sign-in fails, so it must not run on the main
// thread. The state announced afterwards comes from current_bearer and not from the result: if a
// token was already held and this attempt times out, listeners are still told true.
void sign_in_from_tray(const platform::AppHandle& app)
{
    if (auto signed_in = auth::start_sign_in_blocking(*app); !signed_in)
        util::log_err(shell_tag, "sign-in failed: " + signed_in.error().text());
    // Success or not, the menu and the pages learn the state as it is now.
    auth::notify_auth_changed(app, auth::current_bearer(*app).has_value());
}

void sign_out_from_tray(const platform::AppHandle& app)
{
    // delete_token clears the cache only after the keychain has removed the item. On failure the
    // token is still in use, so returning without a notification keeps "Sign out" in the menu for
    // another try.
    if (auto deleted = auth::delete_token(*app); !deleted) {
        util::log_err(shell_tag, "sign-out failed: " + deleted.error().text());
        return;
    }
    // Must follow the deletion: the notification has the menu rebuilt, and build_tray_menu asks
    // current_bearer again, which by now finds the emptied cache.
    auth::notify_auth_changed(app, false);
}

} // namespace

platform::Menu build_tray_menu(const platform::AppHandle& app)
{
    // Usually answered from the bearer cache; the first call in the process may read the
    // environment and the keychain on the calling thread.
    const bool signed_in = auth::current_bearer(*app).has_value();
    platform::Menu menu;
    // The ids are the contract with on_tray_menu_event, which compares these same strings; an id
    // changed only here gives an item whose click does nothing.
    menu.entries = {
        item("open", "Open Talvine (\u2325V)"),
        platform::MenuSeparator{},
        item("read", "Read selection (\u2325R)"),
        item("stop_reading", "Stop reading (\u2325X)"),
        platform::MenuSeparator{},
        signed_in ? item("sign_out", "Sign out") : item("sign_in", "Sign in to Talvine"),
        platform::MenuSeparator{},
        item("quit", "Quit Talvine"),
    };
    return menu;
}

void rebuild_tray_menu(const platform::AppHandle& app)
{
    platform::Shell& shell = *app->shell;
    if (!shell.has_tray(tray_icon_id))
        return;
    // The shell carries the menu over to the main thread itself.
    if (auto set = shell.set_tray_menu(tray_icon_id, build_tray_menu(app)); !set)
        util::log_err(shell_tag, "tray.set_menu failed: " + set.error().message);
}

// Compares the id with each known one in turn; an unknown id falls through to the end and is
// ignored.
void on_tray_menu_event(const platform::AppHandle& app, const std::string& item_id)
{
    if (item_id == "quit") {
        app->shell->exit(0);
        return;
    }
    if (item_id == "open") {
        panel::show_main_window(app);
        return;
    }
    if (item_id == "read") {
        tts_send(tts::cmd::ReadSelection{});
        return;
    }
    if (item_id == "stop_reading") {
        tts_send(tts::cmd::Stop{});
        return;
    }
    if (item_id == "sign_in") {
        // The sign-in can wait up to 300 seconds for its callback, hence the thread. The lambda
        // copies the handle, because the caller's reference may be gone before the thread ends.
        // Clicks are not merged: a second one starts another sign-in with its own state.
        util::spawn_detached_or_abort(shell_tag, "failed to spawn sign-in thread", [app] { sign_in_from_tray(app); });
        return;
    }
    // The keychain may be slow to answer (a D-Bus round trip, an unlock prompt): never on the
    // main thread.
    if (item_id == "sign_out")
        util::spawn_detached_or_abort(shell_tag, "failed to spawn sign-out thread", [app] { sign_out_from_tray(app); });
}

void on_global_shortcut(const platform::AppHandle& app, const platform::Shortcut& shortcut,
                        platform::ShortcutState state)
{
    // Two lookups lead from chord to action, and either may come up empty: a shortcut that has no
    // combo form, or a combo with no action bound to it. Both are dropped silently.
    const auto combo = hotkeys::from_shortcut(shortcut);
    if (!combo)
        return;
    const auto action = hotkeys::action_for(combo->modifiers, combo->code);
    if (!action)
        return;
    // Any state other than Pressed is treated as a release.
    const bool pressed = state == platform::ShortcutState::Pressed;
    switch (*action) {
    case hotkeys::Action::Popup:
        if (pressed)
            panel::toggle_main_window(app);
        return;
    case hotkeys::Action::Dictate:
        // Dictation is the one action that needs both edges, starting with the press and answering
        // the release. The others act on the press alone, otherwise one keystroke would, for
        // example, toggle the window twice.
        if (pressed)
            on_dictate_press(app);
        else
            on_dictate_release(app);
        return;
    case hotkeys::Action::Read:
        // Unlike the tray's "read" item, which sends ReadSelection, the hotkey sends Toggle.
        if (pressed)
            tts_send(tts::cmd::Toggle{});
        return;
    case hotkeys::Action::Stop:
        if (pressed)
            tts_send(tts::cmd::Stop{});
        return;
    }
}

platform::Plugin global_shortcut_plugin()
{
    auto init = [](const platform::AppHandle& app) -> std::expected<void, std::string> {
        // The handler lives inside the platform; a strong handle in it would keep the platform alive
        // for ever.
        std::weak_ptr<const platform::Platform> weak = app;
        app->shortcuts->set_handler([weak](const platform::Shortcut& shortcut, platform::ShortcutState state) {
            // The locked handle keeps the platform alive for the whole dispatch; once the platform
            // is gone, lock() gives null and the event is dropped.
            if (const auto live = weak.lock())
                on_global_shortcut(live, shortcut, state);
        });
        return {};
    };
    return platform::Plugin{.name = "global-shortcut", .init = std::move(init)};
}

std::expected<config::RgbaImage, std::string> tray_icon_image()
{
    // The image is compiled in, so a failure here means the table above was damaged, not that a
    // file is missing.
    auto decoded = media::png_to_rgba(tray_png);
    if (!decoded)
        return std::unexpected(std::string("tray icon: not a valid PNG"));
    return config::RgbaImage{decoded->width, decoded->height, std::move(decoded->pixels)};
}

std::expected<void, std::string> create_tray_icon(const platform::AppHandle& app)
{
    platform::Menu menu = build_tray_menu(app);
    // TRY returns a decoding error at once, before any tray icon exists.
    config::RgbaImage icon = TRY(tray_icon_image());
    auto created = app->shell->create_tray(platform::TrayIconSpec{
        .id = std::string(tray_icon_id),
        .icon = std::move(icon),
        .icon_as_template = true,
        .menu = std::move(menu),
        .menu_on_left_click = true,
        .on_menu_event = on_tray_menu_event,
    });
    if (!created)
        return std::unexpected(created.error().message);
    // Comes last, so a failed creation leaves no refresh hook behind. From here on, a sign-in or
    // sign-out reaches rebuild_tray_menu through notify_auth_changed.
    install_tray_menu_refresh(rebuild_tray_menu);
    return {};
}

} // namespace talvine
