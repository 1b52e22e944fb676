// The main window as a floating panel: kept above other windows, hidden as soon as it loses key
// status, made once at start-up.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace talvine::panel {

// The window that becomes the main panel.
inline constexpr std::string_view main_label = "main";

// The floating-panel support the shell turns on with its plugins, before the setup step.
[[nodiscard]] platform::Plugin plugin();

// Makes the window a floating panel once per label: a window that already is one is left as it
// is. Answers the conversion's error text.
[[nodiscard]] std::expected<void, std::string> from_window(const platform::AppHandle& app, std::string_view label,
                                                           std::function<void()> on_resign_key);

// The start-up step: turns window "main" into the panel that hides itself on losing key status.
// A failed conversion is a console line and leaves a plain window; without a window "main"
// nothing happens. Main thread only.
void install_main_panel(const platform::AppHandle& app);

} // namespace talvine::panel
