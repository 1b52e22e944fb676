// WAV files, ours in both directions: the writer used by on-device synthesis and the reader the
// audio thread decodes device sentences with.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tts/codec/pcm.h"

namespace talvine::tts::local {

// A mono 16-bit PCM WAV of the samples: each is clamped to [-1, 1], scaled by 32767 and cut
// toward zero; NaN becomes 0. Built in one allocation of 44 + 2 * n bytes.
[[nodiscard]] std::vector<std::uint8_t> samples_to_wav(std::span<const float> samples, std::uint32_t sample_rate);

} // namespace talvine::tts::local

namespace talvine::tts::playback {

// True when the bytes begin as a RIFF/WAVE file.
[[nodiscard]] bool is_wav(std::span<const std::uint8_t> bytes);

// Reads 16-bit PCM from a RIFF/WAVE file. A data chunk longer than the file is read to the end of
// the file; a trailing partial frame is dropped. No channels or a zero rate is an error.
[[nodiscard]] std::expected<PcmAudio, std::string> read_wav(std::span<const std::uint8_t> bytes);

} // namespace talvine::tts::playback
