// Reading the process environment. The program sets no variables while it runs, so a read needs
// no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvine::util {

// getenv(3) as a value: nullopt when the variable is not set.
[[nodiscard]] std::optional<std::string> process_env(std::string_view name);

} // namespace talvine::util
