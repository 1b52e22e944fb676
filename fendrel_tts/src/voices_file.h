// The voices file: a binary serialisation of the voice map (voice name to pack), read whole.
// Every count is checked against the bytes that remain, so a truncated or hostile file fails to
// decode instead of exhausting memory, and the packs read their rows from the file's own bytes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "fendrel_tts/fendrel_tts.h"

namespace fendrel_tts::internal {

// The voice map, or what in the bytes does not decode. A later entry of a name replaces an
// earlier one; bytes after the last entry are ignored. An entry whose name is no voice of the
// engine is checked like any other and then left out, since nothing can ask for it.
[[nodiscard]] std::expected<voice::VoiceMap, std::string> decode_voices(std::vector<unsigned char> bytes);

// The file at path read whole and decoded: Io when it is not a regular file or a read fails,
// Decode when its bytes do not decode.
[[nodiscard]] std::expected<voice::VoiceMap, error::FendrelError> load_voices(const std::filesystem::path& path);

} // namespace fendrel_tts::internal
