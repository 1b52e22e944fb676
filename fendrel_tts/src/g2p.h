// Text to phonemes: the first number as Chinese numerals, then runs of Chinese characters (by
// model version), of Chinese and full-width punctuation (as half-width marks) and of Latin-1 text
// (English words and what lies between them). Every other character is dropped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "fendrel_tts/fendrel_tts.h"

namespace fendrel_tts::g2p {

enum class ModelVersion { V10, V11 };

// Full-width and Chinese punctuation as half-width marks; every other character unchanged.
[[nodiscard]] std::string to_half_shape(std::string_view text);

// The text with its first number (digits with an optional decimal part) written as Chinese
// numerals when it reads as a value below 10^16; later numbers stay as they are.
[[nodiscard]] std::string rewrite_first_number(std::string_view text);

// The phoneme text of one sentence, trimmed.
[[nodiscard]] std::expected<std::string, G2PError> g2p(std::string_view text, ModelVersion version,
                                                       const PronunciationChooser& choose = {});

} // namespace fendrel_tts::g2p
