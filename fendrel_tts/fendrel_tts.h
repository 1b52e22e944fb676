// fendrel_tts, the on-device speech synthesis engine: text to phonemes, phonemes to the model's
// token ids, a style vector from the voice's pack, and one ONNX Runtime model run per piece, giving
// 24 kHz mono samples. The loaded engine is immutable and shareable; per-call choices travel in
// SynthOptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fendrel_tts {

enum class LogLevel { Debug, Warning };

using LogHandler = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

// The engine's own diagnostics go to this handler; none is installed by default, so they go nowhere.
void set_log_handler(LogHandler handler);

namespace g2p {

// An error of the text-to-phonemes step; its display text begins with "G2PError: ".
struct G2PError {
    enum class Kind {
        // The built-in pronouncing dictionary could not be read.
        Dictionary,
        // A pinyin syllable whose final no table knows.
        FinalNotFound,
    };

    Kind kind = Kind::Dictionary;
    std::string detail;

    [[nodiscard]] std::string text() const;
    friend bool operator==(const G2PError&, const G2PError&) = default;
};

// Picks one of count (at least 2) pronunciations of a word; an answer past the end wraps around.
using PronunciationChooser = std::function<std::size_t(std::size_t count)>;

} // namespace g2p

namespace error {

// The engine's error; its display text begins with "FendrelError: ".
struct FendrelError {
    enum class Kind {
        // The voices file does not decode.
        Decode,
        // Text to phonemes failed; the detail is the G2P error's own display text.
        G2P,
        // The voices file could not be read.
        Io,
        // The engine that owned the model session is gone.
        ModelReleased,
        // Any ONNX Runtime failure: session build, tensors, run, an output missing or of the wrong type,
        // or more audio than one piece may have.
        Ort,
        // The voice has no style for the input: a version 1.0 pack without rows.
        Shape,
        // The voice's name is not in the voices file.
        VoiceNotFound,
        // A voice asked for the speed of the other model version.
        VoiceVersionInvalid,
    };

    Kind kind = Kind::Decode;
    std::string detail;

    [[nodiscard]] std::string text() const;
    friend bool operator==(const FendrelError&, const FendrelError&) = default;
};

} // namespace error

namespace voice {

inline constexpr std::uint32_t voice_count = 157;
// Indices below this are voices of model version 1.0, the others of version 1.1.
inline constexpr std::uint32_t first_v11_index = 54;

// One of the voices with the speed its maker chose.
class Voice {
public:
    // None for an index past the last voice.
    [[nodiscard]] static std::optional<Voice> of(std::uint32_t index, float speed = 1.0f);

    [[nodiscard]] std::uint32_t index() const { return m_index; }
    [[nodiscard]] bool is_v11() const { return m_index >= first_v11_index; }
    // The voice's key in the voices file, for example "af_heart".
    [[nodiscard]] std::string_view get_name() const;
    [[nodiscard]] std::expected<float, error::FendrelError> get_speed_v10() const;
    [[nodiscard]] std::expected<float, error::FendrelError> get_speed_v11() const;

    friend bool operator==(const Voice&, const Voice&) = default;

private:
    Voice(std::uint32_t index, float speed)
        : m_index(index)
        , m_speed(speed)
    {
    }

    std::uint32_t m_index;
    float m_speed;
};

// One voice's styles by token count: row i serves an input of i + 1 tokens, and only a row's
// first vector is ever used. The rows stay in the voices file's own bytes and are read when used,
// so no shape of rows makes a pack take more memory than the file it came from.
class VoicePack {
public:
    // No rows.
    VoicePack() = default;
    // Where a row begins in the file: a read starts at the nearest mark at or before its row.
    struct RowMark {
        std::size_t row = 0;
        std::size_t offset = 0;
    };

    // The row_count rows of a voices file whose decoding succeeded, with marks in row order, the
    // first at row 0, and each row no more than a few bytes past its mark.
    VoicePack(std::shared_ptr<const std::vector<unsigned char>> file, std::vector<RowMark> marks,
              std::size_t row_count);

    [[nodiscard]] std::size_t row_count() const { return m_row_count; }
    // The first vector of a row below row_count(); none when the row has no vector.
    [[nodiscard]] std::optional<std::vector<float>> style(std::size_t row) const;

private:
    std::shared_ptr<const std::vector<unsigned char>> m_file;
    std::vector<RowMark> m_marks;
    std::size_t m_row_count = 0;
};

using VoiceMap = std::unordered_map<std::string, VoicePack>;

} // namespace voice

namespace internal {
class Model;
}

struct Synthesis {
    std::vector<float> samples;
    // The time the (last) model run took.
    std::chrono::nanoseconds elapsed{0};
};

struct SynthOptions {
    // Empty: the calling thread's random generator picks uniformly.
    g2p::PronunciationChooser choose_pronunciation;
};

class FendrelTts {
public:
    // Reads and decodes the voices file (Io, Decode), then builds the model session (Ort).
    [[nodiscard]] static std::expected<FendrelTts, error::FendrelError> create(
        const std::filesystem::path& model_path, const std::filesystem::path& voices_path);

    // Samples of the text in the voice. Several calls may run at once: the text steps overlap and
    // the model runs take turns on the one session.
    [[nodiscard]] std::expected<Synthesis, error::FendrelError> synth(std::string_view text, voice::Voice voice,
                                                                      const SynthOptions& options = {}) const;

private:
    FendrelTts(std::shared_ptr<internal::Model> model, std::shared_ptr<const voice::VoiceMap> voices);

    std::shared_ptr<internal::Model> m_model;
    std::shared_ptr<const voice::VoiceMap> m_voices;
};

} // namespace fendrel_tts
