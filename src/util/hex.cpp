/*
 * Writes bytes as hex text, high half first: 0xa7 becomes "a7". Both overloads share one loop, and
 * no bytes give an empty string.
 */
#include "util/hex.h"

namespace talvine::util {

std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string text(2 * bytes.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = hex_digits[bytes[i] >> 4];
        text[2 * i + 1] = hex_digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string hex(std::span<const std::byte> bytes)
{
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace talvine::util
