// MP3 decoding for the audio thread, through libmpg123. Every libmpg123 call is in mp3.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "tts/codec/pcm.h"

namespace talvine::tts::playback {

// True when the bytes begin with an ID3v2 tag or a valid MPEG audio frame header.
[[nodiscard]] bool is_mp3(std::span<const std::uint8_t> bytes);

// Decodes the whole stream to 16-bit samples at its own rate and channel count. Decoding stops
// with TooLong at the frame that would pass max_sentence_samples, so a small stream of tiny
// frames cannot take memory without bound.
[[nodiscard]] std::expected<PcmAudio, DecodeError> decode_mp3(std::span<const std::uint8_t> bytes);

} // namespace talvine::tts::playback
