// The shell's answers to the user outside any window: the tray menu with its clicks, and the
// global hotkeys with their presses and releases.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/context.h"
#include "platform/platform.h"
#include "state/state.h"

namespace talvine {

// The entries of the tray menu, with "Sign in" or "Sign out" by whether a token is present
// now. The labels name the default hotkeys whatever the current bindings are.
[[nodiscard]] platform::Menu build_tray_menu(const platform::AppHandle& app);

// Rebuilds the menu of the tray icon from the signed-in state; nothing while there is no icon.
// Callable from any thread. create_tray_icon installs it as the hook behind refresh_tray_menu.
void rebuild_tray_menu(const platform::AppHandle& app);

// Carries out a clicked tray item. Main thread; slow work goes to threads of its own.
void on_tray_menu_event(const platform::AppHandle& app, const std::string& item_id);

// Dispatches a press or release of a registered chord on the action bound to it. Main thread.
void on_global_shortcut(const platform::AppHandle& app, const platform::Shortcut& shortcut,
                        platform::ShortcutState state);

// The global-shortcut plugin: installs on_global_shortcut as the one handler of every chord.
[[nodiscard]] platform::Plugin global_shortcut_plugin();

// The built-in tray image (a 72 × 88 template image), decoded.
[[nodiscard]] std::expected<config::RgbaImage, std::string> tray_icon_image();

// Builds the menu, decodes the image and creates the tray icon with on_tray_menu_event, and from
// then on lets refresh_tray_menu rebuild its menu; each failure is the answer.
[[nodiscard]] std::expected<void, std::string> create_tray_icon(const platform::AppHandle& app);

} // namespace talvine
