// WAV sentences from outside: the reader the audio thread decodes them with, then the tempo
// change a reading at another speed puts the samples through.
#include "tts/codec/wav.h"

#include <span>

#include "fuzz.h"
#include "sound.h"

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    if (!talvine::tts::playback::is_wav(bytes))
        return 0;
    if (const auto audio = talvine::tts::playback::read_wav(bytes))
        talvine::fuzz::change_tempo(*audio);
    return 0;
}
