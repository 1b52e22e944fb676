#include "util/env.h"

#include <cstdlib>

namespace talvine::util {

std::optional<std::string> process_env(std::string_view name)
{
    const char* value = std::getenv(std::string(name).c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

} // namespace talvine::util
