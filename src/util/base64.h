// Standard Base64 (RFC 4648: A-Z, a-z, 0-9, "+", "/") with "=" padding and no line breaks, and its
// strict inverse: only the canonical encoding of some byte sequence decodes (no white space, no
// missing padding, no stray trailing bits).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvine::util {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// The error describes the first fault by offset only, never by content: the text may be a secret.
// The re-encoding made for the canonical check is wiped.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

} // namespace talvine::util
