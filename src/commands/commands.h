// The command surface: the single entry for the commands that pages invoke, the records the
// commands answer with, and the on-device warm-up the settings commands start.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "db/store.h"
#include "extensions/registry.h"
#include "platform/shell.h"
#include "search/search.h"

namespace talvine::commands {

// Serves the commands by their exact names and answers through the invocation's responder,
// at once or, for the asynchronous ones, later from their task. Answers false for any other name,
// which the shell rejects as not found. Main thread.
bool dispatch(platform::Invocation&& call);

// The history table an argument `kind` names: exactly "clip" or "dictation".
enum class KindArg { Clip, Dictation };
[[nodiscard]] db::RowKind row_kind(KindArg kind);

// One result of semantic_search: {"id", "score"}, the score null when it is not finite.
using ScoredRow = search::ScoredRow;
[[nodiscard]] nlohmann::ordered_json to_json(const ScoredRow& row);

struct TtsSettings {
    std::string voice;
    float speed = 1.0f;
};
[[nodiscard]] nlohmann::ordered_json to_json(const TtsSettings& settings);

struct OnDeviceInfo {
    bool enabled = false;
    std::string language;
    std::uint32_t download_mb = 0;
};
[[nodiscard]] nlohmann::ordered_json to_json(const OnDeviceInfo& info);

// One downloadable model of list_assets.
struct AssetInfo {
    std::string dir;
    std::string label;
    bool downloaded = false;
    std::uint32_t size_mb = 0;
};
[[nodiscard]] nlohmann::ordered_json to_json(const AssetInfo& asset);

// One hotkey as the pages see it; also the payload of hotkeys:changed.
struct HotkeyInfo {
    std::string action;
    std::string combo;
    std::string display;

    friend bool operator==(const HotkeyInfo&, const HotkeyInfo&) = default;
};
[[nodiscard]] nlohmann::ordered_json to_json(const HotkeyInfo& info);

// With on-device mode on, starts loading the active on-device dictation engine and fetching the
// read-aloud model on threads of their own; returns at once and reports nothing.
void warm_on_device(db::Store& store, const extensions::Registry& registry);

} // namespace talvine::commands
