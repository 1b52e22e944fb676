// The speech model as the synthesizer needs it: one ONNX Runtime session and one run per piece.
// Every ONNX Runtime call lives in model.cpp, so the library's exceptions become error texts in
// one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fendrel_tts::internal {

// The two published versions differ in their tensor names: 1.0 takes "tokens" and answers "audio",
// 1.1 takes "input_ids" and answers "waveform" with "duration".
enum class ModelVersion { V10, V11 };

// Ten minutes at 24 kHz: one piece answering more is refused before its samples are copied.
inline constexpr std::size_t max_piece_samples = 14'400'000;

struct ModelRun {
    std::vector<float> samples;
    std::chrono::nanoseconds elapsed{0};
};

class Model {
public:
    // Asks for the CUDA provider where it exists (its absence is only traced) and otherwise runs on
    // the default CPU provider with ONNX Runtime's default options. The error is the runtime's message.
    [[nodiscard]] static std::expected<std::shared_ptr<Model>, std::string> load(const std::filesystem::path& path);

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // One run on ids [1, n], style [1, L] and speed [1]. Runs take turns on the session; the
    // elapsed time is the run's own, waiting excluded.
    [[nodiscard]] std::expected<ModelRun, std::string> run(ModelVersion version, std::vector<std::int64_t> ids,
                                                           std::vector<float> style, float speed);

private:
    struct Session;

    explicit Model(std::unique_ptr<Session> session);

    std::mutex m_mutex;
    std::unique_ptr<Session> m_session;
};

} // namespace fendrel_tts::internal
