/*
 * Turns one sentence into phoneme text in a single left-to-right pass. g2p first spells out the
 * first number, so that its numerals join the Chinese characters beside them, then cuts the result
 * into maximal runs of one kind, chosen by run_kind and extended by continues. Each run is
 * converted and appended to one shared output string. Several steps look at that string's end to
 * decide on spaces, so runs must be handled in order.
 */
#include "fendrel_tts/src/g2p.h"

#include <array>
#include <charconv>
#include <optional>

#include <unicode/uchar.h>

#include "fendrel_tts/src/g2p/v10.h"
#include "fendrel_tts/src/g2p/v11.h"
#include "fendrel_tts/src/g2p/word2ipa_en.h"
#include "fendrel_tts/src/text.h"
#include "fendrel_tts/src/zh/numerals.h"
#include "util/try.h"

namespace fendrel_tts::g2p {

namespace {

using internal::Scalar;

bool is_chinese(char32_t c)
{
    // An ideograph outside this range, such as U+3400, fits no run kind and is dropped by g2p.
    return c >= U'\u4E00' && c <= U'\u9FFF';
}

// Chinese and full-width punctuation that forms runs of its own.
bool is_chinese_punctuation(char32_t c)
{
    // U+00B7 also lies in the Latin-1 range, so the order of tests in run_kind matters: it starts
    // a punctuation run, yet inside a Latin-1 run continues keeps it there.
    static constexpr std::array<char32_t, 26> marks = {
        U'\uFF0C', U'\u3002', U'\uFF1A', U'\u00B7', U'\uFF1F', U'\u3001', U'\uFF01', U'\u300A', U'\u300B',
        U'\uFF08', U'\uFF09', U'\u3010', U'\u3011', U'\u3016', U'\u3017', U'\u3014', U'\u3015', U'\u201C',
        U'\u201D', U'\u2018', U'\u2019', U'\u3008', U'\u3009', U'\u2026', U'\u2014', U'\u3000',
    };
    for (const char32_t mark : marks) {
        if (mark == c)
            return true;
    }
    return false;
}

// Unicode word characters (alphabetic, marks, decimal digits, connector punctuation, joiners).
bool is_word_char(char32_t c)
{
    const auto value = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(value, UCHAR_ALPHABETIC) || u_hasBinaryProperty(value, UCHAR_JOIN_CONTROL))
        return true;
    switch (u_charType(value)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

// The same test for Latin-1, made once.
bool is_latin1_word_char(char32_t c)
{
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> out{};
        for (char32_t ch = 0; ch < 256; ++ch)
            out[ch] = is_word_char(ch);
        return out;
    }();
    return c < 256 && table[c];
}

bool is_ascii_letter(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool ends_with_space(const std::string& out)
{
    return !out.empty() && out.back() == ' ';
}

// A token of a Latin-1 run: a word (English conversion), a space run after a space (its leading
// white space dropped), or anything else unchanged.
std::expected<void, G2PError> append_latin1_token(std::string& out, std::string_view token,
                                                  const PronunciationChooser& choose)
{
    // The token must not be empty. A Latin-1 letter such as é starts with a UTF-8 lead byte, fails
    // the ASCII test below and is appended unchanged, as is a token that starts with a digit.
    const char first = token.front();
    // The apostrophe and hyphen are not word characters but still go to word2ipa_en: don't arrives
    // as don, ' and t, each converted on its own.
    if (first == '\'' || first == '-' || first == '_' || is_ascii_letter(static_cast<unsigned char>(first))) {
        // Puts a space between a mark and a word glued to it: for a,b the output ends in a comma
        // when b arrives, so a space goes in before b's phonemes.
        const std::string_view trimmed = internal::trim_end(out);
        if (!trimmed.empty() && std::string_view(",.!?").find(trimmed.back()) != std::string_view::npos &&
            !ends_with_space(out))
            out += ' ';
        out += TRY(word2ipa_en(token, choose));
        return {};
    }
    if (first == ' ' && ends_with_space(out)) {
        out += internal::trim_start(token);
        return {};
    }
    out += token;
    return {};
}

std::expected<void, G2PError> append_latin1_run(std::string& out, std::string_view run,
                                                const PronunciationChooser& choose)
{
    for (std::size_t begin = 0; begin < run.size();) {
        // The first character fixes the token's class and the token grows while the class holds,
        // so "hello, world" yields hello, then comma and space, then world.
        const bool word = is_latin1_word_char(internal::scalar_at(run, begin).value);
        std::size_t end = internal::scalar_at(run, begin).end;
        while (end < run.size()) {
            const Scalar next = internal::scalar_at(run, end);
            if (is_latin1_word_char(next.value) != word)
                break;
            end = next.end;
        }
        if (auto appended = append_latin1_token(out, run.substr(begin, end - begin), choose); !appended)
            return appended;
        begin = end;
    }
    return {};
}

// The three kinds of run the text is split into, in the order a run's first character is tried.
enum class Run { Chinese, Punctuation, Latin1 };

std::optional<Run> run_kind(char32_t c)
{
    if (is_chinese(c))
        return Run::Chinese;
    if (is_chinese_punctuation(c))
        return Run::Punctuation;
    if (c <= 0xFF)
        return Run::Latin1;
    return std::nullopt;
}

bool continues(Run kind, char32_t c)
{
    switch (kind) {
    case Run::Chinese:
        return is_chinese(c);
    case Run::Punctuation:
        return is_chinese_punctuation(c);
    case Run::Latin1:
        return c <= 0xFF;
    }
    return false;
}

std::expected<void, G2PError> append_chinese_run(std::string& out, const std::string& run, ModelVersion version)
{
    switch (version) {
    case ModelVersion::V10:
        return v10::convert_run(run, out);
    case ModelVersion::V11:
        // V11 output is set off by spaces on both sides; the front one is left out at the start of
        // the output or after an existing space.
        if (!out.empty() && !ends_with_space(out))
            out += ' ';
        out += v11::g2p(run, v11::Erhua::On);
        out += ' ';
        return {};
    }
    return {};
}

} // namespace

std::string to_half_shape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Scalar c = internal::scalar_at(text, at);
        at = c.end;
        // clang-format off
        switch (c.value) {
        case U'\uFF01': out += '!'; break;
        case U'\uFF08': out += '('; break;
        case U'\uFF09': out += ')'; break;
        case U'\uFF0C': out += ','; break;
        case U'\uFF1A': out += ':'; break;
        case U'\uFF1B': out += ';'; break;
        case U'\uFF1F': out += '?'; break;
        case U'\u3001': out += ','; break;
        case U'\u3002': out += '.'; break;
        case U'\u00AB':
        case U'\u300A': out += "\u201C"; break;
        case U'\u00BB':
        case U'\u300B': out += "\u201D"; break;
        default: out.append(text.substr(c.begin, c.end - c.begin));
        }
        // clang-format on
    }
    return out;
}

