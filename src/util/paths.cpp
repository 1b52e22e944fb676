// The per-user data directory.
#include "util/paths.h"

#include "util/try.h"

namespace talvine::util {

namespace {

// An empty or relative value is as good as unset (the XDG rules say to ignore relative paths).
std::optional<std::filesystem::path> absolute_from(const EnvLookup& getenv, std::string_view name)
{
    const std::optional<std::string> value = getenv(name);
    if (!value || value->empty())
        return std::nullopt;
    std::filesystem::path path(*value);
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_dir(const EnvLookup& getenv)
{
    if (auto data_home = absolute_from(getenv, "XDG_DATA_HOME"))
        return *std::move(data_home);
    if (auto home = absolute_from(getenv, "HOME"))
        return *home / ".local" / "share";
    return std::unexpected(std::string("no data dir"));
}

std::expected<std::filesystem::path, std::string> app_data_dir(const EnvLookup& getenv, std::string_view identifier)
{
    return TRY(user_data_dir(getenv)) / identifier;
}

}  // namespace talvine::util
