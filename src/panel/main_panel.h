// Showing, hiding and toggling the main panel, placed under the tray icon.
#pragma once

#include "platform/platform.h"

namespace talvine::panel {

void show_main_window(const platform::AppHandle& app);
void hide_main_window(const platform::AppHandle& app);
void toggle_main_window(const platform::AppHandle& app);

} // namespace talvine::panel
