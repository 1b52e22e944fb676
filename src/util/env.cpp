/*
 * Copies environment values into strings, so a value taken by take_process_env outlives its
 * unsetenv. A variable set to nothing gives an empty string, not nullopt.
 */
#include "util/env.h"

#include <cstdlib>
#include <string>

namespace talvine::util {

std::optional<std::string> process_env(std::string_view name)
{
    const char* value = std::getenv(std::string(name).c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> take_process_env(std::string_view name)
{
    const std::string key(name);
    std::optional<std::string> value = process_env(key);
    if (value)
        ::unsetenv(key.c_str());
    return value;
}

} // namespace talvine::util
