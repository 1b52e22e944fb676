// UTF-8 text: validation, counting, lossy repair, truncation and trimming by Unicode scalar value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvine::util::utf8 {

inline constexpr char32_t replacement_character = U'\uFFFD';

[[nodiscard]] bool is_valid(std::string_view text);

// Decodes the scalar value at the front of non-empty text and removes its bytes. An ill-formed
// sequence yields nullopt and removes its maximal subpart (at least one byte), the unit that
// lossy() replaces with one U+FFFD.
[[nodiscard]] std::optional<char32_t> decode_next(std::string_view& text);

// Unicode scalar values in valid UTF-8.
[[nodiscard]] std::size_t scalar_count(std::string_view text);

// Every ill-formed subsequence becomes U+FFFD (the "maximal subpart" rule of WHATWG and Unicode).
[[nodiscard]] std::string lossy(std::string_view text);

// The longest prefix of valid UTF-8 text holding at most max_scalars scalar values.
[[nodiscard]] std::string_view truncate_chars(std::string_view text, std::size_t max_scalars);

// Drops leading and trailing characters with the Unicode White_Space property.
[[nodiscard]] std::string trim(std::string_view text);

[[nodiscard]] bool is_white_space(char32_t c);

// Appends c encoded; a value that is not a scalar (a surrogate, or above U+10FFFF) appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

}  // namespace talvine::util::utf8
