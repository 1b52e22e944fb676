// The streaming recogniser on the scripted and echo transducers (make_transducer.py): what each
// call decodes shows the caches and decoder states carried from step to step, the last token fed
// back, the 10-symbol cap, the language tags kept out of the text, the chunk's left context and
// the buffer's trimming.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "osprine/transducer_fixture.h"
#include "support/expected.h"

namespace osprine_asr::nemotron {
namespace {

using namespace talvine::test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::size_t step = Nemotron::samples_per_step;

std::vector<std::string> feed_steps(Nemotron& stream, std::size_t calls)
{
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < calls; ++i) {
        const auto text = stream.transcribe_chunk(noise(step, 0.5f, static_cast<std::uint32_t>(i + 1)));
        EXPECT_OK(text);
        texts.push_back(text.value_or("<error>"));
    }
    return texts;
}

const std::vector<std::string> scripted_texts = {
    " hello worlds",                      // <en> steers "hello" and is left out of the text
    " r4 how<EN>",                        // 4 symbols counted by the carried states; the tie picks "how"
    " is it is it is it is it is it r17", // capped at 10 symbols in one frame
    " ready are you",                     // encoded_len 100 is cut to the 4 frames that exist
    "",                                   // encoded_len -3 decodes nothing
    "",                                   // past the script: blank frames
};
const char* const scripted_transcript = "hello worlds r4 how<EN> is it is it is it is it is it r17 ready are you";

TEST(Recogniser, ScriptedUtteranceCarriesCachesStatesAndTokens)
{
    Nemotron stream = Nemotron::from_shared(load_handle("scripted"));
    EXPECT_EQ(feed_steps(stream, scripted_texts.size()), scripted_texts);
    EXPECT_EQ(stream.get_transcript(), scripted_transcript);
    // The language tag is kept among the tokens (and was the last token that steered "hello").
    ASSERT_FALSE(stream.tokens().empty());
    EXPECT_EQ(stream.tokens().front(), id::en);
    EXPECT_EQ(stream.chunks_processed(), scripted_texts.size());
}

TEST(Recogniser, ResetStartsAnUtteranceAsAFreshStreamWould)
{
    const NemotronHandle handle = load_handle("scripted");
    Nemotron stream = Nemotron::from_shared(handle);
    feed_steps(stream, 3);
    stream.reset();
    EXPECT_EQ(stream.get_transcript(), "");
    EXPECT_EQ(stream.buffered_samples(), 0u);
    EXPECT_EQ(feed_steps(stream, scripted_texts.size()), scripted_texts);
    EXPECT_EQ(stream.get_transcript(), scripted_transcript);
    // A second stream of the same handle has state of its own.
    Nemotron other = Nemotron::from_shared(handle);
    EXPECT_EQ(feed_steps(other, 1), std::vector<std::string>{" hello worlds"});
}

// The buffer and the position fed, call by call, with 8960 samples each time: trimmed to 10800
// whenever it grows past 21600, and then alternating.
TEST(Recogniser, TheBufferEvolvesAsTheTrimmingRuleSays)
{
    Nemotron stream = Nemotron::from_shared(load_handle("scripted"));
    const std::vector<std::pair<std::size_t, std::size_t>> expected = {{8960, 8960},   {17920, 17920}, {10800, 10800},
                                                                       {19760, 19760}, {10800, 10800}, {19760, 19760}};
    for (std::size_t call = 0; call < expected.size(); ++call) {
        ASSERT_OK(stream.transcribe_chunk(noise(step)));
        EXPECT_EQ(std::make_pair(stream.buffered_samples(), stream.samples_processed()), expected[call]) << call;
        EXPECT_EQ(stream.chunks_processed(), call + 1);
    }
}

TEST(Recogniser, AStepWaitsForFiftySixNewFramesAndRunsAtMostOncePerCall)
{
    Nemotron stream = Nemotron::from_shared(load_handle("scripted"));
    EXPECT_EQ(stream.transcribe_chunk(noise(399)).value(), "");
    EXPECT_EQ(stream.transcribe_chunk(noise(8400)).value(), ""); // 8799 samples: 55 frames
    EXPECT_EQ(stream.chunks_processed(), 0u);
    EXPECT_EQ(stream.transcribe_chunk(noise(1)).value(), " hello worlds"); // 8800: 56 frames
    EXPECT_EQ(stream.chunks_processed(), 1u);

    Nemotron burst = Nemotron::from_shared(load_handle("scripted"));
    EXPECT_EQ(burst.transcribe_chunk(noise(20000)).value(), " hello worlds");
    EXPECT_EQ(burst.chunks_processed(), 1u);
    EXPECT_EQ(burst.transcribe_chunk({}).value(), " r4 how<EN>");
    EXPECT_EQ(burst.chunks_processed(), 2u);
    EXPECT_EQ(burst.transcribe_chunk({}).value(), "");
    EXPECT_EQ(burst.chunks_processed(), 2u);
}

// The echo encoder names each chunk column: z for a column of zeros, f for features.
std::string columns(const std::string& text)
{
    std::istringstream words(text);
    std::string kinds, word;
    while (words >> word)
        kinds += word[0];
    return kinds;
}

TEST(Recogniser, TheChunkHoldsNineColumnsOfLeftContextThenTheNewFrames)
{
    Nemotron stream = Nemotron::from_shared(load_handle("echo"));
    EXPECT_EQ(columns(stream.transcribe_chunk(noise(step)).value()), std::string(9, 'z') + std::string(56, 'f'));
    EXPECT_EQ(columns(stream.transcribe_chunk(noise(step)).value()), std::string(65, 'f'));
    EXPECT_EQ(columns(stream.transcribe_chunk(noise(step)).value()), std::string(65, 'f'));
    EXPECT_EQ(stream.get_transcript().substr(0, 12), "z0 z1 z2 z0 ");

    // One long first call leaves the fed position at the new buffer start: the next chunk has no
    // frames before it, so its left context is zeros again.
    Nemotron burst = Nemotron::from_shared(load_handle("echo"));
    ASSERT_OK(burst.transcribe_chunk(noise(30000)));
    EXPECT_EQ(burst.samples_processed(), 0u);
    EXPECT_EQ(burst.buffered_samples(), 21040u);
    EXPECT_EQ(columns(burst.transcribe_chunk({}).value()), std::string(9, 'z') + std::string(56, 'f'));
}

TEST(Recogniser, AFailedStepKeepsTheCountersAndTheTokens)
{
    Nemotron encoder_broken = Nemotron::from_shared(load_handle("encoder_no_encoded"));
    const auto failed = encoder_broken.transcribe_chunk(noise(step));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), error::Kind::Model);
    EXPECT_EQ(encoder_broken.buffered_samples(), step);
    EXPECT_EQ(encoder_broken.samples_processed(), 0u);
    EXPECT_EQ(encoder_broken.chunks_processed(), 0u);

    Nemotron decoder_broken = Nemotron::from_shared(load_handle("decoder_no_logits"));
    const auto undecoded = decoder_broken.transcribe_chunk(noise(step));
    ASSERT_FALSE(undecoded);
    EXPECT_THAT(undecoded.error().message(), ::testing::StartsWith("Failed to extract logits"));
    EXPECT_EQ(decoder_broken.chunks_processed(), 0u);
    EXPECT_TRUE(decoder_broken.tokens().empty());
}

TEST(Recogniser, DecodingReadsTheFramesThatExistWhateverTheLengthClaims)
{
    Nemotron stream = Nemotron::from_shared(load_handle("scripted"));
    std::vector<float> values(frame_depth * 2, 0.0f);
    values[blank * 2] = values[blank * 2 + 1] = 5;
    values[id::ready * 2] = 20;     // frame 0
    values[id::world * 2 + 1] = 20; // frame 1
    const auto encoded = *Array<float>::from_shape({1, frame_depth, 2}, values);
    EXPECT_THAT(stream.decode_chunk(encoded, 1).value(), ElementsAre(id::ready));
    EXPECT_THAT(stream.decode_chunk(encoded, 1000).value(), ElementsAre(id::world)); // "ready" was last
    EXPECT_THAT(stream.decode_chunk(encoded, -1).value(), ElementsAre());
    EXPECT_FALSE(stream.decode_chunk(*Array<float>::from_shape({frame_depth, 2}, values), 2));
}

} // namespace
} // namespace osprine_asr::nemotron
