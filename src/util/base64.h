// Standard Base64 (RFC 4648: A-Z, a-z, 0-9, "+", "/") with "=" padding and no line breaks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace talvine::util {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

} // namespace talvine::util
