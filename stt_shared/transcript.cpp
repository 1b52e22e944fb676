/*
 * Decodes the text once into characters with byte offsets, then narrows index ranges over that
 * list and cuts the result out of the original bytes, so ill-formed input passes through
 * unrepaired. ensure_terminal() depends on the order of its steps: white space goes first, an
 * existing mark ends the work, trailing separators go next, and the first word is then looked up
 * in lower case to choose the mark. rms() shares nothing with this, and no call leaves state
 * behind.
 */
#include "stt_shared/transcript.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace stt_shared {

namespace {

constexpr std::array<std::string_view, 25> question_words = {
    "who",  "what", "when", "where", "why", "which", "whose", "whom", "how",   "is",     "are", "am",    "was",
    "were", "do",   "does", "did",   "can", "could", "would", "will", "shall", "should", "may", "might",
};

// One decoded character and where its bytes start and end; ill-formed bytes decode as U+FFFD.
struct Char {
    UChar32 c;
    std::size_t start;
    std::size_t end;
};

std::vector<Char> decoded(std::string_view text)
{
    std::vector<Char> chars;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        const auto start = static_cast<std::size_t>(i);
        UChar32 c = 0;
        // The macro moves i past the bytes it read, at least one, so the loop ends and i is then
        // this character's end offset.
        U8_NEXT_OR_FFFD(data, i, length, c);
        chars.push_back({c, start, static_cast<std::size_t>(i)});
    }
    return chars;
}

// A run of decoded characters, [first, last).
struct Span {
    std::size_t first;
    std::size_t last;

    [[nodiscard]] bool empty() const { return first == last; }
};

std::string_view text_of(std::string_view text, const std::vector<Char>& chars, Span span)
{
    // For an empty span at 0, span.last - 1 would wrap around, and one at the end has span.first
    // equal to chars.size().
    if (span.empty())
        return {};
    return text.substr(chars[span.first].start, chars[span.last - 1].end - chars[span.first].start);
}

bool is_white_space(UChar32 c)
{
    return u_isUWhiteSpace(c);
}

bool is_trailing_separator(UChar32 c)
{
    return c == ' ' || c == ',' || c == ':' || c == ';' || is_white_space(c);
}

// Alphabetic or numeric (categories Nd, Nl, No).
bool is_alphanumeric(UChar32 c)
{
    if (u_isUAlphabetic(c))
        return true;
    const auto category = static_cast<UCharCategory>(u_charType(c));
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_not_alphanumeric(UChar32 c)
{
    return !is_alphanumeric(c);
}

Span trim(const std::vector<Char>& chars, Span span, bool (*drop)(UChar32))
{
    while (!span.empty() && drop(chars[span.first].c))
        ++span.first;
    while (!span.empty() && drop(chars[span.last - 1].c))
        --span.last;
    return span;
}

Span trim_end(const std::vector<Char>& chars, Span span, bool (*drop)(UChar32))
{
    while (!span.empty() && drop(chars[span.last - 1].c))
        --span.last;
    return span;
}

Span first_word(const std::vector<Char>& chars, Span body)
{
    Span word{body.first, body.first};
    while (word.last < body.last && !is_white_space(chars[word.last].c))
        ++word.last;
    return word;
}

std::string lower_case(std::string_view word)
{
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
    // The root locale keeps the result independent of the user's settings: under Turkish rules
    // "IS" would get a dotless i and miss the list.
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool is_question_word(std::string_view word)
{
    for (const std::string_view candidate : question_words) {
        if (word == candidate)
            return true;
    }
    return false;
}

} // namespace

std::string ensure_terminal(std::string_view text)
{
    const std::vector<Char> chars = decoded(text);
    const Span trimmed = trim(chars, {0, chars.size()}, is_white_space);
    if (trimmed.empty())
        return {};
    const std::string_view trimmed_text = text_of(text, chars, trimmed);
    // One byte is enough, since no byte of a multi-byte UTF-8 sequence has an ASCII value.
    const char last = trimmed_text.back();
    if (last == '.' || last == '!' || last == '?')
        return std::string(trimmed_text);
    const Span body = trim_end(chars, trimmed, is_trailing_separator);
    // For "(Who" the bracket goes and "who" is found; "what's" keeps its inner apostrophe, matches
    // nothing and gets ".". Text such as "," leaves body and word empty and becomes ".".
    const Span word = trim(chars, first_word(chars, body), is_not_alphanumeric);
    const char* mark = is_question_word(lower_case(text_of(text, chars, word))) ? "?" : ".";
    return std::string(text_of(text, chars, body)) + mark;
}

float rms(std::span<const float> samples)
{
    // Without samples the division below would be 0 by 0, which gives NaN.
    if (samples.empty())
        return 0.0f;
    float sum = 0.0f;
    for (const float sample : samples) {
        const float square = sample * sample;
        sum += square;
    }
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

} // namespace stt_shared
