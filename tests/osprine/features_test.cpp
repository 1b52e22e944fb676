// The log-mel features against a 64-bit numpy reference (mel_reference.py) on an impulse, a tone
// and noise, and the edge cases of framing, pre-emphasis, the filterbank and bad parameters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "osprine_asr/audio.h"
#include "support/expected.h"
#include "support/files.h"

namespace osprine_asr::audio {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Tests compare against this with exact equality, so it has to be the nearest 32-bit value, not a
// rounded decimal. A cell with no energy at all holds this number.
constexpr float silent_log = -16.63553237915039f; // ln(2^-24) in 32 bits
// A real signal's spectrum needs just the non-negative frequencies: 512 / 2 + 1 = 257 columns in
// each filterbank row.
constexpr std::size_t bins = n_fft / 2 + 1;

// The arrays are flat and row-major, with the band or bin as the row. Band b of frame t is at
// mel[b * frames + t], the same layout as the matrices under test, so the two can be compared
// index by index.
struct Reference {
    std::vector<double> mel;   // [128, frames]
    std::vector<double> power; // [257, frames]
    std::vector<double> fbank; // [128, 257]
};

// Reads the file as raw doubles in the machine's own byte order. The integer division drops
// trailing bytes that don't make up a whole double.
std::vector<double> read_doubles(const fs::path& path)
{
    const std::string bytes = talvine::test::file_bytes(path);
    std::vector<double> values(bytes.size() / sizeof(double));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
    return values;
}

// Passes the signal to the Python script as raw 32-bit floats and reads its three outputs back
// into memory before the temporary folder goes out of scope. Each call starts a new process, so
// callers run it once per signal.
Reference reference(const std::vector<float>& signal)
{
    talvine::test::TempDir dir("mel-reference");
    talvine::test::write_file(dir.path() / "signal.f32", std::string_view(reinterpret_cast<const char*>(signal.data()),
                                                                          signal.size() * sizeof(float)));
    // The single quotes keep the shell from splitting paths that contain spaces.
    const std::string command = "/usr/bin/python3 '" TALVINE_SOURCE_DIR "/tests/osprine/mel_reference.py' '" +
                                (dir.path() / "signal.f32").string() + "' '" + (dir.path() / "out").string() + "'";
    // EXPECT is used because gtest's ASSERT macros return without a value and can't be used in a
    // function that returns one. After a failure the code goes on to read the outputs, so callers
    // compare sizes before indexing.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return {read_doubles(dir.path() / "out.mel"), read_doubles(dir.path() / "out.power"),
            read_doubles(dir.path() / "out.fbank")};
}

Matrix filterbank()
{
    return create_mel_filterbank(n_fft, n_mels, sample_rate);
}

// The index must be below the length, since it is used unchecked.
std::vector<float> impulse(std::size_t length, std::size_t at)
{
    std::vector<float> x(length, 0.0f);
    x[at] = 1.0f;
    return x;
}

std::vector<float> tone(std::size_t length, double hz, double amplitude)
{
    std::vector<float> x(length);
    // The phase is computed from the index instead of being added up sample by sample, so rounding
    // errors don't pile up over a long tone.
    for (std::size_t i = 0; i < length; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0));
    return x;
}

std::vector<float> noise(std::size_t length, std::uint32_t seed)
{
    std::vector<float> x(length);
    for (float& sample : x) {
        // Unsigned arithmetic wraps at 2^32 by definition, so the same seed gives the same samples
        // on any platform. The seed is a by-value copy, and the caller's variable stays as it was.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits are kept because a float holds any 24-bit integer exactly. The result
        // lies in [-1, 1). With seed 0 the state becomes 1013904223, the shift gives 3960563, and
        // the sample is about -0.528.
        sample = static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) * 2.0f - 1.0f;
    }
    return x;
}

struct Signal {
    const char* name;
    std::vector<float> samples;
};

// Where the reference's energy in a band is within a millionth of the frame's loudest band, the
// 32-bit features agree to 1e-4 in the log; quieter cells hold FFT rounding noise and agree to 0.05.
TEST(Features, MatchTheSixtyFourBitReference)
{
    const Matrix fb = filterbank();
    for (const Signal& signal : {Signal{"impulse", impulse(4000, 1000)}, Signal{"tone", tone(8960, 440.0, 0.5)},
                                 Signal{"noise", noise(8037, 7)}}) {
        SCOPED_TRACE(signal.name);
        const auto mel = log_mel_spectrogram(fb, signal.samples);
        ASSERT_OK(mel);
        // The lengths give 26, 57 and 51 frames. The noise length is deliberately no multiple of
        // the hop: 8037 / 160 is 50, and the 37 samples left over add no frame.
        const std::size_t frames = signal.samples.size() / hop_length + 1;
        ASSERT_EQ(mel->shape(), (std::vector<std::size_t>{n_mels, frames}));
        const Reference ref = reference(signal.samples);
        ASSERT_EQ(ref.mel.size(), n_mels * frames);
        double worst_loud = 0, worst_quiet = 0;
        for (std::size_t t = 0; t < frames; ++t) {
            // The loudest band is found per frame, in energy and not in logs, because the split
            // into loud and quiet cells is a ratio of energies.
            double loudest = 0;
            for (std::size_t b = 0; b < n_mels; ++b)
                loudest = std::max(loudest, std::exp(ref.mel[b * frames + t]));
            for (std::size_t b = 0; b < n_mels; ++b) {
                const double expected = ref.mel[b * frames + t];
                const double error = std::abs(mel->data()[b * frames + t] - expected);
                // The reference binds to one of the two maxima, so the next line updates the right
                // one. A ratio of 1e-6 is about 13.8 in natural logs: a band 10 below the loudest
                // counts as loud, one 15 below as quiet.
                double& worst = std::exp(expected) >= loudest * 1e-6 ? worst_loud : worst_quiet;
                worst = std::max(worst, error);
            }
        }
        EXPECT_LT(worst_loud, 1e-4);
        EXPECT_LT(worst_quiet, 0.05);
    }
}

