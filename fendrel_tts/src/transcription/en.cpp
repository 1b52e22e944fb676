/*
 * Turns ARPAbet symbols and plain letters into IPA by table lookup. A symbol is cut into a name
 * and its digits; the digits choose a stress mark and the name chooses the sound, with letter
 * spelling as the fallback for names the table lacks. The lookups return views of string literals,
 * so their results stay valid for the whole program.
 */
#include "fendrel_tts/src/transcription/en.h"

#include <array>
#include <utility>

#include "fendrel_tts/src/text.h"

namespace fendrel_tts::transcription::en {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// SIL has an empty IPA, so it is a known name without sound; a missing row would make arpa_to_ipa
// spell it out as letters.
constexpr std::array<Row, 40> arpa_rows = {{
    {"AA", "ɑ"},  {"AE", "æ"},  {"AH", "ə"},  {"AO", "ɔ"}, {"AW", "aʊ"}, {"AY", "aɪ"}, {"B", "b"},  {"CH", "tʃ"},
    {"D", "d"},   {"DH", "ð"},  {"EH", "ɛ"},  {"ER", "ɝ"}, {"EY", "eɪ"}, {"F", "f"},   {"G", "ɡ"},  {"HH", "h"},
    {"IH", "ɪ"},  {"IY", "i"},  {"JH", "dʒ"}, {"K", "k"},  {"L", "l"},   {"M", "m"},   {"N", "n"},  {"NG", "ŋ"},
    {"OW", "oʊ"}, {"OY", "ɔɪ"}, {"P", "p"},   {"R", "ɹ"},  {"S", "s"},   {"SH", "ʃ"},  {"T", "t"},  {"TH", "θ"},
    {"UH", "ʊ"},  {"UW", "u"},  {"V", "v"},   {"W", "w"},  {"Y", "j"},   {"Z", "z"},   {"ZH", "ʒ"}, {"SIL", ""},
}};

// Lower-case letters by position; the upper-case ones are the same except "A".
constexpr std::array<std::string_view, 26> letter_names = {
    "ɐ",   "bˈi", "sˈi", "dˈi",  "ˈi",  "ˈɛf", "ʤˈi", "ˈAʧ", "ˈI",  "ʤˈA",      "kˈA",  "ˈɛl", "ˈɛm",
    "ˈɛn", "ˈO",  "pˈi", "kjˈu", "ˈɑɹ", "ˈɛs", "tˈi", "jˈu", "vˈi", "dˈʌbᵊlju", "ˈɛks", "wˈI", "zˈi",
};

// The exclamation mark counts as part of a name so that CLICK!, TSK! and TUT! are read whole.
bool is_name_char(char32_t c)
{
    return (c >= U'A' && c <= U'Z') || c == U'!';
}

} // namespace

std::optional<std::string_view> arpa_ipa(std::string_view name)
{
    for (const auto& [arpa, ipa] : arpa_rows) {
        if (arpa == name)
            return ipa;
    }
    return std::nullopt;
}

std::optional<std::string_view> letter_ipa(char32_t letter)
{
    // Must come before the range checks, since position 0 of the table holds the sound for
    // lower-case "a".
    if (letter == U'A')
        return "ˈA";
    if (letter >= U'a' && letter <= U'z')
        return letter_names[letter - U'a'];
    if (letter >= U'A' && letter <= U'Z')
        return letter_names[letter - U'A'];
    return std::nullopt;
}

std::string arpa_to_ipa(std::string_view symbol)
{
    const auto chars = internal::scalars(symbol);
    std::size_t at = 0;
    while (at < chars.size() && !is_name_char(chars[at].value))
        ++at;
    // Text without any capital letter or exclamation mark gives an empty string, so "ah1" yields
    // nothing.
    if (at == chars.size())
        return {};
    const std::size_t name_begin = at;
    while (at < chars.size() && is_name_char(chars[at].value))
        ++at;
    const std::size_t digits_begin = at;
    while (at < chars.size() && internal::is_decimal_digit(chars[at].value))
        ++at;
    // The name has at least one character here, so digits_begin - 1 is a valid index. Scalar
    // positions are turned back into byte offsets to cut the view.
    const std::string_view name =
        symbol.substr(chars[name_begin].begin, chars[digits_begin - 1].end - chars[name_begin].begin);
    // Without digits there is no last digit to take an end from, so that case is handled apart.
    const std::string_view digits =
        digits_begin == at ? std::string_view{}
                           : symbol.substr(chars[digits_begin].begin, chars[at - 1].end - chars[digits_begin].begin);

    // The clicks return before the stress is looked at, so "TSK!1" gives the same as "TSK!".
    if (name == "CLICK!")
        return "ʘ";
    if (name == "TSK!")
        return "ǀ";
    if (name == "TUT!")
        return "ǁ";
    // "AH1" gives the primary stress mark and then "ə". Digits other than exactly 1, 2 or 3, such
    // as 0 or 12, add no mark.
    std::string out = digits == "1" ? "ˈ" : digits == "2" ? "ˌ" : digits == "3" ? "˧" : "";
    // The fallback spells the whole symbol, not just the name, but digits have no letter name:
    // "XY2" becomes "ˌ" followed by "ˈɛks" and "wˈI".
    if (const auto ipa = arpa_ipa(name))
        out += *ipa;
    else
        out += letters_to_ipa(symbol);
    return out;
}

std::string letters_to_ipa(std::string_view text)
{
    std::string out;
    for (const internal::Scalar& c : internal::scalars(text)) {
        if (const auto ipa = letter_ipa(c.value))
            out += *ipa;
    }
    return out;
}

} // namespace fendrel_tts::transcription::en
