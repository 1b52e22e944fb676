// The display text of an error, whatever the module's error type: a text is its own display;
// a module's error type gives its exact words with text() (display() in the recogniser).
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace talvine::util {

template <class E>
concept ErrorWithText = requires(const E& error) {
    {
        error.text()
    } -> std::convertible_to<std::string>;
};

template <class E>
concept ErrorWithDisplay = requires(const E& error) {
    {
        error.display()
    } -> std::convertible_to<std::string>;
};

template <class E>
    requires std::convertible_to<const E&, std::string_view> || ErrorWithText<E> || ErrorWithDisplay<E>
[[nodiscard]] std::string error_text(const E& error)
{
    if constexpr (std::convertible_to<const E&, std::string_view>)
        return std::string(std::string_view(error));
    else if constexpr (ErrorWithText<E>)
        return error.text();
    else
        return error.display();
}

} // namespace talvine::util
