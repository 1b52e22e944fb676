// The on-device transducer engine: the recogniser of osprine_asr behind the dictation engine
// interface. The session's samples are cut into 560 ms chunks; a run of quiet chunks is fed only
// its first, which carries the end of the sound, so long silences cost no decoding.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "osprine_asr/osprine_asr.h"
#include "stt/stt.h"

namespace talvine::stt::local {

// 56 feature hops of 160 samples.
inline constexpr std::size_t chunk_samples = 8960;
// A chunk whose root mean square is not at least this is quiet (so is one that is not a number).
inline constexpr float quiet_rms = 0.004f;

class TransducerEngine final : public SttEngine {
public:
    // The model's lock joins the exit hold for the engine's life: a detached session thread may be
    // running the model when the process exits, and ONNX Runtime tears itself down at exit.
    explicit TransducerEngine(const osprine_asr::nemotron::NemotronHandle& handle);
    ~TransducerEngine() override;

    TransducerEngine(const TransducerEngine&) = delete;
    TransducerEngine& operator=(const TransducerEngine&) = delete;

    std::optional<std::string> push(const std::vector<float>& samples) override;
    std::string finish() override;
    void reset() override;

private:
    std::shared_ptr<osprine_asr::nemotron::SharedModel> m_model;
    osprine_asr::nemotron::Nemotron m_stream;
    std::vector<float> m_pending;
    bool m_prev_silent = false;
};

// Builds an engine from a downloaded model folder (tokenizer.model, encoder.onnx,
// decoder_joint.onnx): "transducer load (FOLDER): …" with the engine's error otherwise.
[[nodiscard]] std::expected<std::unique_ptr<SttEngine>, std::string> factory(const std::filesystem::path& directory);

} // namespace talvine::stt::local
