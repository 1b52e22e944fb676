// Hexadecimal digits: reading one (percent-escapes, JSON \u escapes) and writing bytes as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvine::util {

inline constexpr std::string_view hex_digits = "0123456789abcdef";

// The digit's value, or -1 for a character that is no hex digit.
[[nodiscard]] constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two lower-case hex digits per byte, in byte order.
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex(std::span<const std::byte> bytes);

} // namespace talvine::util
