// Character classes of the redaction rules with their Unicode meaning, from ICU's character
// properties, and reading UTF-8 text backwards and forwards from a byte offset; also the trimming
// of White_Space, which walks in from both ends and copies nothing.
#include "redact/rules.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <unicode/uchar.h>

#include "util/utf8.h"

namespace talvine::redact::internal {

namespace {

constexpr char32_t replacement = util::utf8::replacement_character;
constexpr std::size_t max_sequence = 4;

bool is_continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

bool is_non_ascii_word_char(char32_t c)
{
    constexpr std::uint32_t word_categories = U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & word_categories) != 0;
}

bool is_non_ascii_decimal_digit(char32_t c)
{
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

Scalar non_ascii_scalar_at(std::string_view text, std::size_t at)
{
    std::string_view rest = text.substr(at);
    const std::optional<char32_t> c = util::utf8::decode_next(rest);
    return {c.value_or(replacement), text.size() - at - rest.size()};
}

// A sequence is at most four bytes, so the walk back to its lead byte is bounded.
Scalar non_ascii_scalar_before(std::string_view text, std::size_t at)
{
    std::size_t lead = at - 1;
    while (lead > 0 && at - lead < max_sequence && is_continuation(text[lead]))
        --lead;
    std::string_view rest = text.substr(lead, at - lead);
    const std::optional<char32_t> c = util::utf8::decode_next(rest);
    if (!c || !rest.empty())
        return {replacement, 1};
    return {*c, at - lead};
}

std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        const Scalar c = scalar_at(text, 0);
        if (!util::utf8::is_white_space(c.value))
            break;
        text.remove_prefix(c.length);
    }
    while (!text.empty()) {
        const Scalar c = scalar_before(text, text.size());
        if (!util::utf8::is_white_space(c.value))
            break;
        text.remove_suffix(c.length);
    }
    return text;
}

}  // namespace talvine::redact::internal
