// The per-user data directory.
#include "util/paths.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "util/try.h"

namespace talvine::util {

namespace {

// An empty or relative value is as good as unset (the XDG rules say to ignore relative paths).
std::optional<std::filesystem::path> absolute_from(const EnvLookup& getenv, std::string_view name)
{
    const std::optional<std::string> value = getenv(name);
    if (!value || value->empty())
        return std::nullopt;
    // Only the form of the path is checked here; nothing looks on disk, so the directory may not
    // exist yet.
    std::filesystem::path path(*value);
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

std::unexpected<std::string> system_error(int error)
{
    return std::unexpected(std::error_code(error, std::generic_category()).message());
}

// Anything but exactly 0700 counts, so 0500 is reset as well as 0755. A directory owned by another
// user is left as it is, because chmod is normally the owner's right and would fail here.
bool wider_than_owner_only(const struct stat& status)
{
    return (status.st_mode & 0777) != 0700 && status.st_uid == ::geteuid();
}

} // namespace

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir)
{
    std::filesystem::path partial;
    for (const std::filesystem::path& part : dir) {
        partial /= part;
        // EEXIST also comes back for a plain file. In the middle of the path the next mkdir then
        // fails with ENOTDIR; at the end the S_ISDIR check below catches it.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return system_error(errno);
    }
    struct stat status {};
    // An empty dir skips the loop and fails here with ENOENT.
    if (::stat(dir.c_str(), &status) != 0)
        return system_error(errno);
    if (!S_ISDIR(status.st_mode))
        return system_error(ENOTDIR);
    if (wider_than_owner_only(status) && ::chmod(dir.c_str(), 0700) != 0)
        return system_error(errno);
    return {};
}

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
    // TRY returns early with the "no data dir" error. The identifier must be relative: operator/
    // drops the left side when the right one is absolute.
    return TRY(user_data_dir(getenv)) / identifier;
}

} // namespace talvine::util
