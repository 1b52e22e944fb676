// Decoded sentence audio as the decoders hand it to the audio thread: signed 16-bit samples,
// interleaved, with their channel count and rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvine::tts::playback {

struct PcmAudio {
    std::vector<std::int16_t> samples;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// One sentence holds at most what the on-device engine may answer for one: ten minutes at its
// 24 kHz, in samples of every channel.
inline constexpr std::size_t max_sentence_samples = 10 * 60 * 24'000;

struct DecodeError {
    enum class Kind {
        // Not audio the decoder can read.
        Unreadable,
        // More than max_sentence_samples.
        TooLong,
    };
    Kind kind = Kind::Unreadable;
    std::string message;

    [[nodiscard]] const std::string& text() const { return message; }
};

} // namespace talvine::tts::playback
