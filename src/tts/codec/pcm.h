// Decoded sentence audio as the decoders hand it to the audio thread: signed 16-bit samples,
// interleaved, with their channel count and rate.
#pragma once

#include <cstdint>
#include <vector>

namespace talvine::tts::playback {

struct PcmAudio {
    std::vector<std::int16_t> samples;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

} // namespace talvine::tts::playback
