// One utterance being recognised: a bounded buffer of recent audio, its log-mel features, one
// streaming encoder step per 56 new feature frames, and greedy transducer decoding of what the
// encoder answers. The heavy parts (model, vocabulary, filterbank, language tags) are loaded
// once and shared by every stream through a NemotronHandle; a stream is cheap to make and reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "osprine_asr/array.h"
#include "osprine_asr/audio.h"
#include "osprine_asr/error.h"
#include "osprine_asr/model_nemotron.h"
#include "osprine_asr/vocab.h"

namespace osprine_asr::nemotron {

// Runs need the model to themselves; the streams of one model take turns on its lock.
struct SharedModel {
    explicit SharedModel(model_nemotron::NemotronModel loaded)
        : model(std::move(loaded))
    {
    }

    std::mutex lock;
    model_nemotron::NemotronModel model;
};

struct NemotronHandle {
    std::shared_ptr<SharedModel> model;
    std::shared_ptr<const SentencePieceVocab> vocab;
    std::shared_ptr<const audio::Matrix> mel_filterbank;
    // Empty when the model takes no prompt index.
    std::shared_ptr<const std::vector<TokenId>> lang_tag_ids;
    model_nemotron::NemotronDims dims;

    [[nodiscard]] static NemotronHandle create(model_nemotron::NemotronModel model, SentencePieceVocab vocab,
                                               audio::Matrix mel_filterbank, std::vector<TokenId> lang_tag_ids);
};

class Nemotron {
public:
    // Samples appended per encoder step (56 frames of 160).
    static constexpr std::size_t samples_per_step = 8960;

    [[nodiscard]] static Nemotron from_shared(const NemotronHandle& handle);

    // Appends the samples and runs at most one encoder step, when 56 frames past the ones already
    // fed exist. Answers the text of the tokens decoded in this call (language tags left out,
    // leading space kept), empty when no step ran.
    [[nodiscard]] Result<std::string> transcribe_chunk(std::span<const float> samples);

    // The whole utterance since creation or reset, language tags left out, no leading space.
    [[nodiscard]] std::string get_transcript() const;

    void reset();

    // Greedy decoding of encoded [1, D, T]: up to 10 symbols per frame, stopping at blank. An
    // encoded_len beyond the frames that exist is cut to them; a negative one decodes nothing.
    [[nodiscard]] Result<std::vector<TokenId>> decode_chunk(const Array<float>& encoded, std::int64_t encoded_len);

    // The log-mel matrix [128, frames] of the samples with the given filterbank.
    [[nodiscard]] static Result<audio::Matrix> compute_mel_spectrogram(const audio::Matrix& filterbank,
                                                                       std::span<const float> samples);

    [[nodiscard]] const std::vector<TokenId>& tokens() const { return m_tokens; }
    [[nodiscard]] std::size_t buffered_samples() const { return m_audio_buffer.size(); }
    [[nodiscard]] std::size_t samples_processed() const { return m_samples_processed; }
    [[nodiscard]] std::size_t chunks_processed() const { return m_chunks_processed; }

private:
    explicit Nemotron(const NemotronHandle& handle);

    [[nodiscard]] Array<float> zero_state() const;
    [[nodiscard]] std::size_t context_start(std::size_t first_new_frame) const;
    [[nodiscard]] Array<float> chunk_of(const audio::Matrix& mel, std::size_t context_frames) const;
    [[nodiscard]] bool is_lang_tag(TokenId id) const;
    [[nodiscard]] bool is_text(TokenId id) const;
    void trim_buffer();

    std::optional<std::int64_t> m_prompt_index;
    std::vector<float> m_audio_buffer;
    std::vector<TokenId> m_tokens;
    std::shared_ptr<SharedModel> m_model;
    std::shared_ptr<const SentencePieceVocab> m_vocab;
    std::shared_ptr<const audio::Matrix> m_mel_filterbank;
    std::shared_ptr<const std::vector<TokenId>> m_lang_tag_ids;
    model_nemotron::NemotronEncoderCache m_cache;
    Array<float> m_state_1;
    Array<float> m_state_2;
    model_nemotron::NemotronDims m_dims;
    std::size_t m_samples_processed = 0;
    std::size_t m_chunks_processed = 0;
    std::int32_t m_last_token = 0;
};

} // namespace osprine_asr::nemotron
