// The voices file: a binary serialisation of the voice map (voice name to pack), read whole.
// Every count is checked against the bytes that remain before anything is allocated, so a
// truncated or hostile file fails to decode instead of exhausting memory.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "fendrel_tts/fendrel_tts.h"

namespace fendrel_tts::internal {

// The voice map, or what in the bytes does not decode. A later entry of a name replaces an
// earlier one; bytes after the last entry are ignored.
[[nodiscard]] std::expected<voice::VoiceMap, std::string> decode_voices(std::span<const unsigned char> bytes);

} // namespace fendrel_tts::internal
