// The engine with real ONNX Runtime on tiny generated models that echo their inputs (token ids,
// then the style vector, then the speed): what reached the model, the style row by length, the
// pieces of long inputs, the tensor names of both versions, and every load and synthesis error.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fendrel_tts/fendrel_tts.h"
#include "fendrel_tts/src/synthesizer.h"
#include "support/expected.h"
#include "support/temp_dir.h"
#include "voices_test.h"

namespace fendrel_tts {
namespace {

namespace fs = std::filesystem;
using error::FendrelError;
using talvine::test::numbered_rows;
using talvine::test::VoicesWriter;
using voice::Voice;

const fs::path fixtures = fs::path(TALVINE_FIXTURES) / "fendrel";

// hello is HH AH0 L OW1: həlˈoʊ.
const std::vector<float> hello_ids = {0, 50, 83, 54, 156, 57, 135, 0};

std::vector<float> echoed(const std::vector<float>& ids, const std::vector<float>& style, float speed)
{
    std::vector<float> out = ids;
    out.insert(out.end(), style.begin(), style.end());
    out.push_back(speed);
    return out;
}

// The first pronunciation of every word, so the ids are known.
const SynthOptions first_pronunciation{[](std::size_t) { return 0; }};

Voice voice_at(std::uint32_t index, float speed = 1.0f)
{
    return *Voice::of(index, speed);
}

class Engine : public ::testing::Test {
protected:
    std::expected<FendrelTts, FendrelError> load(const VoicesWriter& voices, std::string_view model = "echo_v10.onnx")
    {
        voices.save(dir / "voices.bin");
        return FendrelTts::create(fixtures / model, dir / "voices.bin");
    }

