// Chinese for model version 1.1, in the model's own alphabet: Bopomofo initials and simple finals,
// single characters for compound finals, the tone digits, "R" for r-colouring and "/" between
// words. Words and their tags come from a segmenter that knows the phrase list; the joins, the
// phrase readings, the tone sandhi (tone_sandhi.h) and r-colouring come before the symbols.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel_tts/src/zh/segmenter.h"

namespace fendrel_tts::g2p::v11 {

// Used as a set, through substring tests.
inline constexpr std::string_view punctuation_marks = ";: ,.!?—…\"()“”";

// PHRASE_READINGS: the built-in phrase list, a phrase's syllables in tone-number form (the neutral
// tone written 5). Read once per process, in place.
class PhraseReadings {
public:
    [[nodiscard]] static const PhraseReadings& builtin();

    [[nodiscard]] std::optional<std::vector<std::string>> find(std::string_view phrase) const;
    // The phrases in the order of the list.
    [[nodiscard]] std::size_t size() const { return m_keys.count; }
    [[nodiscard]] std::string_view phrase_at(std::size_t index) const;

private:
    PhraseReadings() = default;

    [[nodiscard]] std::vector<std::string> syllables_of(std::size_t entry) const;

    data::KeyTable m_keys;
    std::vector<std::string_view> m_syllables;
    std::span<const unsigned char> m_readings;
};

// PHRASE_SEGMENTER: the built-in segmenter with every phrase of the list added with the tag "x",
// in the list's order (added at build time; read once per process).
[[nodiscard]] const zh::Segmenter& phrase_segmenter();

// ZH_MAP: the symbol of one pinyin piece; none for a piece outside the table.
[[nodiscard]] std::optional<std::string_view> zh_map(std::string_view piece);
// Every piece of ZH_MAP, for the data checks.
[[nodiscard]] std::vector<std::string_view> zh_map_pieces();

// zi3 -> zii3, shi4 -> shiii4, ri4 -> riii4: the apical vowels get finals of their own. A
// syllable without a tone digit is left alone.
void mark_apical_vowels(std::vector<std::string>& syllables);

// The symbols of one word's syllables (tone-number pinyin); a piece outside the table becomes "❓".
[[nodiscard]] std::string word_symbols(const std::vector<std::string>& syllables);

// A tagged word as the joins see it.
struct Word {
    std::string text;
    std::string tag;

    bool operator==(const Word&) const = default;
};

// The joining passes over the segmenter's words: 不 with the next word, verb 一 verb, 一 with
// the next word, doubled words, two passes of third-tone runs, and 儿 with the word before it.
[[nodiscard]] std::vector<Word> join_words(std::vector<Word> words);

enum class Erhua { Off, On };

// The run's phoneme text, words separated by "/"; never fails.
[[nodiscard]] std::string g2p(std::string_view run, Erhua erhua);

} // namespace fendrel_tts::g2p::v11
