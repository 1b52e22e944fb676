// Character classes of the redaction rules with their Unicode meaning, from ICU's character
// properties; also the trimming of White_Space, which walks in from both ends and copies nothing.
#include "redact/rules.h"

#include <cstdint>
#include <string_view>

#include <unicode/uchar.h>

#include "util/utf8.h"

namespace talvine::redact::internal {

bool is_non_ascii_word_char(char32_t c)
{
    constexpr std::uint32_t word_categories = U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & word_categories) != 0;
}

bool is_non_ascii_decimal_digit(char32_t c)
{
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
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

} // namespace talvine::redact::internal
