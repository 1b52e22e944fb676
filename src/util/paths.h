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

}  // namespace talvine::util
