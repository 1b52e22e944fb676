// The tiny transducer folders made by make_transducer.py, the ids of their vocabulary, and the
// pieces to build a recogniser on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osprine_asr/audio.h"
#include "osprine_asr/model_nemotron.h"
#include "osprine_asr/nemotron.h"
#include "osprine_asr/vocab.h"
#include "support/files.h"

namespace talvine::test {

namespace fs = std::filesystem;

// The fixtures' vocabulary, as make_transducer.py lists it.
inline constexpr std::size_t vocab_size = 50;
// Ids run from 0 to vocab_size - 1, so the blank is 50, one past the last piece, and never
// collides with a vocabulary id.
inline constexpr std::size_t blank = vocab_size;
inline constexpr std::size_t frame_depth = vocab_size + 2;
namespace id {
// Each value is a position in the list that make_transducer.py writes, so a reordering there has
// to be repeated here. Case matters: en is 1 and EN is 12.
inline constexpr std::size_t unk = 0, en = 1, en_us = 2, hello = 3, world = 4, s = 5, how = 6, are = 7, you = 8, is = 9,
                             it = 10, ready = 11, EN = 12, cacheerror = 13, z0 = 14, z1 = 15, z2 = 16, f0 = 17, f1 = 18,
                             f2 = 19, r0 = 20;
}

inline fs::path fixture(const std::string& name)
{
    return fs::path(TALVINE_FIXTURES) / "osprine" / name;
}

inline osprine_asr::execution::ModelConfig one_thread()
{
    return {.intra_threads = 1, .inter_threads = 1, .builder_hook = {}};
}

inline osprine_asr::model_nemotron::NemotronModel load_model(const std::string& name)
{
    auto model = osprine_asr::model_nemotron::NemotronModel::from_pretrained(fixture(name), one_thread(), vocab_size);
    if (!model)
        ADD_FAILURE() << model.error().display();
    return std::move(*model);
}

inline osprine_asr::nemotron::SentencePieceVocab load_vocab(const std::string& name)
{
    auto vocab = osprine_asr::nemotron::SentencePieceVocab::parse_sentencepiece_model(
        file_bytes(fixture(name) / "tokenizer.model"));
    if (!vocab)
        ADD_FAILURE() << vocab.error().display();
    return std::move(*vocab);
}

// What the engine factory builds: language tags only for a model that takes a prompt.
inline osprine_asr::nemotron::NemotronHandle load_handle(const std::string& name)
{
    using osprine_asr::nemotron::TokenId;
    osprine_asr::model_nemotron::NemotronModel model = load_model(name);
    osprine_asr::nemotron::SentencePieceVocab vocab = load_vocab(name);
    // The tags have to be taken here, before the call below moves both model and vocab away. A
    // model without a prompt gets an empty list.
    std::vector<TokenId> tags = model.dims().has_prompt ? vocab.lang_tag_ids() : std::vector<TokenId>{};
    return osprine_asr::nemotron::NemotronHandle::create(std::move(model), std::move(vocab),
                                                         osprine_asr::audio::create_mel_filterbank(512, 128, 16000),
                                                         std::move(tags));
}

// Deterministic noise in [-amplitude, amplitude).
inline std::vector<float> noise(std::size_t length, float amplitude = 0.5f, std::uint32_t seed = 1)
{
    std::vector<float> x(length);
    for (float& sample : x) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so one seed gives the same sequence
        // on every run. The seed is a by-value parameter, so calls share no state.
        seed = seed * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly. For amplitude 0.5, a
        // shifted value of 0 gives -0.5, 2^23 gives 0, and 2^24 - 1 gives just under 0.5, so the
        // upper bound is never reached.
        sample = (static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) * 2.0f - 1.0f) * amplitude;
    }
    return x;
}

} // namespace talvine::test
