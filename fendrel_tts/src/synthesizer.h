// One synthesis: text to phonemes, phonemes to ids, ids in pieces no longer than the voice pack
// with the style row of each piece's length, one model run per piece.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "fendrel_tts/fendrel_tts.h"
#include "fendrel_tts/src/model.h"

namespace fendrel_tts::synthesizer {

// The model is held without owning it: when no engine owns it any more, ModelReleased.
[[nodiscard]] std::expected<Synthesis, error::FendrelError> synth(const std::weak_ptr<internal::Model>& model,
                                                                  std::string_view text, voice::Voice voice,
                                                                  const voice::VoicePack& pack,
                                                                  const SynthOptions& options = {});

} // namespace fendrel_tts::synthesizer