std::string rewrite_first_number(std::string_view text)
{
    const std::vector<Scalar> chars = internal::scalars(text);
    std::size_t i = 0;
    // A sign is not part of the match, so in -5 the hyphen stays in front of the numerals.
    while (i < chars.size() && !internal::is_decimal_digit(chars[i].value))
        ++i;
    if (i == chars.size())
        return std::string(text);
    std::size_t j = i;
    while (j < chars.size() && internal::is_decimal_digit(chars[j].value))
        ++j;
    // The point counts only with a digit after it: 3.14 is taken whole, while in "3. " the match
    // ends at 3 and the point stays as text.
    if (j + 1 < chars.size() && chars[j].value == U'.' && internal::is_decimal_digit(chars[j + 1].value)) {
        j += 1;
        while (j < chars.size() && internal::is_decimal_digit(chars[j].value))
            ++j;
    }
    const std::size_t begin = chars[i].begin;
    const std::size_t end = chars[j - 1].end;
    const std::string_view number = text.substr(begin, end - begin);
    // Only ASCII digits read as a number; other decimal digits leave the match as it is.
    double value = 0;
    const auto [parsed_end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // An ASCII 1 followed by a full-width 2 parses without error but stops early, so the end is
    // checked too. The text is then returned as it was, without trying a later number.
    if (error != std::errc() || parsed_end != number.data() + number.size())
        return std::string(text);
    const auto written = zh::numerals(value);
    if (!written)
        return std::string(text);
    std::string out(text.substr(0, begin));
    out += *written;
    out += text.substr(end);
    return out;
}

std::expected<std::string, G2PError> g2p(std::string_view text, ModelVersion version,
                                         const PronunciationChooser& choose)
{
    const std::string rewritten = rewrite_first_number(text);
    const std::string_view source(rewritten);
    std::string out;
    out.reserve(source.size() * 2);
    for (std::size_t at = 0; at < source.size();) {
        const Scalar first = internal::scalar_at(source, at);
        const std::optional<Run> kind = run_kind(first.value);
        if (!kind) {
            // A skipped character still ends the run before it, so the text on its two sides is
            // converted as separate runs.
            at = first.end;
            continue;
        }
        std::size_t end = first.end;
        while (end < source.size()) {
            const Scalar next = internal::scalar_at(source, end);
            if (!continues(*kind, next.value))
                break;
            end = next.end;
        }
        const std::string_view run = source.substr(at, end - at);
        at = end;

        switch (*kind) {
        case Run::Chinese:
            TRY(append_chinese_run(out, to_half_shape(run), version));
            break;
        case Run::Punctuation:
            // The mark attaches to the text before it: trailing space, such as the one a V11 run
            // leaves, is cut first, and one space is added after the marks.
            out.resize(internal::trim_end(out).size());
            out += to_half_shape(run);
            out += ' ';
            break;
        case Run::Latin1:
            TRY(append_latin1_run(out, run, choose));
            break;
        }
    }
    return std::string(internal::trim(out));
}

} // namespace fendrel_tts::g2p
