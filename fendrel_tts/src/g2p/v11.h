// Chinese for model version 1.1, in the model's own alphabet: Bopomofo initials and simple finals,
// single characters for compound finals, the tone digits, "R" for r-colouring and "/" between
// words. Words come from the segmenter and syllables from the character table; tone sandhi and
// r-colouring are not applied yet.
#pragma once

#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace fendrel_tts::g2p::v11 {

// ZH_MAP: the symbol of one pinyin piece; none for a piece outside the table.
[[nodiscard]] std::optional<std::string_view> zh_map(std::string_view piece);

// The symbols of one word's syllables (tone-number pinyin), with the apical vowels marked; a piece
// outside the table becomes "❓".
[[nodiscard]] std::string word_symbols(const std::vector<std::string>& syllables);

// The run's words, each as its symbols, separated by "/".
[[nodiscard]] std::string g2p(std::string_view run);

} // namespace fendrel_tts::g2p::v11