    talvine::test::TempDir temp{"fendrel-engine"};
    fs::path dir = temp.path();
};

TEST_F(Engine, Version10FeedsIdsTheStyleRowOfTheirLengthAndTheSpeed)
{
    auto engine = load(VoicesWriter{}.varint(1).voice("af_heart", numbered_rows(10)));
    ASSERT_OK(engine);
    const auto out = engine->synth("hello", voice_at(6, 1.25f), first_pronunciation);
    ASSERT_OK(out);
    EXPECT_EQ(out->samples, echoed(hello_ids, numbered_rows(10)[7], 1.25f));

    // An empty text still runs the model, on the two padding tokens with row 1.
    const auto empty = engine->synth("", voice_at(6), first_pronunciation);
    ASSERT_OK(empty);
    EXPECT_EQ(empty->samples, echoed({0, 0}, numbered_rows(10)[1], 1.0f));
}

TEST_F(Engine, Version11UsesItsOwnNamesAndPiecesNoLongerThanThePack)
{
    // 3 rows and "hello" (8 ids = 2R + 2): pieces of 3, 3 and 2 ids with rows 2, 2 and 1; only the
    // first piece begins and only the last ends with the padding 0.
    auto engine = load(VoicesWriter{}.varint(1).voice("zm_029", numbered_rows(3)), "echo_v11.onnx");
    ASSERT_OK(engine);
    const auto out = engine->synth("hello", voice_at(54, 0.75f), first_pronunciation);
    ASSERT_OK(out);
    std::vector<float> expected = echoed({0, 50, 83}, numbered_rows(3)[2], 0.75f);
    for (const auto& piece : echoed({54, 156, 57}, numbered_rows(3)[2], 0.75f))
        expected.push_back(piece);
    for (const auto& piece : echoed({135, 0}, numbered_rows(3)[1], 0.75f))
        expected.push_back(piece);
    EXPECT_EQ(out->samples, expected);
}

TEST_F(Engine, Version10LongerThanThePackIsSynthesisedInPieces)
{
    auto engine = load(VoicesWriter{}.varint(1).voice("af_heart", numbered_rows(5)));
    ASSERT_OK(engine);
    const auto out = engine->synth("hello", voice_at(6), first_pronunciation);
    ASSERT_OK(out);
    std::vector<float> expected = echoed({0, 50, 83, 54, 156}, numbered_rows(5)[4], 1.0f);
    for (const auto& piece : echoed({57, 135, 0}, numbered_rows(5)[2], 1.0f))
        expected.push_back(piece);
    EXPECT_EQ(out->samples, expected);
}

TEST_F(Engine, RowsWithoutVectorsAndPacksWithoutRows)
{
    VoicesWriter voices;
    voices.varint(4).text("af_heart").varint(2).varint(0).varint(0);
    voices.text("zm_029").varint(2).varint(0).varint(0);
    voices.text("zf_048").varint(0);
    voices.text("af_alloy").varint(0);
    auto v10 = load(voices);
    ASSERT_OK(v10);
    // Version 1.0 passes the empty style as it is; version 1.1 falls back to 256 zeros.
    EXPECT_EQ(v10->synth("", voice_at(6), first_pronunciation).value().samples, echoed({0, 0}, {}, 1.0f));
    // Without any row a version 1.0 voice has nothing to speak with: an error, not silence.
    const auto rowless = v10->synth("hello", voice_at(17), first_pronunciation);
    ASSERT_FALSE(rowless.has_value());
    EXPECT_EQ(rowless.error().text(), "FendrelError: voice af_alloy has no style rows");
    auto v11 = load(voices, "echo_v11.onnx");
    ASSERT_OK(v11);
    EXPECT_EQ(v11->synth("", voice_at(54), first_pronunciation).value().samples,
              echoed({0, 0}, std::vector<float>(256, 0.0f), 1.0f));
    const auto nothing = v11->synth("hello", voice_at(55), first_pronunciation);
    ASSERT_OK(nothing);
    EXPECT_TRUE(nothing->samples.empty());
    EXPECT_EQ(nothing->elapsed.count(), 0);
}

TEST_F(Engine, LoadErrors)
{
    VoicesWriter voices;
    voices.varint(1).voice("af_heart", numbered_rows(2));

    auto missing_model = load(voices, "no_such_model.onnx");
    ASSERT_FALSE(missing_model.has_value());
    EXPECT_EQ(missing_model.error().kind, FendrelError::Kind::Ort);
    EXPECT_THAT(missing_model.error().text(), ::testing::StartsWith("FendrelError: Ort("));

    // The voices file is read first, so a missing one is found before any model is loaded.
    const auto missing_voices = FendrelTts::create(fixtures / "no_such_model.onnx", dir / "absent.bin");
    ASSERT_FALSE(missing_voices.has_value());
    EXPECT_EQ(missing_voices.error().kind, FendrelError::Kind::Io);
    EXPECT_THAT(missing_voices.error().text(), ::testing::HasSubstr("absent.bin"));

    auto truncated = voices;
    truncated.bytes.pop_back();
    const auto undecodable = load(truncated);
    ASSERT_FALSE(undecodable.has_value());
    EXPECT_EQ(undecodable.error().kind, FendrelError::Kind::Decode);
    EXPECT_THAT(undecodable.error().text(), ::testing::StartsWith("FendrelError: "));
}

// Files that open but cannot be read to their end: a directory, and the test's own memory from
// address 0, which the kernel answers with EIO.
TEST_F(Engine, UnreadableVoicesFilesAreIoErrors)
{
    for (const fs::path& path : {dir, fs::path("/proc/self/mem")}) {
        const auto loaded = FendrelTts::create(fixtures / "echo_v10.onnx", path);
        ASSERT_FALSE(loaded.has_value()) << path;
        EXPECT_EQ(loaded.error().kind, FendrelError::Kind::Io) << loaded.error().text();
        EXPECT_THAT(loaded.error().text(), ::testing::StartsWith("FendrelError: " + path.string() + ": "));
    }
}

// The model answers as many samples as the speed says: ten minutes at 24 kHz is the most one piece
// may have.
TEST_F(Engine, APieceOfMoreThanTenMinutesIsRefused)
{
    auto engine = load(VoicesWriter{}.varint(1).voice("af_heart", numbered_rows(10)), "speed_samples_v10.onnx");
    ASSERT_OK(engine);
    const auto longest = engine->synth("hello", voice_at(6, 14'400'000.0f), first_pronunciation);
    ASSERT_OK(longest);
    EXPECT_EQ(longest->samples.size(), 14'400'000u);
    const auto longer = engine->synth("hello", voice_at(6, 14'400'001.0f), first_pronunciation);
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error().text(),
              "FendrelError: Ort(the model answered 14400001 samples, more than ten minutes of audio)");
}

TEST_F(Engine, SynthesisErrors)
{
    VoicesWriter voices;
    voices.varint(2).voice("bm_lewis", numbered_rows(4)).voice("zm_029", numbered_rows(4));
    auto engine = load(voices);
    ASSERT_OK(engine);
    const auto heart = engine->synth("hello", voice_at(6), first_pronunciation);
    ASSERT_FALSE(heart.has_value());
    EXPECT_EQ(heart.error().text(), "FendrelError: VoiceNotFound(af_heart)");
    // A version 1.1 voice on a version 1.0 model: the model lacks "input_ids".
    const auto wrong_model = engine->synth("hello", voice_at(54), first_pronunciation);
    ASSERT_FALSE(wrong_model.has_value());
    EXPECT_EQ(wrong_model.error().kind, FendrelError::Kind::Ort);

    auto misnamed = load(voices, "v10_misnamed.onnx");
    ASSERT_OK(misnamed);
    EXPECT_EQ(misnamed->synth("hello", voice_at(31), first_pronunciation).error().kind, FendrelError::Kind::Ort);
    auto float_duration = load(voices, "v11_float_duration.onnx");
    ASSERT_OK(float_duration);
    const auto duration = float_duration->synth("hello", voice_at(54), first_pronunciation);
    ASSERT_FALSE(duration.has_value());
    EXPECT_THAT(duration.error().text(), ::testing::HasSubstr("duration"));
}

TEST_F(Engine, ReleasedModelIsAnError)
{
    const std::weak_ptr<internal::Model> gone = std::shared_ptr<internal::Model>();
    const auto out = synthesizer::synth(gone, "hello", voice_at(6), voice::VoicePack{});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), "FendrelError: ModelReleased");
}

