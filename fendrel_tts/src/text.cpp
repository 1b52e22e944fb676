/*
 * Decodes UTF-8 one scalar value at a time with ICU, and builds whole-text decoding and
 * white-space trimming on that step. Positions are byte offsets into the given text, and the trim
 * functions return views into it, so the text must outlive them.
 */
#include "fendrel_tts/src/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace fendrel_tts::internal {

Scalar scalar_at(std::string_view text, std::size_t at)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto offset = static_cast<std::int32_t>(at);
    UChar32 value = 0;
    // Moves offset past at least one byte even on malformed input, so loops that continue from end
    // always finish. Malformed input gives a negative value, replaced by U+FFFD below.
    U8_NEXT(bytes, offset, length, value);
    return {value < 0 ? U'\uFFFD' : static_cast<char32_t>(value), at, static_cast<std::size_t>(offset)};
}

std::vector<Scalar> scalars(std::string_view text)
{
    std::vector<Scalar> out;
    // The byte count is an upper bound, since each scalar takes at least one byte.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        out.push_back(scalar_at(text, at));
        at = out.back().end;
    }
    return out;
}

void append_utf8(std::string& out, char32_t value)
{
    char buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool failed = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, U8_MAX_LENGTH, static_cast<UChar32>(value), failed);
    // Surrogates and values above U+10FFFF cannot be encoded. U+FFFD can, so the recursion goes
    // one level deep.
    if (failed)
        return append_utf8(out, U'\uFFFD');
    out.append(buffer, static_cast<std::size_t>(length));
}

bool is_white_space(char32_t value)
{
    return u_hasBinaryProperty(static_cast<UChar32>(value), UCHAR_WHITE_SPACE);
}

bool is_decimal_digit(char32_t value)
{
    return u_charType(static_cast<UChar32>(value)) == U_DECIMAL_DIGIT_NUMBER;
}

std::string_view trim_end(std::string_view text)
{
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t begin = end - 1;
        // Steps back over continuation bytes to a possible lead byte. For "a" followed by U+3000,
        // bytes 61 E3 80 80, begin goes from 3 to 1 and the next round continues with end at 1.
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        const Scalar last = scalar_at(text, begin);
        // A scalar that does not reach end means stray bytes follow it; they are not white space,
        // so trimming stops.
        if (last.end != end || !is_white_space(last.value))
            break;
        end = begin;
    }
    return text.substr(0, end);
}

std::string_view trim_start(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const Scalar next = scalar_at(text, at);
        if (!is_white_space(next.value))
            break;
        at = next.end;
    }
    return text.substr(at);
}

std::string_view trim(std::string_view text)
{
    return trim_end(trim_start(text));
}

} // namespace fendrel_tts::internal
