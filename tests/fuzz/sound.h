// What the audio thread does with decoded sentence audio before it plays at another speed.
#pragma once

#include <algorithm>
#include <vector>

#include "tts/codec/pcm.h"
#include "tts/playback/tempo.h"

namespace talvine::fuzz {

inline void change_tempo(const tts::playback::PcmAudio& audio)
{
    if (audio.samples.size() < std::max<std::size_t>(audio.channels, 1))
        return;
    std::vector<float> samples(audio.samples.size());
    std::transform(audio.samples.begin(), audio.samples.end(), samples.begin(),
                   [](std::int16_t sample) { return static_cast<float>(sample) / 32768.0f; });
    (void)tts::playback::change_tempo(samples, audio.channels, audio.sample_rate, 1.5);
}

} // namespace talvine::fuzz
