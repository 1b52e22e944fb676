// The permission manifests of the window shell's namespaces and the grant resolved from the core
// default sets.
#include "config/permissions.h"

#include <algorithm>
#include <array>

#include "util/log.h"

namespace talvine::config {

namespace {

// The one window command of this program's own: the main window holds the keyboard while its
// Settings sheet captures a combo, so a combo another program has grabbed still reaches the page.
constexpr std::string_view keyboard_grab = "set_keyboard_grab";

// One row of the table that builtin_permissions turns into manifests. The name is the manifest's
// key in full, prefix included. The views point at string literals, so rows may outlive the
// function that builds them. An empty defaults list differs from none: the first gives a default
// set that grants nothing, the second no default set.
struct Namespace {
    std::string_view name;
    std::vector<std::string_view> commands;
    // The commands whose allow permission the default set lists; none for no default set.
    std::optional<std::vector<std::string_view>> defaults;
};

// Keeps the order of commands. A left_out name that matches no command has no effect, so a
// misspelt one leaves its command in the result.
std::vector<std::string_view> all_but(const std::vector<std::string_view>& commands,
                                      const std::vector<std::string_view>& left_out)
{
    std::vector<std::string_view> out;
    for (std::string_view command : commands) {
        if (std::ranges::find(left_out, command) == left_out.end())
            out.push_back(command);
    }
    return out;
}

// Builds the table by value on each call. A command must stand in its namespace's command list to
// get permission ids, and in the defaults as well to belong to the default set.
std::vector<Namespace> namespaces()
{
    // The command catalogues, packed by hand.
    // clang-format off
    const std::vector<std::string_view> app = {
        "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier", "name",
        "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", "shell_version", "version"};
    const std::vector<std::string_view> event = {"emit", "emit_to", "listen", "unlisten"};
    const std::vector<std::string_view> image = {"from_bytes", "from_path", "new", "rgba", "size"};
    const std::vector<std::string_view> menu = {
        "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend", "remove",
        "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
        "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"};
    const std::vector<std::string_view> path = {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                                                "resolve_directory"};
    const std::vector<std::string_view> tray = {
        "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
    // The webview and window catalogues are written as two halves, granted and left out. The
    // granted half serves as the default set and both together as the command list, so a new
    // command goes into just one of them.
    const std::vector<std::string_view> webview_granted = {"get_all_webviews", "webview_position", "webview_size",
                                                           "internal_toggle_devtools"};
    const std::vector<std::string_view> webview_left_out = {
        "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
        "webview_close", "webview_hide", "webview_show"};
    const std::vector<std::string_view> window_granted = {
        "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
        "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
        "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
        "scene_identifier", "theme", "title"};
    const std::vector<std::string_view> window_left_out = {
        "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
        "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
        "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
        "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
        "toggle_maximize", "unmaximize", "unminimize"};
    // clang-format on
    std::vector<std::string_view> webview = webview_granted;
    webview.insert(webview.end(), webview_left_out.begin(), webview_left_out.end());
    std::vector<std::string_view> window = window_granted;
    window.insert(window.end(), window_left_out.begin(), window_left_out.end());
    // Added to the full list but not to window_granted, so it gets its permission ids without
    // joining the default set, which would give it to the overlay too.
    window.push_back(keyboard_grab);

    // Only the "core:" rows named in core_default_order lead to grants. The defaults of "updater"
    // are recorded in its manifest but put no key into the allowed table.
    return {
        {"core:app", app,
         all_but(app, {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                       "remove_data_store", "set_app_theme", "set_dock_visibility"})},
        {"core:event", event, std::vector<std::string_view>{"listen", "unlisten", "emit", "emit_to"}},
        {"core:image", image, image},
        {"core:menu", menu, menu},
        {"core:path", path, path},
        {"core:resources", {"close"}, std::vector<std::string_view>{"close"}},
        {"core:tray", tray, tray},
        {"core:webview", webview, webview_granted},
        {"core:window", window, window_granted},
        {"global-shortcut",
         {"is_registered", "register", "register_all", "unregister", "unregister_all"},
         std::vector<std::string_view>{}},
        {"oauth", {"start", "cancel"}, std::nullopt},
        {"updater",
         {"check", "download", "download_and_install", "install"},
         std::vector<std::string_view>{"check", "download", "install", "download_and_install"}},
    };
}

// "allow-" or "deny-" and the command, its underscores written as hyphens.
std::string permission_id(std::string_view prefix, std::string_view command)
{
    // "allow-" and "set_icon" give "allow-set-icon". The ids in a manifest and in its default set
    // both come from here, so they match when looked up.
    std::string id = util::str_cat(prefix, command);
    std::ranges::replace(id, '_', '-');
    return id;
}

// The order of the core default set, which is the order the grant is resolved in.
constexpr std::array<std::string_view, 9> core_default_order = {"path",  "event",     "window", "webview", "app",
                                                                "image", "resources", "menu",   "tray"};

} // namespace

// Walks both strings once and, on a mismatch, returns to the last star and lets it take one more
// character. Pattern "a*c" on "abcc": the star first takes nothing, then "b", then "bc", after
// which the last "c" matches and both strings are used up.
bool glob_matches(std::string_view pattern, std::string_view text)
{
    // Iterative with one backtrack point for the last "*".
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star takes nothing at first: p moves past it while t stays, and resume notes
            // where the text after the star began.
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Earlier stars need no retry, since the last one can take up whatever they would have
            // taken. resume grows each time, so the loop ends.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // With the text used up, stars left in the pattern match nothing: "main*" accepts "main".
    // Anything else left over means no match.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Works in three steps that depend on their order: the "core" manifest with the list of default
// sets, then a manifest for each namespace, then the grant, which reads both back. The lookups use
// at(), which throws when a default set names a namespace or command missing from the table.
// Nothing here fills the denied table.
PermissionAuthority builtin_permissions()
{
    PermissionAuthority authority;
    PermissionManifest core;
    // The optional must hold a list before anything is added to it; the same goes for each
    // manifest below.
    core.default_set.emplace();
    for (std::string_view name : core_default_order)
        core.default_set->push_back(util::str_cat("core:", name, ":default"));
    // These entries name whole sets, such as "core:path:default", not permission ids, so "core"
    // has no permissions of its own.
    authority.manifests.emplace("core", std::move(core));

    for (const Namespace& ns : namespaces()) {
        PermissionManifest manifest;
        for (std::string_view command : ns.commands) {
            // Each command gets two ids, one with it in the allow list and one with it in the deny
            // list. Default sets refer to the allow ids alone.
            manifest.permissions.emplace(permission_id("allow-", command), Permission{{std::string(command)}, {}});
            manifest.permissions.emplace(permission_id("deny-", command), Permission{{}, {std::string(command)}});
        }
        if (ns.defaults) {
            manifest.default_set.emplace();
            for (std::string_view command : *ns.defaults)
                manifest.default_set->push_back(permission_id("allow-", command));
        }
        authority.manifests.emplace(std::string(ns.name), std::move(manifest));
    }

    // The grant: every command of every core default set, to both windows.
    const AccessEntry both{{"main", "overlay"}};
    // Adds only to the allowed table, so the references into the manifests stay good throughout.
    for (const std::string& set : *authority.manifests.at("core").default_set) {
        // "core:path:default" has 17 characters and loses the last 8, leaving the manifest key
        // "core:path". The grant key drops "core:" as well: "plugin:path|basename".
        const std::string ns = set.substr(0, set.size() - std::string_view(":default").size());
        const PermissionManifest& manifest = authority.manifests.at(ns);
        // A namespace without a default set counts as an empty list and grants nothing.
        for (const std::string& id : manifest.default_set.value_or(std::vector<std::string>{})) {
            for (const std::string& command : manifest.permissions.at(id).allow)
                authority.allowed[util::str_cat("plugin:", ns.substr(std::string_view("core:").size()), "|", command)] =
                    {both};
        }
    }
    // Only the main window has the Settings sheet.
    authority.allowed[util::str_cat("plugin:window|", keyboard_grab)] = {AccessEntry{{"main"}}};
    return authority;
}

// Looks the full command up as an exact key; only window labels are matched as patterns. From
// "overlay", "plugin:window|title" passes through the default set,
// "plugin:window|set_keyboard_grab" fails because its entry names "main" alone, and
// "plugin:window|set_focus" fails in either window for want of a key.
std::expected<void, std::string> check_access(const PermissionAuthority& authority, std::string_view command,
                                              std::string_view window, PageOrigin origin)
{
    if (!command.starts_with("plugin:"))
        return {};
    // Both refusals share this text, so the page cannot tell a denied command from one never
    // granted.
    const auto refused = [&] { return std::unexpected(util::str_cat("Command ", command, " not allowed by ACL")); };
    // One matching pattern in one entry is enough; an entry without patterns matches no window.
    auto matches = [&](const std::vector<AccessEntry>& entries) {
        return std::ranges::any_of(entries, [&](const AccessEntry& entry) {
            return std::ranges::any_of(entry.windows,
                                       [&](const std::string& pattern) { return glob_matches(pattern, window); });
        });
    };
    const std::string key(command);
    // Denials come first, so one that matches the window overrides a grant, whatever the page's
    // origin. One for other windows falls through to the grant check.
    if (const auto denied = authority.denied.find(key); denied != authority.denied.end() && matches(denied->second))
        return refused();
    const auto allowed = authority.allowed.find(key);
    // The test for a missing key must stay first, because matches reads the entry found.
    if (allowed == authority.allowed.end() || origin != PageOrigin::Local || !matches(allowed->second))
        return refused();
    return {};
}

} // namespace talvine::config
