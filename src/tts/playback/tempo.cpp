// Tempo change with SoundTouch. Frames go in a block at a time and what is ready comes out
// between blocks, so the processor never holds the whole sentence twice; the result is the same
// as putting everything in at once.
#include "tts/playback/tempo.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <SoundTouch.h>
#include <xmmintrin.h>

#include "util/log.h"
#include "util/try.h"

namespace talvine::tts::playback {

namespace {

constexpr std::size_t block_frames = 16384;

// Debian's libSoundTouch is built with fast-math, so loading it turns on flush-to-zero and
// denormals-are-zero for the whole process; the scores and the pooling are defined operation by
// operation, tiny numbers included. Shared libraries start before this, and every thread takes
// the setting of the thread that made it, so putting it back here puts it back for all.
const bool exact_tiny_floats = [] {
    constexpr unsigned flush_to_zero = 0x8000;
    constexpr unsigned denormals_are_zero = 0x0040;
    _mm_setcsr(_mm_getcsr() & ~(flush_to_zero | denormals_are_zero));
    return true;
}();

std::expected<void, std::string> check_input(std::uint16_t channels, std::uint32_t sample_rate, double tempo)
{
    if (channels == 0 || channels > max_tempo_channels)
        return std::unexpected(
            util::str_cat("tempo: ", channels, " channels (1 to ", max_tempo_channels, " supported)"));
    if (sample_rate == 0)
        return std::unexpected(std::string("tempo: sample rate 0"));
    if (!std::isfinite(tempo) || tempo <= 0.0)
        return std::unexpected(util::str_cat("tempo: factor ", tempo, " is not a positive number"));
    return {};
}

void receive_ready(soundtouch::SoundTouch& processor, std::uint16_t channels, std::vector<float>& out)
{
    while (processor.numSamples() > 0) {
        const std::size_t old_size = out.size();
        out.resize(old_size + std::size_t{processor.numSamples()} * channels);
        const unsigned got = processor.receiveSamples(out.data() + old_size, processor.numSamples());
        out.resize(old_size + std::size_t{got} * channels);
        if (got == 0)
            return;
    }
}

std::vector<float> run(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t sample_rate,
                       double tempo)
{
    soundtouch::SoundTouch processor;
    processor.setChannels(channels);
    processor.setSampleRate(sample_rate);
    processor.setTempo(tempo);
    const std::size_t frames = interleaved.size() / channels;
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(frames) / tempo + block_frames) * channels);
    for (std::size_t frame = 0; frame < frames; frame += block_frames) {
        const std::size_t count = std::min(block_frames, frames - frame);
        processor.putSamples(interleaved.data() + frame * channels, static_cast<unsigned>(count));
        receive_ready(processor, channels, out);
    }
    processor.flush();
    receive_ready(processor, channels, out);
    return out;
}

} // namespace

std::expected<std::vector<float>, std::string> change_tempo(std::span<const float> interleaved, std::uint16_t channels,
                                                            std::uint32_t sample_rate, double tempo)
{
    TRY(check_input(channels, sample_rate, tempo));
    try {
        return run(interleaved, channels, sample_rate, tempo);
    } catch (const std::exception& failure) {
        return std::unexpected(util::str_cat("tempo: ", failure.what()));
    }
}

} // namespace talvine::tts::playback