// The impulse at sample 1000 and its pre-emphasis echo at 1001 fall under the windows of frames 6
// and 7 only (frame t covers input samples 160t − 256 … 160t + 143); every other frame is silence.
TEST(Features, EnergyAppearsOnlyInTheFramesWhoseWindowCoversTheImpulse)
{
    const auto mel = log_mel_spectrogram(filterbank(), impulse(4000, 1000));
    ASSERT_OK(mel);
    const std::size_t frames = mel->dim(1);
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t b = 0; b < n_mels; ++b) {
            const float value = mel->data()[b * frames + t];
            // Frame 6 covers samples 704 to 1103 and frame 7 covers 864 to 1263. Frame 5 ends at
            // 943 and frame 8 starts at 1024, so both miss samples 1000 and 1001. The margin of 2
            // in the log asks for about 7.4 times the guard's energy.
            if (t == 6 || t == 7)
                EXPECT_GT(value, silent_log + 2.0f) << "band " << b << " frame " << t;
            else
                ASSERT_EQ(value, silent_log) << "band " << b << " frame " << t;
        }
    }
}

TEST(Features, PowerSpectrumMatchesTheReferenceForEachBin)
{
    const std::vector<float> x = noise(1000, 3);
    // Stopping at the power spectrum leaves out the filterbank and the logarithm, so a mismatch
    // here points to pre-emphasis, framing, window or FFT.
    const auto power = stft(apply_preemphasis(x, preemphasis), n_fft, hop_length, win_length);
    ASSERT_OK(power);
    const Reference ref = reference(x);
    ASSERT_EQ(power->size(), ref.power.size());
    // The tolerance is relative above a power of 1 and absolute below it. A bin of 50 may be off
    // by 0.005, while a bin near zero still gets 1e-4 instead of an impossible bound.
    for (std::size_t i = 0; i < ref.power.size(); ++i)
        ASSERT_NEAR(power->data()[i], ref.power[i], 1e-4 * std::max(1.0, ref.power[i])) << i;
}

TEST(Features, FrameCountIsLengthOverHopPlusOne)
{
    const Matrix fb = filterbank();
    for (const auto& [length, frames] :
         std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {159, 1}, {160, 2}, {8800, 56}, {8960, 57}}) {
        const auto mel = log_mel_spectrogram(fb, std::vector<float>(length, 0.25f));
        ASSERT_OK(mel);
        EXPECT_EQ(mel->shape(), (std::vector<std::size_t>{128, frames})) << length;
    }
    // Empty input is the exception to the formula, which would give 0 / 160 + 1 = 1 frame. It
    // succeeds with 128 rows and no columns.
    const auto empty = log_mel_spectrogram(fb, {});
    ASSERT_OK(empty);
    EXPECT_EQ(empty->shape(), (std::vector<std::size_t>{128, 0}));
}

TEST(Features, SilenceIsTheLogGuardInEveryCell)
{
    const auto mel = log_mel_spectrogram(filterbank(), std::vector<float>(2000, 0.0f));
    ASSERT_OK(mel);
    for (const float value : mel->data())
        ASSERT_EQ(value, silent_log);
}

TEST(Features, PreemphasisRoundsTheProductBeforeSubtracting)
{
    // The first sample has no predecessor and passes through unchanged. The later ones show 32-bit
    // arithmetic: 1 minus the float nearest 0.97 is 0.029999971, where doubles would give 0.03.
    EXPECT_EQ(apply_preemphasis(std::vector<float>{1, 1, 1}, preemphasis),
              (std::vector<float>{1.0f, 0.029999971f, 0.029999971f}));
    EXPECT_TRUE(apply_preemphasis({}, preemphasis).empty());
    EXPECT_EQ(apply_preemphasis(std::vector<float>{-0.5f}, preemphasis), std::vector<float>{-0.5f});
}

