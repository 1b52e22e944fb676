// Installing an update on Linux. The package is a tar.gz whose regular file `talvine` is the new
// program: it is unpacked into a new file beside the running program, synced and renamed over
// it, so the old program stays whole until the new one is in place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/update_package.h"

namespace talvine::platform::linux_desktop {

// The running program's file, read on the first call and kept: the shell asks at start, before an
// update can put another file at that path, and a restart starts whatever is there then.
[[nodiscard]] const std::filesystem::path& running_program();

// Puts the package's program in place of `program`. A folder that cannot be written, a location
// the system's package manager owns, or any failed step answers an error naming the path, and
// leaves the program and its folder as they were.
[[nodiscard]] std::expected<void, std::string> install_program(const platform::UpdatePackage& package,
                                                               const std::filesystem::path& program);

} // namespace talvine::platform::linux_desktop
