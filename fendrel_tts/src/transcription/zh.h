// Pinyin syllables to IPA pieces for model version 1.0: the initial and final tables, the
// zero-initial and spelling rewrites, and the tone mark placed where a piece holds "0".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel_tts::transcription::zh {

using Pronunciation = std::vector<std::string>;

// (initial, final) as slices of the syllable: "zh", "ch" or "sh", else one of b c d f g h j k l m
// n p q r s t x z, else nothing.
[[nodiscard]] std::pair<std::string_view, std::string_view> split_initial(std::string_view syllable);

// Every "0" in every piece replaced by the tone's mark (none for 5 and for numbers outside 1 to 5).
[[nodiscard]] std::vector<Pronunciation> apply_tone(const std::vector<Pronunciation>& pronunciations,
                                                    std::uint8_t tone);

// The syllable's pronunciations, preferred first, with the tone mark in place; or the final that
// no table knows.
[[nodiscard]] std::expected<std::vector<Pronunciation>, std::string> pinyin_to_ipa(std::string_view syllable);

} // namespace fendrel_tts::transcription::zh
