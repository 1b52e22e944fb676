// The on-device engine adapter on the scripted transducer (tests/osprine/make_transducer.py),
// whose every encoder step decodes the next line of its script whatever the audio: so which
// chunks reach the recogniser shows in the running text. Quiet chunks are zeros, loud ones noise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "osprine/transducer_fixture.h"
#include "stt/local.h"
#include "support/expected.h"
#include "util/log.h"

namespace talvine::stt::local {
namespace {

using test::fixture;
using test::noise;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;

// The running text after each step of the script.
const std::vector<std::string> after_step = {
    "hello worlds",
    "hello worlds r4 how<EN>",
    "hello worlds r4 how<EN> is it is it is it is it is it r17",
    "hello worlds r4 how<EN> is it is it is it is it is it r17 ready are you",
};

std::vector<float> loud(std::size_t n = chunk_samples)
{
    return noise(n, 0.5f);
}

std::vector<float> quiet(std::size_t n = chunk_samples)
{
    return std::vector<float>(n, 0.0f);
}

std::unique_ptr<SttEngine> scripted_engine()
{
    auto engine = factory(fixture("scripted"));
    if (!engine)
        ADD_FAILURE() << engine.error();
    return std::move(*engine);
}

TEST(TransducerEngine, AChunkIsFedOnlyOnceWhole)
{
    auto engine = scripted_engine();
    EXPECT_EQ(engine->push(loud(8959)), std::nullopt);
    EXPECT_THAT(engine->push(loud(1)), Optional(after_step[0]));
    // 20000 samples: two chunks fed, one answer, 2080 kept for later.
    EXPECT_THAT(engine->push(loud(20000)), Optional(after_step[2]));
    EXPECT_EQ(engine->push(loud(8960 - 2080 - 1)), std::nullopt);
    EXPECT_THAT(engine->push(loud(1)), Optional(after_step[3]));
}

// Each row pushes one chunk; the answer says whether it reached the recogniser.
TEST(TransducerEngine, QuietChunksAfterTheFirstAreSkippedUntilSoundReturns)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Push {
        const char* what;
        std::vector<float> chunk;
        std::optional<std::string> answer;
    };
    const std::vector<Push> pushes = {
        {"a quiet chunk at the very start is fed", quiet(), after_step[0]},
        {"sound", loud(), after_step[1]},
        {"the first quiet chunk after it is fed", quiet(), after_step[2]},
        {"the next quiet chunk is skipped", quiet(), std::nullopt},
        {"just under the threshold is quiet", std::vector<float>(chunk_samples, 0.00399f), std::nullopt},
        {"not a number is quiet", std::vector<float>(chunk_samples, nan), std::nullopt},
        {"just over the threshold is sound", std::vector<float>(chunk_samples, 0.00401f), after_step[3]},
    };
    auto engine = scripted_engine();
    for (const Push& push : pushes)
        EXPECT_EQ(engine->push(push.chunk), push.answer) << push.what;
}

TEST(TransducerEngine, FinishFeedsTheRestPaddedAndPunctuates)
{
    auto engine = scripted_engine();
    ASSERT_TRUE(engine->push(loud()));
    ASSERT_EQ(engine->push(loud(1000)), std::nullopt);
    EXPECT_EQ(engine->finish(), after_step[1] + ".");

    auto nothing_pending = scripted_engine();
    ASSERT_TRUE(nothing_pending->push(loud()));
    EXPECT_EQ(nothing_pending->finish(), after_step[0] + ".");

    // Even quiet leftovers are fed, and an utterance with no words finishes as "".
    auto fresh = scripted_engine();
    EXPECT_EQ(fresh->finish(), "");
    ASSERT_EQ(fresh->push(quiet(10)), std::nullopt);
    EXPECT_EQ(fresh->finish(), after_step[0] + ".");
}

TEST(TransducerEngine, ResetForgetsTheUtteranceAndTheQuietRun)
{
    auto engine = scripted_engine();
    ASSERT_TRUE(engine->push(loud()));
    ASSERT_TRUE(engine->push(quiet()));
    ASSERT_EQ(engine->push(quiet()), std::nullopt);
    ASSERT_EQ(engine->push(loud(500)), std::nullopt);
    EXPECT_EQ(engine->finish(), after_step[2] + ".");
    engine->reset();
    // A quiet first chunk is fed again, and nothing of the last utterance or its pending samples remains.
    EXPECT_THAT(engine->push(quiet()), Optional(after_step[0]));
    EXPECT_EQ(engine->finish(), after_step[0] + ".");
}

TEST(TransducerEngine, AFailedChunkIsPrintedAndTheUtteranceGoesOn)
{
    util::LogCapture capture;
    auto engine = factory(fixture("decoder_no_logits"));
    ASSERT_OK(engine);
    EXPECT_EQ((*engine)->push(loud()), std::nullopt);
    EXPECT_EQ((*engine)->push(loud(100)), std::nullopt);
    EXPECT_EQ((*engine)->finish(), "");
    EXPECT_EQ(capture.err(),
              "[stt:transducer] chunk: Model error: Failed to extract logits: the model has no output outputs\n"
              "[stt:transducer] flush: Model error: Failed to extract logits: the model has no output outputs\n");
}

TEST(TransducerEngine, LoadFailuresNameTheFolderAndTheEngineError)
{
    test::TempDir dir("transducer-load");
    const std::string start = "transducer load (" + dir.path().string() + "): ";
    const auto error_of = [&] {
        auto engine = factory(dir.path());
        return engine ? std::string("loaded") : engine.error();
    };
    EXPECT_THAT(error_of(), StartsWith(start + "Tokenizer error: Failed to open tokenizer.model: No such file"));
    std::filesystem::create_directory(dir.path() / "tokenizer.model");
    EXPECT_THAT(error_of(), StartsWith(start + "Tokenizer error: Failed to read tokenizer.model: Is a directory"));
    std::filesystem::remove(dir.path() / "tokenizer.model");
    test::write_file(dir.path() / "tokenizer.model", "");
    EXPECT_EQ(error_of(), start + "Tokenizer error: No tokens found in model");
    std::filesystem::copy_file(fixture("scripted") / "tokenizer.model", dir.path() / "tokenizer.model",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(error_of(), start + "Config error: Missing encoder.onnx in " + dir.path().string());
    std::filesystem::copy_file(fixture("scripted") / "encoder.onnx", dir.path() / "encoder.onnx");
    std::filesystem::copy_file(fixture("scripted") / "decoder_joint.onnx", dir.path() / "decoder_joint.onnx");
    EXPECT_EQ(error_of(), "loaded");
}

// Caches the encoder declares empty, or larger than it could need, fail the load: no engine is
// made that would fail every chunk or take gigabytes per stream.
TEST(TransducerEngine, ModelsWithCachesThatCannotWorkAreNotLoaded)
{
    struct Case {
        const char* folder;
        const char* text;
    };
    for (const Case& c :
         {Case{"dims_zero_channel", "cache_last_channel as [2, 1, 0, 4]: a cache with a dimension of 0"},
          Case{"dims_over_family", "caches of [24, 1, 71, 1024] and [24, 1, 1024, 8] values"}}) {
        SCOPED_TRACE(c.folder);
        const auto engine = factory(fixture(c.folder));
        ASSERT_FALSE(engine);
        EXPECT_THAT(engine.error(), StartsWith("transducer load (" + fixture(c.folder).string() +
                                               "): Model error: the encoder declares " + c.text));
    }
}

// The process exiting while a detached session thread runs the models: ONNX Runtime tears itself
// down at exit, and the run in progress must finish first and no other start.
TEST(TransducerEngineExit, TheProcessExitsCleanlyWhileAChunkIsDecoded)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(
            {
                SttEngine* engine = scripted_engine().release(); // outlives the thread, which never stops
                std::thread([engine] {
                    const std::vector<float> chunk = loud();
                    for (;;)
                        (void)engine->push(chunk);
                }).detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
} // namespace talvine::stt::local
