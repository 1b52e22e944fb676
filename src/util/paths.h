// Where per-user data lives, following the XDG base directory rules. The caller passes the
// environment lookup, so tests never read or touch the real home directory.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvine::util {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share when HOME is absolute;
// otherwise the error "no data dir".
[[nodiscard]] std::expected<std::filesystem::path, std::string> user_data_dir(const EnvLookup& getenv);

// user_data_dir() / identifier.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir(const EnvLookup& getenv,
                                                                             std::string_view identifier);

// Makes dir and every missing directory above it with mode 0700 (the XDG rule for directories it
// creates), and keeps dir itself at 0700 when the user owns it: only the user reads what is inside.
// The error is the system's description.
[[nodiscard]] std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

} // namespace talvine::util
