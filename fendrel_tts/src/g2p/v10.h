// Chinese for model version 1.0: each character's pinyin as IPA with one tone arrow, words
// separated by spaces, no tone sandhi.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "fendrel_tts/fendrel_tts.h"

namespace fendrel_tts::g2p::v10 {

// Tone letters to arrows: ˧˩˧ ↓, ˧˥ ↗, ˥˩ ↘, ˥ →, in one pass from the left.
[[nodiscard]] std::string retone(std::string_view text);

// The first pronunciation of a syllable, retoned; FinalNotFound when no table knows its final.
[[nodiscard]] std::expected<std::string, G2PError> py2ipa(std::string_view syllable);

// Appends the run's words, each followed by one space: every character's reading as IPA, or the
// character itself when the table has no reading for it.
[[nodiscard]] std::expected<void, G2PError> convert_run(std::string_view run, std::string& out);

} // namespace fendrel_tts::g2p::v10
