// SHA-256 over OpenSSL, for the hashes that tell stored contents apart (clip texts, images).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvine::util {

// The first 16 bytes of SHA-256 over every byte given, as 32 lower-case hex digits; empty when
// OpenSSL cannot hash.
[[nodiscard]] std::string bytes_hash(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string bytes_hash(std::string_view text);

} // namespace talvine::util
