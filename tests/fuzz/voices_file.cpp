// The synthesis engine's voices file: the decoder over the input's bytes, then every row's style
// vector of every voice it kept, as synthesis reads them.
#include "fendrel_tts/src/voices_file.h"

#include <vector>

#include "fuzz.h"

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    const auto voices = fendrel_tts::internal::decode_voices(std::vector<unsigned char>(data, data + size));
    if (!voices)
        return 0;
    for (const auto& [name, pack] : *voices)
        for (std::size_t row = 0; row < pack.row_count(); ++row)
            (void)pack.style(row);
    return 0;
}
