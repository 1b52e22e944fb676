// Tones and the measures of tone.h.
#include "tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvine::test {

namespace {

// Low byte first, as WAV stores its numbers: 0x1234 becomes 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    put_u16(out, static_cast<std::uint16_t>(value & 0xffff));
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
}

void put_tag(std::vector<std::uint8_t>& out, const char* tag)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(tag[i]));
}

} // namespace

// Interleaved, with the same value in each channel: 0.5 s at 48000 Hz in stereo is 24000 frames,
// 48000 floats.
std::vector<float> sine(double frequency, std::uint32_t sample_rate, std::uint16_t channels, double seconds,
                        float amplitude)
{
    const auto frames = static_cast<std::size_t>(std::llround(seconds * sample_rate));
    std::vector<float> out;
    out.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // Worked out from the index rather than summed up step by step, so rounding errors do not
        // pile up over a long tone.
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / sample_rate;
        out.insert(out.end(), channels, amplitude * static_cast<float>(std::sin(phase)));
    }
    return out;
}

std::vector<std::uint8_t> wav_file(const WavShape& shape, std::span<const float> samples)
{
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    put_tag(out, "RIFF");
    // The size of what follows this field: 4 bytes for WAVE, 24 for the fmt chunk, 8 for the data
    // chunk's header, then the samples.
    put_u32(out, 36 + data_size);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, shape.format);
    put_u16(out, shape.channels);
    put_u32(out, shape.sample_rate);
    put_u32(out, shape.sample_rate * shape.channels * shape.bits / 8);
    put_u16(out, static_cast<std::uint16_t>(shape.channels * shape.bits / 8));
    put_u16(out, shape.bits);
    put_tag(out, "data");
    put_u32(out, data_size);
    // Samples belong within -1 to 1, which map to -32767 and 32767; well beyond that the cast to
    // 16 bits would wrap.
    for (float sample : samples)
        put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(sample * 32767.0f))));
    return out;
}

std::vector<std::uint8_t> silent_mp3(std::size_t frames)
{
    // Sync, MPEG-2, layer III, no CRC; 8 kbit/s, 24 kHz; stereo. Side information of zeros and no
    // main data: every granule is silence.
    constexpr std::uint8_t header[] = {0xff, 0xf3, 0x14, 0x00};
    // Comes to 24 bytes, so 10 frames make a file of 240.
    constexpr std::size_t frame_bytes = 72 * 8000 / 24000;
    std::vector<std::uint8_t> out(frames * frame_bytes, 0);
    for (std::size_t frame = 0; frame < frames; ++frame)
        std::copy(std::begin(header), std::end(header), out.begin() + static_cast<std::ptrdiff_t>(frame * frame_bytes));
    return out;
}

// Counts channels from 0. The channel count must not be 0, or the loop would never advance.
std::vector<float> channel(std::span<const float> interleaved, std::uint16_t channels, std::uint16_t which)
{
    std::vector<float> out;
    for (std::size_t i = which; i < interleaved.size(); i += channels)
        out.push_back(interleaved[i]);
    return out;
}

Span audible(std::span<const float> mono, float threshold)
{
    Span span;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (std::fabs(mono[i]) <= threshold)
            continue;
        // An end of 0 means nothing audible so far, since any hit sets it to at least 1. The end
        // is one past the last audible sample, and quiet stretches in between stay inside the
        // span.
        if (span.end == 0)
            span.begin = i;
        span.end = i + 1;
    }
    return span;
}

// Counts blocks of 10 ms with at least one sample over the threshold, as even a loud tone passes
// through zero. A partial block at the end is left out. The rate must be at least 100, or the
// block would be empty and the loop endless.
double audible_seconds(std::span<const float> mono, std::uint32_t sample_rate, float threshold)
{
    const std::size_t block = sample_rate / 100;
    std::size_t loud = 0;
    for (std::size_t at = 0; at + block <= mono.size(); at += block) {
        const auto part = mono.subspan(at, block);
        if (std::any_of(part.begin(), part.end(), [&](float x) { return std::fabs(x) > threshold; }))
            ++loud;
    }
    return static_cast<double>(loud) / 100.0;
}

double zero_crossing_hz(std::span<const float> mono, std::uint32_t sample_rate)
{
    double first = -1;
    double last = -1;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < mono.size(); ++i) {
        if (!(mono[i - 1] < 0.0f && mono[i] >= 0.0f))
            continue;
        // Places the crossing between the two samples on a straight line: from -0.25 to 0.75 it
        // lies 0.25 of a sample after the first.
        const double at = static_cast<double>(i - 1) + mono[i - 1] / (mono[i - 1] - mono[i]);
        if (first < 0)
            first = at;
        last = at;
        ++crossings;
    }
    if (crossings < 2)
        return 0.0;
    // n crossings enclose n - 1 periods: 5 crossings over 400 samples at 48000 Hz give 4 * 48000 /
    // 400 = 480 Hz.
    return static_cast<double>(crossings - 1) * sample_rate / (last - first);
}

// Names each 50 ms window by the candidate nearest to its measured pitch and joins neighbours of
// the same tone. The candidates must not be empty.
std::vector<Tone> tones_in_order(std::span<const float> mono, std::uint32_t sample_rate,
                                 const std::vector<double>& candidates)
{
    const std::size_t window = sample_rate / 20;
    std::vector<Tone> tones;
    for (std::size_t at = 0; at + window <= mono.size(); at += window) {
        const auto part = mono.subspan(at, window);
        // Asks for all five 10 ms blocks to be audible, so a window partly in silence adds no time
        // to a tone.
        if (audible_seconds(part, sample_rate) < 0.05)
            continue;
        const double hz = zero_crossing_hz(part, sample_rate);
        const double nearest = *std::min_element(candidates.begin(), candidates.end(), [&](double a, double b) {
            return std::fabs(a - hz) < std::fabs(b - hz);
        });
        // Skipped windows do not end a tone: the same tone before and after a pause is one entry
        // with its time summed, while A, B, A gives three.
        if (tones.empty() || tones.back().hz != nearest)
            tones.push_back(Tone{nearest, 0.0});
        tones.back().seconds += 0.05;
    }
    return tones;
}

} // namespace talvine::test