TEST_F(Engine, ConcurrentSynthesesEachGetTheirOwnAnswer)
{
    auto engine = load(VoicesWriter{}.varint(1).voice("af_heart", numbered_rows(12)));
    ASSERT_OK(engine);
    const std::vector<std::string> texts = {"hello", "", "ab", "hello hello"};
    std::vector<std::vector<float>> alone;
    for (const auto& text : texts)
        alone.push_back(engine->synth(text, voice_at(6), first_pronunciation).value().samples);
    std::vector<std::vector<std::vector<float>>> together(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < together.size(); ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 20; ++round) {
                    for (const auto& text : texts)
                        together[t].push_back(engine->synth(text, voice_at(6), first_pronunciation).value().samples);
                }
            });
        }
    }
    for (const auto& results : together) {
        ASSERT_EQ(results.size(), 20 * texts.size());
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(results[i], alone[i % texts.size()]);
    }
}

TEST(Voice, IndexDecidesNameAndVersion)
{
    EXPECT_EQ(voice_at(0).get_name(), "zm_yunyang");
    EXPECT_EQ(voice_at(6).get_name(), "af_heart");
    EXPECT_EQ(voice_at(31).get_name(), "bm_lewis");
    EXPECT_EQ(voice_at(53).get_name(), "zm_yunjian");
    EXPECT_EQ(voice_at(54).get_name(), "zm_029");
    EXPECT_EQ(voice_at(156).get_name(), "zf_075");
    EXPECT_FALSE(Voice::of(157).has_value());
    EXPECT_EQ(voice_at(53, 1.5f).get_speed_v10(), 1.5f);
    EXPECT_EQ(voice_at(54).get_speed_v10().error().text(), "FendrelError: VoiceVersionInvalid(Expect version 1.0)");
    EXPECT_EQ(voice_at(54, 0.5f).get_speed_v11(), 0.5f);
    EXPECT_EQ(voice_at(53).get_speed_v11().error().text(), "FendrelError: VoiceVersionInvalid(Expect version 1.1)");
}

TEST(FendrelError, DisplayTexts)
{
    using Kind = FendrelError::Kind;
    EXPECT_EQ((FendrelError{Kind::Decode, "file ends"}).text(), "FendrelError: file ends");
    EXPECT_EQ((FendrelError{Kind::G2P, g2p::G2PError{g2p::G2PError::Kind::FinalNotFound, "wong"}.text()}).text(),
              "FendrelError: G2PError: Final not found: wong");
    EXPECT_EQ((FendrelError{Kind::Ort, "bad"}).text(), "FendrelError: Ort(bad)");
    EXPECT_EQ((FendrelError{Kind::ModelReleased, {}}).text(), "FendrelError: ModelReleased");
}

} // namespace
} // namespace fendrel_tts
