/*
 * Turns one pinyin syllable, with an optional tone digit at its end, into its possible IPA
 * pronunciations. The digit is taken off first, then shortened and zero-initial spellings are
 * expanded to the full finals the tables use. Whole-syllable tables are tried before the syllable
 * is split into initial and final. The pronunciations of both parts are then combined, with tone
 * marks put in place of the 0 in the table pieces. The tables are built on first use and only read
 * afterwards.
 */
#include "fendrel_tts/src/transcription/zh.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "fendrel_tts/src/text.h"

namespace fendrel_tts::transcription::zh {

namespace {

// A table row: the key and its pronunciations, each a list of pieces.
struct Row {
    std::string_view key;
    std::vector<Pronunciation> pronunciations;
};

using Table = std::vector<Row>;

// Several entries in a row are alternatives, as with "h" and "r". No onset piece contains a 0, so
// the tone lands on the final alone.
const Table& onsets()
{
    static const Table table = {
        {"b", {{"p"}}},        {"p", {{"pʰ"}}}, {"m", {{"m"}}},        {"f", {{"f"}}}, {"d", {{"t"}}},
        {"t", {{"tʰ"}}},       {"n", {{"n"}}},  {"l", {{"l"}}},        {"g", {{"k"}}}, {"k", {{"kʰ"}}},
        {"h", {{"x"}, {"h"}}}, {"j", {{"ʨ"}}},  {"q", {{"ʨʰ"}}},       {"x", {{"ɕ"}}}, {"zh", {{"ꭧ"}}},
        {"ch", {{"ꭧʰ"}}},      {"sh", {{"ʂ"}}}, {"r", {{"ɻ"}, {"ʐ"}}}, {"z", {{"ʦ"}}}, {"c", {{"ʦʰ"}}},
        {"s", {{"s"}}},
    };
    return table;
}

// The 0 in a piece marks where apply_tone writes the tone, so a new row needs one after its vowel
// or the tone is lost.
const Table& finals()
{
    // clang-format off
    static const Table table = {
        {"a", {{"a0"}}},           {"ai", {{"ai0"}}},             {"an", {{"a0", "n"}}},
        {"ang", {{"a0", "ŋ"}}},    {"ao", {{"au0"}}},             {"e", {{"ɤ0"}}},
        {"ei", {{"ei0"}}},         {"en", {{"ə0", "n"}}},         {"eng", {{"ə0", "ŋ"}}},
        {"i", {{"i0"}}},           {"ia", {{"j", "a0"}}},         {"ian", {{"j", "ɛ0", "n"}}},
        {"iang", {{"j", "a0", "ŋ"}}}, {"iao", {{"j", "au0"}}},    {"ie", {{"j", "e0"}}},
        {"in", {{"i0", "n"}}},     {"ing", {{"i0", "ŋ"}}},        {"iong", {{"j", "ʊ0", "ŋ"}}},
        {"ou", {{"ou0"}}},         {"u", {{"u0"}}},               {"ua", {{"w", "a0"}}},
        {"uai", {{"w", "ai0"}}},   {"uan", {{"w", "a0", "n"}}},   {"uang", {{"w", "a0", "ŋ"}}},
        {"uei", {{"w", "ei0"}}},   {"uen", {{"w", "ə0", "n"}}},   {"ueng", {{"w", "ə0", "ŋ"}}},
        {"uo", {{"w", "o0"}}},     {"o", {{"w", "o0"}}},          {"ü", {{"y0"}}},
        {"üe", {{"ɥ", "e0"}}},     {"üan", {{"ɥ", "ɛ0", "n"}}},   {"ün", {{"y0", "n"}}},
        {"iou", {{"j", "ou0"}}},   {"ong", {{"ʊ0", "ŋ"}}},
    };
    // clang-format on
    return table;
}

// Used for "i" after z, c and s. Other finals are not listed, and pinyin_to_ipa then falls back to
// the general table.
const Table& apical_finals()
{
    static const Table table = {{"i", {{"ɹ0"}, {"z0"}}}};
    return table;
}

// The same for "i" after zh, ch, sh and r.
const Table& retroflex_finals()
{
    static const Table table = {{"i", {{"ɻ0"}, {"ʐ0"}}}};
    return table;
}

const Table& nasal_syllables()
{
    static const Table table = {
        {"hm", {{"h", "m0"}}}, {"hng", {{"h", "ŋ0"}}}, {"m", {{"m0"}}}, {"n", {{"n0"}}}, {"ng", {{"ŋ0"}}},
    };
    return table;
}

// These apply only when the whole syllable matches: "o" alone gives "ɔ", while "bo" takes its "o"
// from finals and gives "p", "w", "o".
const Table& standalone_syllables()
{
    static const Table table = {
        {"io", {{"j", "ɔ0"}}},
        {"ê", {{"ɛ0"}}},
        {"er", {{"ɚ0"}, {"aɚ̯0"}}},
        {"o", {{"ɔ0"}}},
    };
    return table;
}

// The finals a zero-initial rewrite must give to be used.
constexpr std::array<std::string_view, 37> final_list = {
    "i",  "u",   "ü",    "a",    "ia",  "ua",  "o",    "uo",  "e",    "ie",  "üe", "ai", "uai",
    "ei", "uei", "ao",   "iao",  "ou",  "iou", "an",   "ian", "uan",  "üan", "en", "in", "uen",
    "ün", "ang", "iang", "uang", "eng", "ing", "ueng", "ong", "iong", "er",  "ê",
};

// The pointer refers into a static table, so it stays valid after the call; null means the key is
// absent.
const std::vector<Pronunciation>* find(const Table& table, std::string_view key)
{
    for (const Row& row : table) {
        if (row.key == key)
            return &row.pronunciations;
    }
    return nullptr;
}

std::string_view tone_mark(std::uint8_t tone)
{
    // clang-format off
    switch (tone) {
    case 1: return "˥";
    case 2: return "˧˥";
    case 3: return "˧˩˧";
    case 4: return "˥˩";
    // Tones outside 1 to 4 have an empty mark, so apply_tone simply removes the 0.
    default: return "";
    }
    // clang-format on
}

bool one_of(char32_t c, std::initializer_list<char32_t> set)
{
    return std::find(set.begin(), set.end(), c) != set.end();
}

// Plain and tone-marked "u" count, but "ü" does not, so a vowel already turned into "ü" is left
// alone by the later "u" rules.
bool is_u(char32_t c)
{
    return one_of(c, {U'u', U'ù', U'ú', U'ū', U'ǔ'});
}

bool is_i(char32_t c)
{
    return one_of(c, {U'i', U'ì', U'í', U'ī', U'ǐ'});
}

// u, ù, ú, ū, ǔ as ü, ǜ, ǘ, ǖ, ǚ.
char32_t umlaut(char32_t u)
{
    // clang-format off
    switch (u) {
    case U'ù': return U'ǜ';
    case U'ú': return U'ǘ';
    case U'ū': return U'ǖ';
    case U'ǔ': return U'ǚ';
    default: return U'ü';
    }
    // clang-format on
}

std::string encode(const std::u32string& chars)
{
    std::string out;
    for (const char32_t c : chars)
        internal::append_utf8(out, c);
    return out;
}

std::u32string decode(std::string_view text)
{
    std::u32string out;
    for (const internal::Scalar& c : internal::scalars(text))
        out.push_back(c.value);
    return out;
}

// wu -> u, wa -> ua, yi -> i, yu -> ü, ya -> ia, y -> i, w -> u; kept only when it gives a final.
std::u32string zero_initial(const std::u32string& s)
{
    std::u32string rewritten = s;
    if (s == U"y") {
        rewritten = U"i";
    } else if (s == U"w") {
        rewritten = U"u";
    } else if (s.size() >= 2 && s[0] == U'w') {
        // With "u" next, the "w" is only a spelling aid and is dropped, "wu" to "u"; otherwise it
        // stands for "u", so "wan" becomes "uan".
        rewritten = is_u(s[1]) ? s.substr(1) : U"u" + s.substr(1);
    } else if (s.size() >= 2 && s[0] == U'y') {
        // Three cases: "ying" drops the "y" and gives "ing", "yue" becomes "üe", and "yan" becomes
        // "ian".
        if (is_i(s[1]))
            rewritten = s.substr(1);
        else if (is_u(s[1]))
            rewritten = std::u32string(1, umlaut(s[1])) + s.substr(2);
        else
            rewritten = U"i" + s.substr(1);
    } else {
        return s;
    }
    const std::string text = encode(rewritten);
    // "io" is a standalone syllable and not in final_list, so it is allowed by name to let "yo"
    // through. A rewrite that gives no final, such as "wong" to "uong", is discarded and the input
    // returned.
    const bool known = text == "io" || std::find(final_list.begin(), final_list.end(), text) != final_list.end();
    return known ? rewritten : s;
}

} // namespace

std::pair<std::string_view, std::string_view> split_initial(std::string_view syllable)
{
    // The two-letter initials come first; otherwise "zhang" would split into "z" and "hang". Both
    // parts are views into the argument.
    if (syllable.starts_with("zh") || syllable.starts_with("ch") || syllable.starts_with("sh"))
        return {syllable.substr(0, 2), syllable.substr(2)};
    if (!syllable.empty() && std::string_view("bcdfghjklmnpqrstxz").find(syllable[0]) != std::string_view::npos)
        return {syllable.substr(0, 1), syllable.substr(1)};
    // A syllable that begins with a vowel, or with "w" or "y", has an empty initial and is
    // returned whole as the final.
    return {std::string_view{}, syllable};
}

std::vector<Pronunciation> apply_tone(const std::vector<Pronunciation>& pronunciations, std::uint8_t tone)
{
    const std::string_view mark = tone_mark(tone);
    std::vector<Pronunciation> out = pronunciations;
    for (Pronunciation& pronunciation : out) {
        for (std::string& piece : pronunciation) {
            // The search resumes after the inserted mark. With tone 3 "a0" becomes "a˧˩˧"; with an
            // empty mark the 0 vanishes and the search goes on at the same position.
            for (std::size_t at = piece.find('0'); at != std::string::npos; at = piece.find('0', at + mark.size()))
                piece.replace(at, 1, mark);
        }
    }
    return out;
}

std::expected<std::vector<Pronunciation>, std::string> pinyin_to_ipa(std::string_view syllable)
{
    std::u32string s = decode(syllable);
    // A syllable without a digit counts as tone 5, which has no mark.
    std::uint8_t tone = 5;
    if (!s.empty() && s.back() >= U'0' && s.back() <= U'9') {
        tone = static_cast<std::uint8_t>(s.back() - U'0');
        s.pop_back();
    }
    // The digit must be gone by now, because zero_initial compares the whole rewritten text with
    // the list of finals.
    s = zero_initial(s);
    // After j, q and x a written "u" stands for "ü". This runs before the "un" rule below: "jun"
    // is "jün" by then and does not become "juen".
    if (s.size() >= 2 && one_of(s[0], {U'j', U'q', U'x'}) && is_u(s[1]))
        s[1] = umlaut(s[1]);
    // Restores the vowel that the short spelling leaves out: "liu" becomes "liou", the form found
    // in finals.
    if (s.size() >= 2 && s[s.size() - 2] == U'i' && is_u(s.back()))
        s.insert(s.size() - 1, 1, U'o');
    // In the same way "gui" becomes "guei".
    if (s.size() >= 2 && s[s.size() - 2] == U'u' && is_i(s.back()))
        s.insert(s.size() - 1, 1, U'e');
    // And "lun" becomes "luen".
    if (s.size() >= 2 && s.back() == U'n' && is_u(s[s.size() - 2]))
        s.insert(s.size() - 1, 1, U'e');

    const std::string text = encode(s);
    // Whole syllables go before the split: "n" would otherwise be cut into an initial and an empty
    // final and be rejected, and "er" is missing from finals.
    if (const auto* whole = find(nasal_syllables(), text))
        return apply_tone(*whole, tone);
    if (const auto* whole = find(standalone_syllables(), text))
        return apply_tone(*whole, tone);

    const auto [initial, final] = split_initial(text);
    const std::vector<Pronunciation>* final_pronunciations = nullptr;
    if (initial == "z" || initial == "c" || initial == "s")
        final_pronunciations = find(apical_finals(), final);
    else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r")
        final_pronunciations = find(retroflex_finals(), final);
    // Covers initials without a special table and finals that the special ones lack, such as "an"
    // in "zhan".
    if (!final_pronunciations)
        final_pronunciations = find(finals(), final);
    // The error text is the unknown final alone, after the rewrites above. An empty syllable also
    // ends here, with an empty text.
    if (!final_pronunciations)
        return std::unexpected(std::string(final));

    // Holds one pronunciation without pieces, so the loops below run once for a missing initial;
    // an empty list would drop the result altogether.
    static const std::vector<Pronunciation> no_initial = {Pronunciation{}};
    const std::vector<Pronunciation>* initial_pronunciations = initial.empty() ? &no_initial : find(onsets(), initial);
    if (!initial_pronunciations)
        initial_pronunciations = &no_initial;
    const std::vector<Pronunciation> toned = apply_tone(*final_pronunciations, tone);
    std::vector<Pronunciation> out;
    // Pairs each onset with each final, the first onset's results coming first. "hao3" gives "x"
    // and "h", both followed by "au˧˩˧"; "ri4" has two onsets and two finals and gives four
    // results.
    for (const Pronunciation& start : *initial_pronunciations) {
        for (const Pronunciation& rest : toned) {
            Pronunciation combined = start;
            combined.insert(combined.end(), rest.begin(), rest.end());
            out.push_back(std::move(combined));
        }
    }
    return out;
}

} // namespace fendrel_tts::transcription::zh
