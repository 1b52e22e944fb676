// The streaming transducer as two ONNX models: the cache-aware encoder (encoder.onnx) and the
// prediction and joint networks in one (decoder_joint.onnx). One encoder step and one
// decoder-joint step, every tensor by name; the decoding loop that drives them is nemotron.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "osprine_asr/array.h"
#include "osprine_asr/error.h"
#include "osprine_asr/execution.h"

namespace osprine_asr::model_nemotron {

struct NemotronDims {
    std::size_t num_layers = 24;
    std::size_t d_model = 1024;
    std::size_t channel_cache_len = 70;
    std::size_t time_cache_len = 8;
    std::size_t decoder_hidden = 640;
    std::size_t decoder_layers = 2;
    std::size_t vocab_size = 0;
    // One past the last piece.
    std::size_t blank_id = 0;
    // The encoder takes a prompt_index input.
    bool has_prompt = false;

    [[nodiscard]] std::vector<std::size_t> channel_cache_shape() const
    {
        return {num_layers, 1, channel_cache_len, d_model};
    }
    [[nodiscard]] std::vector<std::size_t> time_cache_shape() const { return {num_layers, 1, d_model, time_cache_len}; }
    [[nodiscard]] std::vector<std::size_t> state_shape() const { return {decoder_layers, 1, decoder_hidden}; }

    friend bool operator==(const NemotronDims&, const NemotronDims&) = default;
};

// The encoder's streaming state, replaced after every step.
struct NemotronEncoderCache {
    Array<float> cache_last_channel;            // [num_layers, 1, channel_cache_len, d_model]
    Array<float> cache_last_time;               // [num_layers, 1, d_model, time_cache_len]
    Array<std::int64_t> cache_last_channel_len; // [1]

    [[nodiscard]] static NemotronEncoderCache with_dims(std::size_t num_layers, std::size_t channel_cache_len,
                                                        std::size_t d_model, std::size_t time_cache_len);
};

struct EncoderStep {
    Array<float> encoded; // [1, D, T]
    std::int64_t encoded_len = 0;
    NemotronEncoderCache next_cache;
};

struct DecoderStep {
    std::vector<float> logits; // vocab_size + 1 values; the last is blank
    Array<float> state_1;
    Array<float> state_2;
};

class NemotronModel {
public:
    // Loads directory/encoder.onnx and directory/decoder_joint.onnx from their paths (so an
    // encoder's external weights beside it are found) and reads the cache dimensions the
    // encoder declares. A missing file is a Config error, a session that cannot be made an
    // OnnxRuntime error; a cache dimension declared 0, or caches larger than both the model's
    // files and the family's own caches, a Model error.
    [[nodiscard]] static Result<NemotronModel> from_pretrained(const std::filesystem::path& directory,
                                                               const execution::ModelConfig& config,
                                                               std::size_t vocab_size);

    ~NemotronModel();
    NemotronModel(NemotronModel&&) noexcept;
    NemotronModel& operator=(NemotronModel&&) noexcept;

    [[nodiscard]] const NemotronDims& dims() const { return m_dims; }

    // One encoder step on a [1, 128, frames] log-mel chunk. prompt_index is sent only with the
    // prompt flag. Outputs that are missing, of another element type or of too few dimensions,
    // and next caches of other shapes than the dimensions give, are Model errors; the caller's
    // cache is never written.
    [[nodiscard]] Result<EncoderStep> run_encoder(const Array<float>& chunk, std::int64_t frames,
                                                  const NemotronEncoderCache& cache, bool prompt,
                                                  std::int64_t prompt_index);

    // One decoder-joint step on one encoded frame [1, D, 1] after last_token. Next states of
    // another shape than [decoder_layers, 1, decoder_hidden] are Model errors.
    [[nodiscard]] Result<DecoderStep> run_decoder(const Array<float>& frame, std::int32_t last_token,
                                                  const Array<float>& state_1, const Array<float>& state_2);

private:
    struct Sessions;

    NemotronModel(std::unique_ptr<Sessions> sessions, NemotronDims dims);

    std::unique_ptr<Sessions> m_sessions;
    NemotronDims m_dims;
};

} // namespace osprine_asr::model_nemotron
