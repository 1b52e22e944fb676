/*
 * Turns a run of Chinese into the symbols of the newer model. g2p tags the words, lets join_words
 * merge those whose tones depend on each other, and turns each Chinese word into symbols through
 * chinese_word: a phrase reading or character readings, apical finals, sandhi, r-colouring, then
 * symbols. The merging has to come first because sandhi and r-colouring see one word at a time.
 * Words that are neither Chinese nor a mark come out as the unknown symbol, so no step reports an
 * error. The phrase readings are loaded once and shared by all calls.
 */
#include "fendrel_tts/src/g2p/v11.h"

#include <array>
#include <utility>

#include "fendrel_tts/src/g2p/tone_sandhi.h"
#include "fendrel_tts/src/g2p/word_set.h"
#include "fendrel_tts/src/text.h"
#include "fendrel_tts/src/zh/pinyin_table.h"

namespace fendrel_tts::g2p::v11 {

namespace {

constexpr std::string_view unknown_symbol = "❓";
// One phrase entry: u32 key offset, u8 key length, u8 syllable count, u16 zero, u32 first syllable.
constexpr std::size_t phrase_entry_size = 12;

// Keys must equal a whole piece as pieces() leaves it, after its spelling changes: "iou" and "uei"
// are here, "iu" and "ui" are not. "ii" and "iii" exist only through mark_apical_vowel. The array
// size must match the number of rows, since a spare row would map the empty piece to an empty
// symbol.
constexpr std::array<std::pair<std::string_view, std::string_view>, 80> zh_rows = {{
    {"b", "ㄅ"},    {"p", "ㄆ"},   {"m", "ㄇ"},   {"f", "ㄈ"},    {"d", "ㄉ"},    {"t", "ㄊ"},   {"n", "ㄋ"},
    {"l", "ㄌ"},    {"g", "ㄍ"},   {"k", "ㄎ"},   {"h", "ㄏ"},    {"j", "ㄐ"},    {"q", "ㄑ"},   {"x", "ㄒ"},
    {"zh", "ㄓ"},   {"ch", "ㄔ"},  {"sh", "ㄕ"},  {"r", "ㄖ"},    {"z", "ㄗ"},    {"c", "ㄘ"},   {"s", "ㄙ"},
    {"a", "ㄚ"},    {"o", "ㄛ"},   {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},  {"ao", "ㄠ"},
    {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},  {"ang", "ㄤ"},  {"eng", "ㄥ"},  {"er", "ㄦ"},  {"i", "ㄧ"},
    {"u", "ㄨ"},    {"v", "ㄩ"},   {"ii", "ㄭ"},  {"iii", "十"},  {"ve", "月"},   {"ia", "压"},  {"ian", "言"},
    {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},  {"ing", "应"},  {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
    {"ua", "穵"},   {"uai", "外"}, {"uan", "万"}, {"uang", "王"}, {"uei", "为"},  {"uen", "文"}, {"ueng", "瓮"},
    {"uo", "我"},   {"van", "元"}, {"vn", "云"},  {"1", "1"},     {"2", "2"},     {"3", "3"},    {"4", "4"},
    {"5", "5"},     {"R", "R"},    {";", ";"},    {":", ":"},     {",", ","},     {".", "."},    {"!", "!"},
    {"?", "?"},     {"/", "/"},    {"—", "—"},    {"…", "…"},     {"\"", "\""},   {"(", "("},    {")", ")"},
    {"“", "“"},     {"”", "”"},    {" ", " "},
}};

// Words that are always r-coloured, and words whose 儿 never is.
constexpr WordSet always_erhua_words{std::to_array<std::string_view>({
    "范儿",
    "小院儿",
    "胡同儿",
    "老汉儿",
    "撒欢儿",
    "妥妥儿",
    "媳妇儿",
    "老头儿",
    "寻老礼儿",
})};
// Looked up twice in erhua: with the whole word, and with just its last two characters, so an
// entry of two characters also covers longer words that end in it.
constexpr WordSet never_erhua_words{std::to_array<std::string_view>({
    "虐儿",   "为儿",   "护儿",   "瞒儿", "救儿", "替儿", "有儿",   "一儿",   "我儿",   "俺儿",   "妻儿",
    "拐儿",   "聋儿",   "乞儿",   "患儿", "幼儿", "孤儿", "婴儿",   "婴幼儿", "连体儿", "脑瘫儿", "流浪儿",
    "体弱儿", "混血儿", "蜜雪儿", "舫儿", "祖儿", "美儿", "应采儿", "可儿",   "侄儿",   "孙儿",   "侄孙儿",
    "女儿",   "男儿",   "红孩儿", "花儿", "虫儿", "马儿", "鸟儿",   "猪儿",   "猫儿",   "狗儿",   "少儿",
})};

// The upper-case "X" that g2p gives to Chinese text tagged "x" counts as ordinary, because the
// comparison is case-sensitive.
bool ordinary(std::string_view tag)
{
    return tag != "x" && tag != "eng";
}

// True when the text is one unbroken stretch of the mark list: "!?" is found because the two stand
// side by side there, "?!" is not. Empty text is found too, so callers that care must test for it
// first.
bool contains_mark(std::string_view text)
{
    return punctuation_marks.find(text) != std::string_view::npos;
}

bool ends_in_digit(std::string_view s)
{
    return !s.empty() && s.back() >= '0' && s.back() <= '9';
}

// Covers U+4E00 to U+9FFF only, so characters of the extension blocks count as not Chinese. Empty
// text gives true.
bool all_chinese(std::string_view text)
{
    for (const internal::Scalar& c : internal::scalars(text)) {
        if (c.value < U'\u4E00' || c.value > U'\u9FFF')
            return false;
    }
    return true;
}

std::size_t char_count(std::string_view text)
{
    return internal::scalars(text).size();
}

// The characters' readings from the character table; characters without one are left out.
std::vector<std::string> character_readings(std::string_view word)
{
    std::vector<std::string> out;
    for (const internal::Scalar& c : internal::scalars(word)) {
        if (const auto reading = zh::reading(c.value))
            out.emplace_back(*reading);
    }
    return out;
}

// zi3 -> zii3; shi4, ri4 -> shiii4, riii4: the apical vowels get finals of their own.
void mark_apical_vowel(std::string& syllable)
{
    // Prefix tests are enough, since in pinyin no longer final starts with i after these initials.
    // The letters go in before the tone digit, which must stay last. Run this once per syllable: a
    // second run would turn zii3 into ziii3.
    if (!ends_in_digit(syllable) || syllable.size() < 2)
        return;
    const std::size_t tone = syllable.size() - 1;
    if (syllable.starts_with("zi") || syllable.starts_with("ci") || syllable.starts_with("si"))
        syllable.insert(tone, "i");
    else if (syllable.starts_with("ri") ||
             (syllable.size() >= 3 &&
              (syllable.starts_with("zhi") || syllable.starts_with("chi") || syllable.starts_with("shi"))))
        syllable.insert(tone, "ii");
}

void replace_first(std::string& text, std::string_view from, std::string_view to)
{
    if (const std::size_t at = text.find(from); at != std::string::npos)
        text.replace(at, from.size(), to);
}

// The pieces of one syllable: its initial, its final and its tone.
std::vector<std::string> pieces(std::string_view syllable)
{
    // The two-letter initials are tested first, because z, c and s are initials as well. y and w
    // are not initials here: they stay in the rest and are respelled below.
    std::string initial;
    if (syllable.size() >= 2 &&
        (syllable.starts_with("zh") || syllable.starts_with("ch") || syllable.starts_with("sh")))
        initial = syllable.substr(0, 2);
    else if (!syllable.empty() && std::string_view("bcdfghjklmnpqrstxz").find(syllable[0]) != std::string_view::npos)
        initial = syllable.substr(0, 1);
    std::string rest(syllable.substr(initial.size()));

    replace_first(rest, "ü", "v");
    // After j, q and x a written u is ü: xue2 leaves "ue2", which becomes "ve2". This must precede
    // the "un" step below, or jun1 would end as "uen" instead of "vn".
    if (rest.starts_with('u') && (initial == "j" || initial == "q" || initial == "x")) {
        rest[0] = 'v';
    } else if (initial.empty()) {
        // Without an initial, y and w only spell the vowel: yi1 gives "i1", wu3 "u3", wo3 "uo3",
        // you3 "iou3", yuan2 "van2". The "wu", "yi" and "yu" cases must come before the
        // single-letter ones, or wu3 would become "uu3".
        if (rest == "w")
            rest = "u";
        else if (rest == "y")
            rest = "i";
        else if (rest.starts_with("wu") || rest.starts_with("yi"))
            rest.erase(0, 1);
        else if (rest.starts_with('w'))
            rest[0] = 'u';
        else if (rest.starts_with("yu"))
            rest.replace(0, 2, "v");
        else if (rest.starts_with('y'))
            rest[0] = 'i';
    }
    // Pinyin shortens these finals after an initial, and the table has the full forms: liu2 gives
    // "iou", gui4 "uei", lun2 "uen".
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
    // A mark is one piece and gets no tone.
    if (contains_mark(rest)) {
        out.push_back(rest);
        return out;
    }
    // A syllable without a digit gets the neutral tone, 5.
    std::string tone = "5";
    if (ends_in_digit(rest)) {
        tone = rest.substr(rest.size() - 1);
        rest.pop_back();
    }
    out.push_back(rest);
    out.push_back(tone);
    return out;
}

// Walks the words by position; a join that removes an element looks at the same position again.
template <typename Join>
void join_pass(std::vector<Word>& words, Join join)
{
    // A join returns true only after removing a word, so the loop ends. Looking at the same
    // position again lets the merged word meet its new neighbour, though a join may then refuse:
    // of three equal words the first two merge, and the third no longer equals the pair.
    for (std::size_t i = 0; i < words.size();) {
        if (!join(words, i))
            ++i;
    }
}

// Third tones: a word joins the one before it when both are third tones throughout (or, in the
// second pass, where they meet), the one before has not just taken a join, is no doubled
// character and the two have at most three characters. Lists and marks stay with the positions
// the pass began with.
template <typename Meet>
std::vector<Word> join_third_tones(const std::vector<Word>& words, Meet meet)
{
    std::vector<std::vector<std::string>> lists;
    // The "0" keeps words that are not ordinary from passing as third tones; an empty list would
    // not do, since all_end_in_3 is true for it. These readings come from the character table,
    // even where the phrase list has others.
    for (const Word& word : words)
        lists.push_back(ordinary(word.tag) ? character_readings(word.text) : std::vector<std::string>{"0"});
    std::vector<bool> joined(words.size(), false);
    std::vector<Word> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // While joined[i - 1] is false, the word before was pushed as it stood, so out.back() is
        // that word and its length can be taken from words. Three different one-character
        // third-tone words A, B, C therefore leave the first pass as AB and C; the second pass
        // starts with fresh flags and makes ABC, which just meets the limit of three.
        if (i >= 1 && ordinary(words[i].tag) && meet(lists[i - 1], lists[i]) && !joined[i - 1]) {
            const std::vector<internal::Scalar> before = internal::scalars(words[i - 1].text);
            const bool doubled = before.size() == 2 && before[0].value == before[1].value;
            if (!doubled && before.size() + char_count(words[i].text) <= 3) {
                out.back().text += words[i].text;
                joined[i] = true;
                continue;
            }
        }
        out.push_back(words[i]);
    }
    return out;
}

bool ends_in_3(const std::string& syllable)
{
    return !syllable.empty() && syllable.back() == '3';
}

bool all_end_in_3(const std::vector<std::string>& syllables)
{
    return std::all_of(syllables.begin(), syllables.end(), ends_in_3);
}

void erhua(std::string_view word, std::string_view tag, std::vector<std::string>& syllables)
{
    const std::vector<internal::Scalar> chars = internal::scalars(word);
    const std::size_t n = syllables.size();
    // A 儿 read er1 is set to er2 even in words that get no r-colouring, and so passes the er2 test
    // below. Since there may be fewer syllables than characters, the character is picked by the
    // syllable count.
    if (n >= 1 && n - 1 < chars.size() && chars[n - 1].value == U'儿' && syllables.back().ends_with("er1"))
        syllables.back() = "er2";
    // The first list wins over the tag; for other words the tags nr, a and j rule r-colouring out.
    // The counts must then agree, or the last syllable might not belong to the final 儿.
    const bool coloured = always_erhua_words.contains(word) ||
                          (!never_erhua_words.contains(word) && tag != "nr" && tag != "a" && tag != "j");
    if (!coloured || n != chars.size() || n < 2 || chars.back().value != U'儿')
        return;
    std::string& last = syllables.back();
    if (last != "er2" && last != "er5")
        return;
    // Words ending in a listed pair stay plain as well: 小女儿 is not listed, but its last two
    // characters, 女儿, are.
    if (never_erhua_words.contains(word.substr(chars[n - 2].begin)))
        return;
    // er2 becomes "erR2": the mark goes before the digit because pieces() expects the tone at the
    // end.
    last.insert(last.size() - 1, "R");
}

std::string chinese_word(std::string_view word, std::string_view tag, Erhua erhua_on)
{
    // A phrase reading replaces the readings of the whole word, so the characters are looked up
    // only when the word is not in the list. r-colouring comes last: it accepts er5 as well as
    // er2, and modified_tone sees syllables without the R.
    std::vector<std::string> syllables;
    if (auto phrase = PhraseReadings::builtin().find(word))
        syllables = std::move(*phrase);
    else
        syllables = character_readings(word);
    mark_apical_vowels(syllables);
    modified_tone(word, tag, syllables);
    switch (erhua_on) {
    case Erhua::On:
        erhua(word, tag, syllables);
        break;
    case Erhua::Off:
        break;
    }
    return word_symbols(syllables);
}

// One stretch of output. Empty phonemes are written as the unknown symbol; whitespace holds what
// follows the phonemes, either spaces from the run or "/".
struct Token {
    std::string tag;
    std::string phonemes;
    std::string whitespace;
};

} // namespace

const PhraseReadings& PhraseReadings::builtin()
{
    // A damaged table reads as an empty list: every word takes its characters' readings.
    static const PhraseReadings loaded = [] {
        PhraseReadings readings;
        data::Reader reader(data::phrases());
        if (!reader.magic("FPHR") || reader.number<std::uint32_t>() != 1)
            return PhraseReadings{};
        // The reads must follow the order of the table, as each starts where the last one ended.
        // Failure is asked for once, after all of them.
        readings.m_syllables = reader.texts();
        readings.m_keys = reader.key_table(phrase_entry_size);
        readings.m_readings = reader.records(reader.number<std::uint32_t>(), 2);
        if (!reader.ok() || !readings.m_keys.well_formed())
            return PhraseReadings{};
        return readings;
    }();
    return loaded;
}

std::optional<std::vector<std::string>> PhraseReadings::find(std::string_view phrase) const
{
    const auto entry = m_keys.find(phrase, data::fnv1a(phrase));
    if (!entry)
        return std::nullopt;
    return syllables_of(*entry);
}

// entry is a byte offset into the entries, not an index: the fourth phrase is at 36, with its
// count at 41 and its first syllable at 44. Records beyond the end and syllable numbers outside
// the list are passed over, so bad data shortens the result.
std::vector<std::string> PhraseReadings::syllables_of(std::size_t entry) const
{
    const std::size_t count = data::load_at<std::uint8_t>(m_keys.entries, entry + 5);
    const std::size_t first = data::load_at<std::uint32_t>(m_keys.entries, entry + 8);
    std::vector<std::string> out;
    for (std::size_t i = first; i < first + count && i < m_readings.size() / 2; ++i) {
        const std::size_t syllable = data::load_at<std::uint16_t>(m_readings, i * 2);
        if (syllable < m_syllables.size())
            out.emplace_back(m_syllables[syllable]);
    }
    return out;
}

std::string_view PhraseReadings::phrase_at(std::size_t index) const
{
    const std::size_t entry = index * phrase_entry_size;
    const std::size_t offset = data::load_at<std::uint32_t>(m_keys.entries, entry);
    const std::size_t length = data::load_at<std::uint8_t>(m_keys.entries, entry + 4);
    // substr throws when the offset is past the end, hence the test; a length that runs over is
    // cut by substr itself.
    return offset <= m_keys.keys.size() ? m_keys.keys.substr(offset, length) : std::string_view{};
}

const zh::Segmenter& phrase_segmenter()
{
    return zh::Segmenter::with_phrases();
}

std::optional<std::string_view> zh_map(std::string_view piece)
{
    for (const auto& [from, to] : zh_rows) {
        if (from == piece)
            return to;
    }
    return std::nullopt;
}

std::vector<std::string_view> zh_map_pieces()
{
    std::vector<std::string_view> out;
    for (const auto& row : zh_rows)
        out.push_back(row.first);
    return out;
}

void mark_apical_vowels(std::vector<std::string>& syllables)
{
    for (std::string& syllable : syllables)
        mark_apical_vowel(syllable);
}

// Joins all pieces with "_", then splits and maps them. shiii4 gives sh_iii_4 and ㄕ十4; erR2 gives
// erR_2, then er_R_2 and ㄦR2. An empty list still yields one empty piece, which becomes the
// unknown symbol.
std::string word_symbols(const std::vector<std::string>& syllables)
{
    std::string joined;
    bool first = true;
    for (const std::string& syllable : syllables) {
        for (const std::string& piece : pieces(syllable)) {
            if (!first)
                joined += '_';
            joined += piece;
            first = false;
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
    for (std::size_t begin = 0;;) {
        const std::size_t end = split.find('_', begin);
        const std::string_view piece =
            std::string_view(split).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        out += zh_map(piece).value_or(unknown_symbol);
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return out;
}

std::vector<Word> join_words(std::vector<Word> words)
{
    // 不 with the word after it, which keeps its tag.
    join_pass(words, [](std::vector<Word>& w, std::size_t i) {
        // 不 takes its tone from what follows, so both must be in one word before the sandhi runs.
        if (i < 1 || !ordinary(w[i].tag) || w[i - 1].text != "不")
            return false;
        w[i].text = "不" + w[i].text;
        w.erase(w.begin() + static_cast<std::ptrdiff_t>(i - 1));
        return true;
    });
    // Verb, 一, the same verb.
    join_pass(words, [](std::vector<Word>& w, std::size_t i) {
        // Has to run before the next pass, which would otherwise take 一 together with the second
        // verb. 看, 一, 看 becomes 看一看 in the place of the first verb, and two words are erased.
        if (i < 1 || i + 1 >= w.size() || w[i].text != "一" || w[i - 1].text != w[i + 1].text || w[i - 1].tag != "v" ||
            !ordinary(w[i + 1].tag))
            return false;
        w[i - 1].text += "一" + w[i + 1].text;
        w.erase(w.begin() + static_cast<std::ptrdiff_t>(i), w.begin() + static_cast<std::ptrdiff_t>(i + 2));
        return true;
    });
    // 一 with the word after it; and doubled words.
    join_pass(words, [](std::vector<Word>& w, std::size_t i) {
        // Unlike the 不 pass, the joined word keeps the tag of 一, not that of the word after it.
        if (i < 1 || w[i - 1].text != "一" || !ordinary(w[i].tag))
            return false;
        w[i - 1].text += w[i].text;
        w.erase(w.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    });
    join_pass(words, [](std::vector<Word>& w, std::size_t i) {
        if (i < 1 || w[i].text != w[i - 1].text || !ordinary(w[i].tag))
            return false;
        w[i - 1].text += w[i].text;
        w.erase(w.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    });
    words = join_third_tones(words, [](const std::vector<std::string>& before, const std::vector<std::string>& here) {
        return all_end_in_3(before) && all_end_in_3(here);
    });
    // A looser test over the words the first pass left: only the two syllables that touch need the
    // third tone. The readings are looked up again, since the words have changed.
    words = join_third_tones(words, [](const std::vector<std::string>& before, const std::vector<std::string>& here) {
        return !before.empty() && ends_in_3(before.back()) && !here.empty() && ends_in_3(here.front());
    });
    // 儿 with the word before it.
    join_pass(words, [](std::vector<Word>& w, std::size_t i) {
        // A 儿 left alone could not be r-coloured, as erhua needs two characters. The joined word
        // keeps the tag of the word before, which erhua then checks.
        if (w.size() < 2 || i < 1 || w[i].text != "儿" || !ordinary(w[i - 1].tag))
            return false;
        w[i - 1].text += w[i].text;
        w.erase(w.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    });
    return words;
}

std::string g2p(std::string_view run, Erhua erhua_on)
{
    std::vector<Word> words;
    for (const zh::TaggedWord& word : phrase_segmenter().tag(run))
        words.push_back({std::string(word.word), std::string(word.tag)});
    words = join_words(std::move(words));

    std::vector<Token> tokens;
    for (const Word& word : words) {
        // Phrases from the list carry the tag "x", so Chinese text under it is relabelled "X" to
        // be read as a word. This happens after the joins, which still saw "x" and did not treat
        // such words as ordinary.
        std::string tag = word.tag;
        if (tag == "x") {
            if (all_chinese(word.text))
                tag = "X";
        } else if (contains_mark(word.text)) {
            tag = "x";
        }
        if (tag == "x" || tag == "eng") {
            // Spaces become the whitespace of the token before them, or vanish at the start of the
            // run.
            if (internal::trim(word.text).empty()) {
                if (!tokens.empty())
                    tokens.back().whitespace += word.text;
                continue;
            }
            // Only marks keep their text; other "x" words and "eng" words get empty phonemes.
            tokens.push_back({tag, tag == "x" && contains_mark(word.text) ? word.text : std::string(), {}});
            continue;
        }
        // "/" goes only between two Chinese words that touch: a mark or spaces between them take
        // its place.
        if (!tokens.empty() && ordinary(tokens.back().tag) && tokens.back().whitespace.empty())
            tokens.back().whitespace = "/";
        // The sandhi reads the segmenter's own tag, not "X".
        tokens.push_back({tag, chinese_word(word.text, word.tag, erhua_on), {}});
    }

    std::string out;
    for (const Token& token : tokens) {
        out += token.phonemes.empty() ? unknown_symbol : std::string_view(token.phonemes);
        out += token.whitespace;
    }
    return out;
}

} // namespace fendrel_tts::g2p::v11
