// Loading the two transducer models and one step of each, with real ONNX Runtime on the tiny
// generated folders: dimensions from the declared inputs, the tensors by name, and every way a
// downloaded model can break the contract ending as an error value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "osprine/transducer_fixture.h"
#include "support/expected.h"

namespace osprine_asr::model_nemotron {
namespace {

using namespace talvine::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The shape is batch, mel bands, frames. The samples can stay zero because the scripted encoder's
// answer here turns on the cache and the prompt.
Array<float> scripted_chunk()
{
    return Array<float>::zeros({1, 128, 65});
}

// Sizes the caches from what the loaded model declares, so the same helper fits fixtures with
// different dimensions. The order is layers, channel frames, width, time frames; all are plain
// counts, so a swapped pair would still compile.
NemotronEncoderCache cache_of(NemotronModel& model)
{
    const NemotronDims& d = model.dims();
    return NemotronEncoderCache::with_dims(d.num_layers, d.channel_cache_len, d.d_model, d.time_cache_len);
}

// The shape matches the 2 decoder layers and hidden width of 640 in the dimensions, with a batch
// of one.
Array<float> state_zeros()
{
    return Array<float>::zeros({2, 1, 640});
}

// Besides the token's 20 the frame carries a 5 for blank, so blank is the runner-up and wins once
// the decoder pushes the token down. The token must be below frame_depth. The result is
// dereferenced unchecked because the value count matches the shape by construction.
Array<float> one_hot_frame(std::size_t token)
{
    std::vector<float> values(frame_depth, 0.0f);
    values[blank] = 5;
    values[token] = 20;
    return *Array<float>::from_shape({1, frame_depth, 1}, std::move(values));
}

TEST(Model, MissingFilesAreConfigErrorsNamingTheFolder)
{
    talvine::test::TempDir dir("osprine-missing");
    const auto none = NemotronModel::from_pretrained(dir.path(), one_thread(), vocab_size);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), error::Kind::Config);
    EXPECT_EQ(none.error().display(), "Config error: Missing encoder.onnx in " + dir.path().string());

    // With just the decoder present the message still names the encoder. The files are then
    // swapped, so each one is shown to be looked for on its own.
    fs::copy_file(fixture("scripted") / "decoder_joint.onnx", dir.path() / "decoder_joint.onnx");
    EXPECT_EQ(NemotronModel::from_pretrained(dir.path(), one_thread(), vocab_size).error().message(),
              "Missing encoder.onnx in " + dir.path().string());
    fs::remove(dir.path() / "decoder_joint.onnx");
    fs::copy_file(fixture("scripted") / "encoder.onnx", dir.path() / "encoder.onnx");
    EXPECT_EQ(NemotronModel::from_pretrained(dir.path(), one_thread(), vocab_size).error().message(),
              "Missing decoder_joint.onnx in " + dir.path().string());

    // Both names now exist, so the folder check passes and the failure comes from ONNX Runtime
    // parsing the decoder. That is why the error kind changes from Config to OnnxRuntime.
    talvine::test::write_file(dir.path() / "decoder_joint.onnx", "not a model");
    const auto garbage = NemotronModel::from_pretrained(dir.path(), one_thread(), vocab_size);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind(), error::Kind::OnnxRuntime);
    EXPECT_THAT(garbage.error().display(), StartsWith("ONNX Runtime error: "));
}

TEST(Model, DimensionsComeFromTheDeclaredCacheInputs)
{
    struct Case {
        const char* folder;
        std::size_t layers, d_model, channel, time;
        bool prompt;
    };
    // The 3-D case mixes both sources: layers, width and channel length fall back to 24, 1024 and
    // 70, while the time length of 5 is still read from its own input. The fully dynamic case
    // shows the default there is 8.
    for (const Case& c : {Case{"scripted", 2, 4, 3, 2, true}, Case{"echo", 1, 1, 1, 1, false},
                          // A 3-D channel cache keeps the family's defaults; the time cache is 4-D.
                          Case{"dims_3d", 24, 1024, 70, 5, false},
                          // Dynamic dimensions keep the defaults as well.
                          Case{"dims_dynamic", 24, 1024, 70, 8, false}}) {
        SCOPED_TRACE(c.folder);
        const auto model = NemotronModel::from_pretrained(fixture(c.folder), one_thread(), vocab_size);
        ASSERT_OK(model);
        // Comparing the whole struct also checks the fields that don't vary between cases. The
        // blank id equals the vocabulary size because token ids run from 0 to vocab_size - 1 and
        // blank takes the next one.
        const NemotronDims expected{.num_layers = c.layers,
                                    .d_model = c.d_model,
                                    .channel_cache_len = c.channel,
                                    .time_cache_len = c.time,
                                    .decoder_hidden = 640,
                                    .decoder_layers = 2,
                                    .vocab_size = vocab_size,
                                    .blank_id = vocab_size,
                                    .has_prompt = c.prompt};
        EXPECT_EQ(model->dims(), expected);
    }
}

