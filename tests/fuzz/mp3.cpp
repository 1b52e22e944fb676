// MP3 sentences from outside: the decoder the audio thread decodes them with, then the tempo
// change a reading at another speed puts the samples through.
#include "tts/codec/mp3.h"

#include <span>

#include "fuzz.h"
#include "sound.h"

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    if (!talvine::tts::playback::is_mp3(bytes))
        return 0;
    if (const auto audio = talvine::tts::playback::decode_mp3(bytes))
        talvine::fuzz::change_tempo(*audio);
    return 0;
}
