// Which of the window shell's own commands ("plugin:<namespace>|<command>") a page may invoke:
// the permission manifests of every namespace, the grant resolved from them, and the check the
// shell runs before such a command. The program's own commands are outside this table.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvine::config {

// One permission; every one in the tables names exactly one command.
struct Permission {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionManifest {
    // The "default" set: permission ids, or for "core" other namespaces' default sets. None when
    // the namespace has no default set.
    std::optional<std::vector<std::string>> default_set;
    std::map<std::string, Permission> permissions; // by id
};

// Who may use one granted key: pages the shell serves itself, in a window whose label matches.
struct AccessEntry {
    std::vector<std::string> windows; // glob patterns
};

struct PermissionAuthority {
    std::map<std::string, PermissionManifest> manifests;     // by namespace
    std::map<std::string, std::vector<AccessEntry>> allowed; // by "plugin:<ns>|<command>"
    std::map<std::string, std::vector<AccessEntry>> denied;
};

// The built-in tables: the manifests, the core default sets granted to "main" and "overlay",
// and the window's keyboard grab granted to "main".
[[nodiscard]] PermissionAuthority builtin_permissions();

enum class PageOrigin { Local, Remote };

// Lets through every command without the "plugin:" prefix; a shell command only when the grant
// has an entry for its key that matches the window and the page is local. The refusal is the
// text the page's invoke fails with: "Command <name> not allowed by ACL".
[[nodiscard]] std::expected<void, std::string> check_access(const PermissionAuthority& authority,
                                                            std::string_view command, std::string_view window,
                                                            PageOrigin origin);

// A label against a window pattern: "*" any run of characters, "?" any one.
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view text);

} // namespace talvine::config