// The fixtures are a few kilobytes: caches beyond the family's own (24 layers, 70 and 8 frames,
// width 1024) are more than their files could need.
TEST(Model, CachesLargerThanTheModelAndTheFamilyAreRefusedAtLoad)
{
    struct Case {
        const char* folder;
        const char* caches;
    };
    // The byte count is 4 times the values of both caches. For dims_over_family that is 24 * 71 *
    // 1024 + 24 * 1024 * 8 = 1941504 values, or 7766016 bytes, a single channel frame per layer
    // above the family's 7667712. The first case needs 64-bit arithmetic, as its count is far
    // beyond 32 bits.
    for (const Case& c : {Case{"dims_huge", "caches of [100000, 1, 100000, 100000] and [100000, 1, 100000, 8] values"
                                            " (4000320000000000 bytes)"},
                          Case{"dims_large", "caches of [256, 1, 1024, 1024] and [256, 1, 1024, 8] values"
                                             " (1082130432 bytes)"},
                          Case{"dims_over_family", "caches of [24, 1, 71, 1024] and [24, 1, 1024, 8] values"
                                                   " (7766016 bytes)"}}) {
        SCOPED_TRACE(c.folder);
        const auto model = NemotronModel::from_pretrained(fixture(c.folder), one_thread(), vocab_size);
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error().kind(), error::Kind::Model);
        EXPECT_THAT(model.error().message(),
                    StartsWith(std::string("the encoder declares ") + c.caches + ", larger than the model's files ("));
        // The message names both limits because a model is refused when it exceeds the two
        // together; staying within either one is enough to load.
        EXPECT_THAT(model.error().message(), HasSubstr("and than the caches of the model family (7667712 bytes)"));
    }

    // Beside weights as large as its caches, the same encoder loads.
    talvine::test::TempDir dir("osprine-weights");
    for (const char* name : {"encoder.onnx", "decoder_joint.onnx"})
        fs::copy_file(fixture("dims_over_family") / name, dir.path() / name);
    // An empty file is created and then extended, which fills it with zeros without building
    // millions of bytes in memory. Its size alone equals the caches' 7766016 bytes, so the
    // declaration of 71 frames is now plausible.
    talvine::test::write_file(dir.path() / "encoder.onnx.data", "");
    fs::resize_file(dir.path() / "encoder.onnx.data", 7766016);
    const auto model = NemotronModel::from_pretrained(dir.path(), one_thread(), vocab_size);
    ASSERT_OK(model);
    EXPECT_EQ(model->dims().channel_cache_len, 71u);
}

TEST(Model, ACacheDimensionDeclaredZeroIsRefusedAtLoad)
{
    struct Case {
        const char* folder;
        const char* text;
    };
    // A declared 0 is not treated like a dynamic dimension, which falls back to the defaults. The
    // zero sits at index 2 for the channel cache and index 3 for the time cache because the two
    // store frames and width in opposite order.
    for (const Case& c : {Case{"dims_zero_channel", "the encoder declares cache_last_channel as [2, 1, 0, 4]"},
                          Case{"dims_zero_time", "the encoder declares cache_last_time as [2, 1, 4, 0]"}}) {
        SCOPED_TRACE(c.folder);
        const auto model = NemotronModel::from_pretrained(fixture(c.folder), one_thread(), vocab_size);
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error().display(),
                  std::string("Model error: ") + c.text + ": a cache with a dimension of 0 can hold no state");
    }
}