TEST(Features, FilterbankHasTheSlaneyTrianglesOfTheReference)
{
    const Matrix fb = filterbank();
    ASSERT_EQ(fb.shape(), (std::vector<std::size_t>{128, bins}));
    // The filterbank doesn't depend on the signal, so a single hop of silence is enough to make
    // the script write it.
    const Reference ref = reference(std::vector<float>(160, 0.0f));
    for (std::size_t i = 0; i < fb.size(); ++i)
        ASSERT_NEAR(fb.data()[i], ref.fbank[i], 1e-6 * std::max(1.0, std::abs(ref.fbank[i]))) << i;

    const auto weight = [&](std::size_t band, std::size_t bin) { return fb.data()[band * bins + bin]; };
    // Bins are 16000 / 512 = 31.25 Hz apart, and the lowest triangle is so narrow that a single
    // bin falls inside it. Comparing two booleans checks both that bin 1 has weight and that the
    // others have none.
    for (std::size_t bin = 0; bin < bins; ++bin)
        EXPECT_EQ(weight(0, bin) != 0.0f, bin == 1) << bin;
    EXPECT_NEAR(weight(0, 1), 0.0283775f, 1e-7);
    for (std::size_t bin = 0; bin < bins; ++bin)
        EXPECT_EQ(weight(127, bin) != 0.0f, bin >= 244 && bin <= 255) << bin;
    // Bin 256 is half the sample rate, where even the last triangle has come down to zero. The
    // inner loop guards against a triangle that falls between two bins: such a band would report
    // silence whatever the input.
    for (std::size_t band = 0; band < n_mels; ++band) {
        EXPECT_EQ(weight(band, 256), 0.0f) << band;
        bool any = false;
        for (std::size_t bin = 0; bin < bins; ++bin)
            any = any || weight(band, bin) != 0.0f;
        EXPECT_TRUE(any) << band;
    }
}

TEST(Features, BadFramingIsAnAudioErrorNotADivision)
{
    const std::vector<float> x(1000, 0.1f);
    struct Case {
        std::size_t n_fft, hop, win;
        const char* text;
    };
    // A hop of 0 would be a divisor in the frame count, and a window of 513 can't fit a frame of
    // 512. The odd size 511 and the size 0 are turned down by the FFT itself.
    for (const Case& c : {Case{512, 0, 400, "hop length"}, Case{512, 160, 513, "does not fit a frame of 512"},
                          Case{511, 160, 400, "FFT failed: "}, Case{0, 160, 0, "FFT failed: "}}) {
        const auto power = stft(x, c.n_fft, c.hop, c.win);
        ASSERT_FALSE(power) << c.n_fft << " " << c.hop << " " << c.win;
        EXPECT_EQ(power.error().kind(), error::Kind::Audio);
        EXPECT_THAT(power.error().display(), HasSubstr(c.text));
        EXPECT_THAT(power.error().display(), ::testing::StartsWith("Audio processing error: "));
    }
    // A plan is tied to its length, so one made for 256 points must be refused for frames of 512.
    auto plan = FftPlan::forward(256);
    ASSERT_OK(plan);
    const auto mismatched = stft_with_plan(x, *plan, 512, 160, 400);
    ASSERT_FALSE(mismatched);
    EXPECT_THAT(mismatched.error().message(), HasSubstr("FFT failed: "));
}

// The recogniser computes only the frames of its chunk; they are the whole matrix's, bit for bit.
TEST(Features, FramesComputedAloneEqualThoseOfTheWholeSignal)
{
    const Matrix fb = filterbank();
    const std::vector<float> x = noise(17920, 11);
    const auto whole = log_mel_spectrogram(fb, x);
    ASSERT_OK(whole);
    const std::size_t frames = whole->dim(1);
    // The signal has 17920 / 160 + 1 = 113 frames. The three ranges take in the start, where
    // windows reach before sample 0, a middle stretch from 47 to 111, and the tail from 100 to
    // 112.
    for (const auto& [first, count] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 65}, {47, 65}, {100, 13}}) {
        const auto part = log_mel_frames(fb, x, first, count);
        ASSERT_OK(part);
        ASSERT_EQ(part->shape(), (std::vector<std::size_t>{128, count}));
        for (std::size_t b = 0; b < 128; ++b) {
            for (std::size_t t = 0; t < count; ++t)
                ASSERT_EQ(part->data()[b * count + t], whole->data()[b * frames + first + t]) << b << " " << t;
        }
    }
    EXPECT_EQ(log_mel_frames(fb, x, 110, 50)->dim(1), 3u); // only the 113 frames that exist
}

TEST(Features, AFilterbankOfAnotherShapeIsRefused)
{
    // This filterbank is 64 by 129 instead of 128 by 257. Multiplying it with the spectrum would
    // pair weights with the wrong bins, so the shapes have to be checked first.
    const auto mel = log_mel_spectrogram(create_mel_filterbank(256, 64, 16000), std::vector<float>(1000, 0.1f));
    ASSERT_FALSE(mel);
    EXPECT_EQ(mel.error().kind(), error::Kind::Audio);
}

} // namespace
} // namespace osprine_asr::audio
