// Test audio: sine tones, WAV files of any shape, and the measures the tests read sound by
// (where it is audible, and its frequency from zero crossings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvine::test {

// Interleaved, the same tone on every channel.
[[nodiscard]] std::vector<float> sine(double frequency, std::uint32_t sample_rate, std::uint16_t channels,
                                      double seconds, float amplitude = 0.5f);

struct WavShape {
    std::uint16_t format = 1;
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 24000;
    std::uint16_t bits = 16;
};

// A WAV with the given header and the samples as 16-bit data, whatever the header says.
[[nodiscard]] std::vector<std::uint8_t> wav_file(const WavShape& shape, std::span<const float> samples);

// MPEG-2 layer III frames of silence, stereo at 24 kHz and 8 kbit/s: 24 bytes each that decode to
// 1152 samples, as much audio as MP3 packs into a byte.
inline constexpr std::size_t silent_mp3_frame_samples = 1152;
[[nodiscard]] std::vector<std::uint8_t> silent_mp3(std::size_t frames);

// One channel of interleaved audio.
[[nodiscard]] std::vector<float> channel(std::span<const float> interleaved, std::uint16_t channels,
                                         std::uint16_t which);

// Frames [begin, end) from the first to the last sample louder than the threshold.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    [[nodiscard]] std::size_t frames() const { return end - begin; }
};
[[nodiscard]] Span audible(std::span<const float> mono, float threshold = 0.05f);

// How long the sound is audible in all, gaps left out: 10 ms blocks that reach the threshold.
[[nodiscard]] double audible_seconds(std::span<const float> mono, std::uint32_t sample_rate, float threshold = 0.05f);

// The frequency of a tone from its rising zero crossings, interpolated between samples.
[[nodiscard]] double zero_crossing_hz(std::span<const float> mono, std::uint32_t sample_rate);

struct Tone {
    double hz;
    double seconds;
};

// The tones heard, in order, each with how long it was heard: every 50 ms window that is loud
// throughout is put down to the nearest candidate frequency, and runs of one frequency are
// joined. Silence between tones does not count.
[[nodiscard]] std::vector<Tone> tones_in_order(std::span<const float> mono, std::uint32_t sample_rate,
                                               const std::vector<double>& candidates);

} // namespace talvine::test
