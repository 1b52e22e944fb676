// Tempo change without a change of pitch, through SoundTouch. Every SoundTouch call is in
// tempo.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace talvine::tts::playback {

// SoundTouch handles at most this many channels: it takes 16, but its filter asserts fewer and
// ends the process.
inline constexpr std::uint16_t max_tempo_channels = 15;

// The interleaved frames at `tempo` times their speed, pitch unchanged, the processor's tail
// included. Audio with no channels, more than max_tempo_channels or a zero rate is refused before
// SoundTouch sees it, as is a tempo that is not a positive finite number.
[[nodiscard]] std::expected<std::vector<float>, std::string> change_tempo(std::span<const float> interleaved,
                                                                          std::uint16_t channels,
                                                                          std::uint32_t sample_rate, double tempo);

} // namespace talvine::tts::playback
