// The dictation overlay's size and its place under the tray icon, by the rule the main panel is
// placed by.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/shell.h"

namespace talvine::panel {

// Sizes the window `label` as the overlay, 480 × 200 points, and places it under the tray icon,
// or low in the middle of the primary monitor when the tray cannot say where the icon is (with
// neither it stays where it is). Answers the offset in points from the overlay's left edge of the
// tail that points at the icon: within [20, 460], and 240 when the overlay is not under the icon.
[[nodiscard]] std::int64_t place_overlay(platform::Shell& shell, std::string_view label);

} // namespace talvine::panel
