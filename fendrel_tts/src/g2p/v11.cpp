#include "fendrel_tts/src/g2p/v11.h"

#include <array>
#include <utility>

#include "fendrel_tts/src/text.h"
#include "fendrel_tts/src/zh/pinyin_table.h"
#include "fendrel_tts/src/zh/segmenter.h"

namespace fendrel_tts::g2p::v11 {

namespace {

constexpr std::string_view unknown_symbol = "❓";
// Used as a set through substring tests.
constexpr std::string_view punctuation_marks = ";: ,.!?—…\"()“”";

constexpr std::array<std::pair<std::string_view, std::string_view>, 80> zh_rows = {{
    {"b", "ㄅ"},   {"p", "ㄆ"},   {"m", "ㄇ"},   {"f", "ㄈ"},   {"d", "ㄉ"},   {"t", "ㄊ"},   {"n", "ㄋ"},
    {"l", "ㄌ"},   {"g", "ㄍ"},   {"k", "ㄎ"},   {"h", "ㄏ"},   {"j", "ㄐ"},   {"q", "ㄑ"},   {"x", "ㄒ"},
    {"zh", "ㄓ"},  {"ch", "ㄔ"},  {"sh", "ㄕ"},  {"r", "ㄖ"},   {"z", "ㄗ"},   {"c", "ㄘ"},   {"s", "ㄙ"},
    {"a", "ㄚ"},   {"o", "ㄛ"},   {"e", "ㄜ"},   {"ie", "ㄝ"},  {"ai", "ㄞ"},  {"ei", "ㄟ"},  {"ao", "ㄠ"},
    {"ou", "ㄡ"},  {"an", "ㄢ"},  {"en", "ㄣ"},  {"ang", "ㄤ"}, {"eng", "ㄥ"}, {"er", "ㄦ"},  {"i", "ㄧ"},
    {"u", "ㄨ"},   {"v", "ㄩ"},   {"ii", "ㄭ"},  {"iii", "十"}, {"ve", "月"},  {"ia", "压"},  {"ian", "言"},
    {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},  {"ing", "应"}, {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
    {"ua", "穵"},  {"uai", "外"}, {"uan", "万"}, {"uang", "王"}, {"uei", "为"}, {"uen", "文"}, {"ueng", "瓮"},
    {"uo", "我"},  {"van", "元"}, {"vn", "云"},  {"1", "1"},    {"2", "2"},    {"3", "3"},    {"4", "4"},
    {"5", "5"},    {"R", "R"},    {";", ";"},    {":", ":"},    {",", ","},    {".", "."},    {"!", "!"},
    {"?", "?"},    {"/", "/"},    {"—", "—"},    {"…", "…"},    {"\"", "\""},  {"(", "("},    {")", ")"},
    {"“", "“"},    {"”", "”"},    {" ", " "},
}};

bool ends_in_digit(std::string_view s)
{
    return !s.empty() && s.back() >= '0' && s.back() <= '9';
}

// zi3 -> zii3; shi4, ri4 -> shiii4, riii4: the apical vowels get finals of their own.
std::string apical(std::string syllable)
{
    if (!ends_in_digit(syllable) || syllable.size() < 2)
        return syllable;
    const std::size_t tone = syllable.size() - 1;
    if (syllable.starts_with("zi") || syllable.starts_with("ci") || syllable.starts_with("si"))
        syllable.insert(tone, "i");
    else if (syllable.starts_with("ri") ||
             (syllable.size() >= 3 && (syllable.starts_with("zhi") || syllable.starts_with("chi") || syllable.starts_with("shi"))))
        syllable.insert(tone, "ii");
    return syllable;
}

void replace_first(std::string& text, std::string_view from, std::string_view to)
{
    if (const std::size_t at = text.find(from); at != std::string::npos)
        text.replace(at, from.size(), to);
}

// The pieces of one syllable: its initial, its final and its tone.
std::vector<std::string> pieces(std::string_view syllable)
{
    std::string initial;
    if (syllable.size() >= 2 && (syllable.starts_with("zh") || syllable.starts_with("ch") || syllable.starts_with("sh")))
        initial = syllable.substr(0, 2);
    else if (!syllable.empty() && std::string_view("bcdfghjklmnpqrstxz").find(syllable[0]) != std::string_view::npos)
        initial = syllable.substr(0, 1);
    std::string rest(syllable.substr(initial.size()));

    replace_first(rest, "ü", "v");
    if (rest.starts_with('u') && (initial == "j" || initial == "q" || initial == "x")) {
        rest[0] = 'v';
    } else if (initial.empty()) {
        if (rest == "w")
            rest = "u";
        else if (rest == "y")
            rest = "i";
        else if (rest.starts_with("wu"))
            rest.erase(0, 1);
        else if (rest.starts_with('w'))
            rest[0] = 'u';
        else if (rest.starts_with("yi"))
            rest.erase(0, 1);
        else if (rest.starts_with("yu"))
            rest.replace(0, 2, "v");
        else if (rest.starts_with('y'))
            rest[0] = 'i';
    }
    if (rest.find("iu") != std::string::npos)
        replace_first(rest, "iu", "iou");
    else if (rest.find("ui") != std::string::npos)
        replace_first(rest, "ui", "uei");
    else
        replace_first(rest, "un", "uen");

    std::vector<std::string> out;
    if (!initial.empty())
        out.push_back(initial);
    if (rest.empty())
        return out;
    if (punctuation_marks.find(rest) != std::string_view::npos) {
        out.push_back(rest);
        return out;
    }
    std::string tone = "5";
    if (ends_in_digit(rest)) {
        tone = rest.substr(rest.size() - 1);
        rest.pop_back();
    }
    out.push_back(rest);
    out.push_back(tone);
    return out;
}

} // namespace

std::optional<std::string_view> zh_map(std::string_view piece)
{
    for (const auto& [from, to] : zh_rows) {
        if (from == piece)
            return to;
    }
    return std::nullopt;
}

std::string word_symbols(const std::vector<std::string>& syllables)
{
    std::string joined;
    for (const std::string& syllable : syllables) {
        for (const std::string& piece : pieces(apical(syllable))) {
            if (!joined.empty())
                joined += '_';
            joined += piece;
        }
    }
    // The r-colouring mark is a piece of its own.
    std::string split;
    for (const char c : joined) {
        if (c == 'R')
            split += '_';
        split += c;
    }
    std::string out;
    if (split.empty())
        return out;
    for (std::size_t begin = 0;;) {
        const std::size_t end = split.find('_', begin);
        const std::string_view piece = std::string_view(split).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        out += zh_map(piece).value_or(unknown_symbol);
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return out;
}

std::string g2p(std::string_view run)
{
    std::string out;
    bool first = true;
    for (const std::string_view word : zh::Segmenter::builtin().cut(run)) {
        std::vector<std::string> syllables;
        for (const internal::Scalar& c : internal::scalars(word)) {
            if (const auto reading = zh::reading(c.value))
                syllables.emplace_back(*reading);
        }
        if (!first)
            out += '/';
        first = false;
        const std::string symbols = word_symbols(syllables);
        out += symbols.empty() ? std::string(unknown_symbol) : symbols;
    }
    return out;
}

} // namespace fendrel_tts::g2p::v11
