// UTF-8 text: validation, counting, lossy repair, truncation and trimming by Unicode scalar value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvine::util::utf8 {

inline constexpr char32_t replacement_character = U'\uFFFD';

[[nodiscard]] bool is_valid(std::string_view text);

// A byte 10xxxxxx, which only continues a sequence.
[[nodiscard]] constexpr bool is_continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Decodes the scalar value at the front of non-empty text and removes its bytes. An ill-formed
// sequence yields nullopt and removes its maximal subpart (at least one byte), the unit that
// lossy() replaces with one U+FFFD.
[[nodiscard]] std::optional<char32_t> decode_next(std::string_view& text);

// One scalar value of UTF-8 text and the bytes it takes.
struct Scalar {
    char32_t value;
    std::size_t length;
};

// The scalar value starting at byte offset `at`, which is inside the text. An ill-formed sequence
// reads as U+FFFD over its maximal subpart, as decode_next() removes it.
[[nodiscard]] Scalar scalar_at(std::string_view text, std::size_t at);

// The scalar value ending at byte offset `at`, which is after the first byte. A sequence is at
// most four bytes, so the walk back to its lead byte is bounded; an ill-formed ending reads as one
// U+FFFD byte.
[[nodiscard]] Scalar scalar_before(std::string_view text, std::size_t at);

// Unicode scalar values in valid UTF-8.
[[nodiscard]] std::size_t scalar_count(std::string_view text);

// Every ill-formed subsequence becomes U+FFFD (the "maximal subpart" rule of WHATWG and Unicode).
[[nodiscard]] std::string lossy(std::string_view text);
// The size in bytes lossy(text) would have, found without making it.
[[nodiscard]] std::size_t lossy_size(std::string_view text);

// The longest prefix of valid UTF-8 text holding at most max_scalars scalar values.
[[nodiscard]] std::string_view truncate_chars(std::string_view text, std::size_t max_scalars);

// Drops leading and trailing characters with the Unicode White_Space property.
[[nodiscard]] std::string trim(std::string_view text);
// The same, as the part of text that stays.
[[nodiscard]] std::string_view trimmed(std::string_view text);

[[nodiscard]] bool is_white_space(char32_t c);

// Appends c encoded; a value that is not a scalar (a surrogate, or above U+10FFFF) appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

} // namespace talvine::util::utf8
