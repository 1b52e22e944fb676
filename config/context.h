// The built-in record the window shell starts from: names, the two window descriptions, updater
// settings, package information, the default window icon and the page assets. Every value is a
// constant of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/permissions.h"

namespace talvine::config {

// One window as the shell creates it. Sizes are logical points; an empty optional leaves the
// shell's default.
struct WindowSpec {
    std::string label;
    bool create = true;
    std::string url;
    bool drag_drop_enabled = true;
    bool center = false;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool shadow = true;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    bool general_autofill_enabled = true;
};

// The built-in page files: each stored Brotli-compressed under its absolute path.
struct AssetBundle {
    struct Entry {
        std::string path;
        std::vector<std::uint8_t> brotli;
    };
    std::vector<Entry> entries;
    std::vector<std::string> global_script_hashes;
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints; // placeholders kept literally; the updater fills them
    std::string pubkey;                 // minisign public key file, Base64
};

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The bundle identifier: the name of the data directory and the keychain service.
inline constexpr std::string_view bundle_identifier = "com.talvine.desktop";

struct Configuration {
    std::string display_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSpec> windows;
    std::string dev_server_url;
    std::string frontend_dir;
    std::vector<std::string> icon_files;
    bool private_window_api = true;
    bool global_page_api = false;
    // Plugin settings by plugin name; "updater" holds {"endpoints": [...], "pubkey": "..."}.
    nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
};

struct GeneratedContext {
    Configuration config;
    AssetBundle assets;
    RgbaImage default_window_icon;
    PackageInfo package;
    UpdaterSettings updater; // the "updater" plugin settings, read back as a record
    PermissionAuthority permissions;
};

// Builds the context from the page assets. Straight-line code over constants: it has no error
// result, and start-up treats a failure inside it as fatal.
GeneratedContext run_inner(AssetBundle assets);

// The page files built into the program: every file of ui/ but its tests, under "/" and its path.
// The definition is generated at build time.
AssetBundle builtin_assets();

// One answer of the page protocol.
struct Asset {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

// What the page protocol serves for a request path. The path is percent-decoded and then tried
// as itself, with ".html", with "/index.html", and last as "/index.html", so a page never meets a
// missing file; none only when nothing on that chain is stored or decodes. The MIME type comes
// from the content when it tells one, else from the extension.
[[nodiscard]] std::optional<Asset> get_asset(const AssetBundle& bundle, std::string_view request_path);

// The file stored under exactly this path ("/desktop-bridge.js"), with its MIME type as above;
// none when no such file is stored or it does not decode.
[[nodiscard]] std::optional<Asset> get_file(const AssetBundle& bundle, std::string_view path);

} // namespace talvine::config
