// Reading the process environment. The program changes no variable once its threads run (it only
// takes its secrets out first thing in main), so a read needs no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvine::util {

// getenv(3) as a value: nullopt when the variable is not set.
[[nodiscard]] std::optional<std::string> process_env(std::string_view name);

// Reads a variable and removes it from the process environment, so that no program started later
// inherits it. unsetenv races with every getenv: call it only before threads that may read the
// environment run.
[[nodiscard]] std::optional<std::string> take_process_env(std::string_view name);

} // namespace talvine::util
