// The redaction rules as predicates over the trimmed text, and the character helpers their
// scanners share. Internal to the redact module. The helpers are inline for ASCII, the common
// case of the scanners' inner loops, and reach ICU's properties only for other characters.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/utf8.h"

namespace talvine::redact::internal {

[[nodiscard]] bool has_jwt(std::string_view text);
[[nodiscard]] bool has_aws_key(std::string_view text);
[[nodiscard]] bool has_api_secret(std::string_view text);
[[nodiscard]] bool has_private_key(std::string_view text);
[[nodiscard]] bool has_password_manager_entry(std::string_view text);
[[nodiscard]] bool is_otp(std::string_view text);
[[nodiscard]] bool is_credit_card(std::string_view text);

[[nodiscard]] inline bool is_ascii(char byte)
{
    return static_cast<unsigned char>(byte) < 0x80;
}

[[nodiscard]] inline bool is_ascii_alnum(char byte)
{
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

[[nodiscard]] bool is_non_ascii_word_char(char32_t c);
[[nodiscard]] bool is_non_ascii_decimal_digit(char32_t c);

// \w: a letter, mark, decimal digit or connector punctuation.
[[nodiscard]] inline bool is_word_char(char32_t c)
{
    if (c < 0x80)
        return is_ascii_alnum(static_cast<char>(c)) || c == U'_';
    return is_non_ascii_word_char(c);
}

// \d: a character of general category Nd.
[[nodiscard]] inline bool is_decimal_digit(char32_t c)
{
    if (c < 0x80)
        return c >= U'0' && c <= U'9';
    return is_non_ascii_decimal_digit(c);
}

using util::utf8::Scalar;

// The scalar value starting at byte offset `at`, which is inside the text.
[[nodiscard]] inline Scalar scalar_at(std::string_view text, std::size_t at)
{
    if (is_ascii(text[at]))
        return {static_cast<char32_t>(text[at]), 1};
    return util::utf8::scalar_at(text, at);
}

// The scalar value ending at byte offset `at`, which is after the first byte.
[[nodiscard]] inline Scalar scalar_before(std::string_view text, std::size_t at)
{
    if (is_ascii(text[at - 1]))
        return {static_cast<char32_t>(text[at - 1]), 1};
    return util::utf8::scalar_before(text, at);
}

// Whether the character ending or starting at byte offset `at` is a word character; the ends of
// the text count as non-word.
[[nodiscard]] inline bool is_word_before(std::string_view text, std::size_t at)
{
    return at > 0 && is_word_char(scalar_before(text, at).value);
}

[[nodiscard]] inline bool is_word_at(std::string_view text, std::size_t at)
{
    return at < text.size() && is_word_char(scalar_at(text, at).value);
}

// \b at byte offset `at`: a word character on exactly one side.
[[nodiscard]] inline bool is_word_boundary(std::string_view text, std::size_t at)
{
    return is_word_before(text, at) != is_word_at(text, at);
}

// The text without leading and trailing White_Space; ill-formed bytes are kept.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

} // namespace talvine::redact::internal
