// Provider manifests: the records a manifest is read into, the strict reader that fills them, and
// the path checks that keep a provider's files inside its own models folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvine::extensions::manifest {

enum class Privacy { Local, Cloud };

// Where a provider's model files come from.
struct DownloadSpec {
    std::string source = {}; // "r2", "url", "hf" or "archive"
    std::string dir = {};    // the provider's own folder in the models directory
    std::optional<std::string> repo = {};
    std::optional<std::string> revision = {};
    std::optional<std::string> base_url = {};
    std::optional<std::string> subdir = {};
    std::vector<std::string> files = {};
    std::optional<std::string> archive = {};
    std::uint32_t size_mb = 0;

    friend bool operator==(const DownloadSpec&, const DownloadSpec&) = default;
};

struct ProviderDef {
    std::string capability = {};
    std::string id = {};
    std::optional<std::string> name = {};
    std::optional<std::string> language = {};
    std::string runtime = {};
    Privacy privacy = Privacy::Local;
    bool needs_network = false;
    std::optional<DownloadSpec> download = {};
    nlohmann::ordered_json params = nullptr; // kept as written, never interpreted
    bool is_default = false;

    // An independent deep copy, for callers that keep a provider beyond a registry lookup.
    [[nodiscard]] ProviderDef clone() const;

    friend bool operator==(const ProviderDef&, const ProviderDef&) = default;
};

struct CommandDef {
    std::string id = {};
    std::string title = {};
    std::string handler = {};
    nlohmann::ordered_json args = nullptr;

    friend bool operator==(const CommandDef&, const CommandDef&) = default;
};

struct HotkeyDef {
    std::string command = {};
    std::string default_value = {};

    friend bool operator==(const HotkeyDef&, const HotkeyDef&) = default;
};

struct Contributions {
    std::vector<ProviderDef> providers = {};
    std::vector<CommandDef> commands = {};
    std::vector<HotkeyDef> hotkeys = {};

    friend bool operator==(const Contributions&, const Contributions&) = default;
};

struct Manifest {
    std::string id = {};
    std::string name = {};
    std::string version = {};
    Contributions contributes;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Reads one manifest text. Strict: a repeated known key, a missing required key, a value of the
// wrong JSON type, a bad "privacy" or "size_mb", an unsafe "dir" or file name, nesting deeper
// than 127 levels outside unknown keys, or anything after the root object fails the whole read.
// Unknown keys are skipped whatever their depth. The error names the key, record or accepted
// values and ends with "at line L column C".
[[nodiscard]] std::expected<Manifest, std::string> read(std::string_view text);

// One normal path component: not empty, not "." or "..", without "/" or NUL.
[[nodiscard]] bool is_plain_name(std::string_view name);

// A relative path of one or more normal components joined by single "/".
[[nodiscard]] bool is_plain_relative_path(std::string_view path);

} // namespace talvine::extensions::manifest