TEST(Model, FreshCachesAreZerosOfTheDimensions)
{
    // Four different numbers make a mix-up visible: the channel cache is layers, batch, frames,
    // width, while the time cache puts width before frames. The length tensor holds a single 0,
    // meaning no cached frame is filled yet.
    const NemotronEncoderCache cache = NemotronEncoderCache::with_dims(24, 70, 1024, 8);
    EXPECT_EQ(cache.cache_last_channel.shape(), (std::vector<std::size_t>{24, 1, 70, 1024}));
    EXPECT_EQ(cache.cache_last_time.shape(), (std::vector<std::size_t>{24, 1, 1024, 8}));
    EXPECT_EQ(cache.cache_last_channel_len.data(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(std::all_of(cache.cache_last_channel.data().begin(), cache.cache_last_channel.data().end(),
                            [](float v) { return v == 0.0f; }));
}

TEST(Model, TheBuilderHookRunsLastAndItsErrorIsAnswered)
{
    int calls = 0;
    execution::ModelConfig config = one_thread();
    // The counter is captured by reference, so the calls made during loading are seen here even if
    // the configuration is copied.
    config.builder_hook = [&](OrtSessionOptions&) -> Result<void> {
        ++calls;
        return {};
    };
    ASSERT_OK(NemotronModel::from_pretrained(fixture("scripted"), config, vocab_size));
    // One load builds two sessions, encoder and decoder, and the hook runs once for each.
    EXPECT_EQ(calls, 2);
    // An error from the hook must stop the load and come back with its kind and text intact.
    config.builder_hook = [](OrtSessionOptions&) -> Result<void> {
        return std::unexpected(error::Error(error::Kind::OnnxRuntime, "refused"));
    };
    EXPECT_EQ(NemotronModel::from_pretrained(fixture("scripted"), config, vocab_size).error().display(),
              "ONNX Runtime error: refused");
}

// The scripted encoder answers step 0's frames for a zero cache with the prompt 101, and moves
// the caches on by 1, 2 and 1.
TEST(Model, OneEncoderStepReadsEveryOutputByName)
{
    NemotronModel model = load_model("scripted");
    const NemotronEncoderCache cache = cache_of(model);
    const auto step = model.run_encoder(scripted_chunk(), 65, cache, true, 101);
    ASSERT_OK(step);
    EXPECT_EQ(step->encoded.shape(), (std::vector<std::size_t>{1, frame_depth, 4}));
    EXPECT_EQ(step->encoded_len, 4);
    // Frames are the last axis, so the value of a token at frame t is at token * 4 + t. This one
    // reads "world" at frame 1.
    EXPECT_EQ(step->encoded.data()[id::world * 4 + 1], 20.0f);
    EXPECT_EQ(step->next_cache.cache_last_channel.shape(), cache.cache_last_channel.shape());
    // The input caches were all zeros, so different constants in the two outputs show that they
    // were read by name and not swapped.
    EXPECT_EQ(step->next_cache.cache_last_channel.data(), std::vector<float>(cache.cache_last_channel.size(), 1.0f));
    EXPECT_EQ(step->next_cache.cache_last_time.data(), std::vector<float>(cache.cache_last_time.size(), 2.0f));
    EXPECT_EQ(step->next_cache.cache_last_channel_len.data(), std::vector<std::int64_t>{1});

    // Another prompt index, or none, is not what the model was made for: it answers cacheerror.
    const auto unprompted = model.run_encoder(scripted_chunk(), 65, cache, true, 7);
    ASSERT_OK(unprompted);
    EXPECT_EQ(unprompted->encoded.data()[id::cacheerror * 4], 20.0f);
    // Without the flag the prompt input isn't supplied, although this model declares it. ONNX
    // Runtime then refuses to run, so this is an error and not a different answer.
    const auto without = model.run_encoder(scripted_chunk(), 65, cache, false, 101);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().kind(), error::Kind::OnnxRuntime);
}

TEST(Model, BrokenEncoderOutputsAreModelErrors)
{
    struct Case {
        const char* folder;
        const char* text;
    };
    // ONNX numbers its element types: 7 is int64 and 1 is float. The last case has the right rank
    // but 140 cache frames instead of 70; if accepted, it would be fed to the next step in a shape
    // that differs from the dimensions read at load.
    for (const Case& c :
         {Case{"encoder_no_encoded", "Failed to extract encoder output: the model has no output encoded"},
          Case{"encoder_int_encoded", "Failed to extract encoder output: encoded holds ONNX element type 7"},
          Case{"encoder_flat_encoded", "Failed to reshape encoder output: the output has 1 dimensions"},
          Case{"encoder_empty_len", "Failed to extract encoded_len: the output is empty"},
          Case{"encoder_float_len", "Failed to extract encoded_len: encoded_len holds ONNX element type 1"},
          Case{"encoder_flat_cache", "Failed to reshape cache_last_channel: the output has 3 dimensions"},
          Case{"encoder_grow_cache",
               "Failed to reshape cache_last_channel: the output is [2, 1, 140, 4], not [2, 1, 70, 4]"}}) {
        SCOPED_TRACE(c.folder);
        NemotronModel model = load_model(c.folder);
        // The cache comes from the broken model's own dimensions, so the inputs are valid and the
        // error can be put down to the outputs.
        const NemotronEncoderCache cache = cache_of(model);
        const auto step = model.run_encoder(scripted_chunk(), 65, cache, true, 101);
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error().kind(), error::Kind::Model);
        EXPECT_THAT(step.error().display(), StartsWith(std::string("Model error: ") + c.text));
    }
}

