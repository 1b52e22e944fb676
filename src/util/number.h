// Reading a number that must be the whole text.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace talvine::util {

// The whole text as std::from_chars reads a T (decimal, no sign for unsigned types, no leading
// "+" or white space); nullopt when it is empty, out of range or followed by anything.
template <class T>
[[nodiscard]] std::optional<T> parse_whole(std::string_view text)
{
    T value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

} // namespace talvine::util
