// UTF-8 text as Unicode scalar values, with the character classes the text steps use. Bytes that
// are not UTF-8 read as U+FFFD, so no step ever splits inside a sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel_tts::internal {

// One scalar value and the bytes it came from.
struct Scalar {
    char32_t value = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The scalar value starting at byte at (at < text.size()).
[[nodiscard]] Scalar scalar_at(std::string_view text, std::size_t at);
[[nodiscard]] std::vector<Scalar> scalars(std::string_view text);

void append_utf8(std::string& out, char32_t value);

// Unicode's White_Space property.
[[nodiscard]] bool is_white_space(char32_t value);
// Unicode's decimal digits (general category Nd).
[[nodiscard]] bool is_decimal_digit(char32_t value);

[[nodiscard]] std::string_view trim_end(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim(std::string_view text);

} // namespace fendrel_tts::internal
