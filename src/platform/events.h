// The names of the events the application emits to its pages, for every emitter and test; the
// pages under ui/ subscribe by the same strings.
#pragma once

#include <string_view>

namespace talvine::platform::events {

inline constexpr std::string_view auth_changed = "auth:changed";
inline constexpr std::string_view clipboard_blocked = "clipboard:blocked";
inline constexpr std::string_view clipboard_new = "clipboard:new";
inline constexpr std::string_view dictation_appended = "dictation:appended";
inline constexpr std::string_view dictation_interim = "dictation:interim";
inline constexpr std::string_view dictation_start = "dictation:start";
inline constexpr std::string_view hotkeys_changed = "hotkeys:changed";
inline constexpr std::string_view model_done = "model:done";
inline constexpr std::string_view model_error = "model:error";
inline constexpr std::string_view model_progress = "model:progress";
inline constexpr std::string_view tts_state = "tts:state";
inline constexpr std::string_view update_available = "update:available";
inline constexpr std::string_view window_shown = "window:shown";

} // namespace talvine::platform::events
