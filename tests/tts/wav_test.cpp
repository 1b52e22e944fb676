// Our WAV writer byte for byte, and the reader on the files it and others write.
#include "tts/codec/wav.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected.h"
#include "support/tone.h"

namespace talvine::tts {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Spells out by hand the 44 bytes expected before the samples of a mono 16-bit PCM file, so the
// writer is compared with bytes it did not produce itself.
std::vector<std::uint8_t> header(std::uint32_t data_size, std::uint32_t rate)
{
    std::vector<std::uint8_t> out;
    // Low byte first, as WAV stores numbers: 24000 is 0x5DC0 and goes out as C0 5D.
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(std::uint8_t(v & 0xff));
        out.push_back(std::uint8_t(v >> 8));
    };
    const auto u32 = [&](std::uint32_t v) {
        u16(std::uint16_t(v & 0xffff));
        u16(std::uint16_t(v >> 16));
    };
    const auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i)
            out.push_back(std::uint8_t(t[i]));
    };
    tag("RIFF");
    // Counts what follows this field: 36 more header bytes plus the samples, so 46 for five
    // samples.
    u32(36 + data_size);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    // Bytes per second, at two bytes for each mono sample: 48000 at a rate of 24000.
    u32(rate * 2);
    u16(2);
    u16(16);
    tag("data");
    u32(data_size);
    return out;
}

TEST(SamplesToWav, WritesTheHeaderAndClampsScalesAndTruncatesEachSample)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> samples = {1.5f, -2.0f, 0.5f, nan, -0.99999f};
    auto expected = header(10, 24000);
    // 32767, -32767, 16383 (16383.5 cut toward zero), 0, -32766 (-32766.67 cut toward zero).
    for (int value : {32767, -32767, 16383, 0, -32766}) {
        expected.push_back(std::uint8_t(value & 0xff));
        // The shift keeps the sign and the mask then takes one byte: -32766 is 0x8002 in two's
        // complement, written as 02 80.
        expected.push_back(std::uint8_t((value >> 8) & 0xff));
    }
    EXPECT_THAT(local::samples_to_wav(samples, 24000), ElementsAreArray(expected));
}

TEST(SamplesToWav, NoSamplesGiveTheBareHeader)
{
    EXPECT_THAT(local::samples_to_wav({}, 22050), ElementsAreArray(header(0, 22050)));
}

TEST(ReadWav, ReadsBackWhatTheWriterWrote)
{
    const auto tone = test::sine(440, 24000, 1, 0.05);
    const auto pcm = playback::read_wav(local::samples_to_wav(tone, 24000));
    ASSERT_OK(pcm);
    EXPECT_EQ(pcm->channels, 1);
    EXPECT_EQ(pcm->sample_rate, 24000u);
    ASSERT_EQ(pcm->samples.size(), tone.size());
    // The cast cuts toward zero just as the writer does; rounding here would be off by one on many
    // samples. There is no clamp, so the tone has to stay within -1 and 1.
    for (std::size_t i = 0; i < tone.size(); ++i)
        ASSERT_EQ(pcm->samples[i], static_cast<std::int16_t>(tone[i] * 32767.0f)) << i;
}

TEST(ReadWav, SkipsOtherChunksWithTheirPaddingAndReadsACutDataChunkToTheEnd)
{
    // fmt, then a LIST chunk of odd size (padded), then stereo data claiming 100 bytes of which
    // 10 are there: two whole frames and half of one.
    std::vector<std::uint8_t> file = test::wav_file({.channels = 2, .sample_rate = 8000}, std::vector<float>{});
    // The last eight bytes of a file without samples are the data chunk's tag and size. They are
    // kept so the tag can go back in after the LIST chunk.
    const std::vector<std::uint8_t> data_header(file.end() - 8, file.end());
    file.resize(file.size() - 8);
    // The size says 3 and leaves out the padding byte. A reader that skipped just three bytes
    // would look for the next tag one byte too early.
    for (std::uint8_t byte : std::initializer_list<std::uint8_t>{'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0})
        file.push_back(byte);
    for (int i = 0; i < 4; ++i)
        file.push_back(data_header[i]);
    // Five 16-bit values follow the claimed size of 100. The 5 is a left sample with no right one,
    // so it must not appear in the result.
    for (std::uint8_t byte : std::initializer_list<std::uint8_t>{100, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0})
        file.push_back(byte);
    const auto pcm = playback::read_wav(file);
    ASSERT_OK(pcm);
    EXPECT_EQ(pcm->channels, 2);
    EXPECT_EQ(pcm->sample_rate, 8000u);
    EXPECT_THAT(pcm->samples, ElementsAre(1, 2, 3, 4));
}

TEST(ReadWav, AFileWithoutFormatOrDataIsAnError)
{
    auto file = test::wav_file({}, std::vector<float>{});
    // Twelve bytes keep RIFF, the size and WAVE, and no chunk at all.
    file.resize(12);
    EXPECT_THAT(playback::read_wav(file).error(), HasSubstr("no format chunk"));
    file = test::wav_file({}, std::vector<float>{});
    // Twelve bytes plus the 24 of the format chunk (8 of header, 16 of content), so the cut falls
    // right before the data chunk.
    file.resize(36);
    EXPECT_THAT(playback::read_wav(file).error(), HasSubstr("no data chunk"));
}

} // namespace
} // namespace talvine::tts
