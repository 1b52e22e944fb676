// Mandarin tone sandhi of one word's syllables, for the newer model's Chinese path: 不 and 一
// before the tone that follows, the neutral tone of particles, suffixes and listed words, and runs
// of third tones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel_tts::g2p::v11 {

// Changes the tones of the word's syllables (tone-number pinyin, one per character that has a
// reading) in place; tag is the word's part-of-speech tag as the segmenter gave it.
void modified_tone(std::string_view word, std::string_view tag, std::vector<std::string>& syllables);

// The word in two around its shortest sub-word (search mode of the phrase segmenter): the sub-word
// and the rest when the word begins with it, else the rest and the sub-word. Both are views into
// the word.
[[nodiscard]] std::pair<std::string_view, std::string_view> split_word(std::string_view word);

// The first n characters of the text and the rest (empty when the text has n characters or fewer).
[[nodiscard]] std::pair<std::string_view, std::string_view> split_at_char(std::string_view text, std::size_t n);

} // namespace fendrel_tts::g2p::v11
