// Reading hexadecimal digits (percent-escapes, JSON \u escapes).
#pragma once

namespace talvine::util {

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

} // namespace talvine::util