TEST(Model, OneDecoderStepAnswersFlatLogitsAndTheNextStates)
{
    NemotronModel model = load_model("scripted");
    auto state_1 = state_zeros(), state_2 = state_zeros();
    // A single nonzero entry shows that the states really reach the model. The fixture adds 1 to
    // the first state and 2 to the second, so 3 becomes 4, its zero neighbour becomes 1 and the
    // second state reads 2.
    state_1.data()[0] = 3.0f;
    const auto step = model.run_decoder(one_hot_frame(id::world), static_cast<std::int32_t>(blank), state_1, state_2);
    ASSERT_OK(step);
    // There is one logit for each vocabulary token and one more for blank, which is last.
    ASSERT_EQ(step->logits.size(), vocab_size + 1);
    EXPECT_EQ(step->logits[id::world], 20.0f);
    EXPECT_EQ(step->logits[blank], 5.0f);
    EXPECT_EQ(step->state_1.shape(), (std::vector<std::size_t>{2, 1, 640}));
    EXPECT_EQ(step->state_1.data()[0], 4.0f);
    EXPECT_EQ(step->state_1.data()[1], 1.0f);
    EXPECT_EQ(step->state_2.data()[0], 2.0f);

    // After "world" the same frame's best is blank, lifted to 13.
    const auto after =
        model.run_decoder(one_hot_frame(id::world), static_cast<std::int32_t>(id::world), state_1, state_2);
    // The frame and states are the same as before and just the previous token differs: "world"
    // falls by 100, from 20 to -80, and blank rises by 8, from 5 to 13. This is what stops a token
    // from being repeated on one frame.
    ASSERT_OK(after);
    EXPECT_EQ(after->logits[id::world], -80.0f);
    EXPECT_EQ(after->logits[blank], 13.0f);
}

TEST(Model, BrokenDecoderOutputsAreModelErrors)
{
    struct Case {
        const char* folder;
        const char* text;
    };
    // The state shape must match [2, 1, 640], which is 1280 values. One case halves the last
    // dimension and another doubles it, so both too few and too many values are covered, beside a
    // wrong rank and a wrong type.
    for (const Case& c :
         {Case{"decoder_no_logits", "Failed to extract logits: the model has no output outputs"},
          Case{"decoder_int_state", "Failed to extract state_1: output_states_1 holds ONNX element type 7"},
          Case{"decoder_flat_state", "Failed to reshape state_1: the output has 2 dimensions"},
          Case{"decoder_split_state", "Failed to reshape state_2: shape [2, 1, 320] does not hold 1280"},
          Case{"decoder_grow_state", "Failed to reshape state_1: the output is [2, 1, 1280], not [2, 1, 640]"}}) {
        SCOPED_TRACE(c.folder);
        NemotronModel model = load_model(c.folder);
        // The frame, token and states are well formed, so the failure comes from the fixture's
        // outputs. Which token is decoded doesn't matter, as the step ends in an error.
        const auto step = model.run_decoder(one_hot_frame(id::hello), 0, state_zeros(), state_zeros());
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error().kind(), error::Kind::Model);
        EXPECT_THAT(step.error().display(), StartsWith(std::string("Model error: ") + c.text));
    }
}

} // namespace
} // namespace osprine_asr::model_nemotron
