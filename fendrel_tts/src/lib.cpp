// The engine: the loaded model and the decoded voices, both fixed after loading.
#include <utility>

#include "fendrel_tts/fendrel_tts.h"
#include "fendrel_tts/src/model.h"
#include "fendrel_tts/src/synthesizer.h"
#include "fendrel_tts/src/voices_file.h"
#include "util/try.h"

namespace fendrel_tts {

using error::FendrelError;

FendrelTts::FendrelTts(std::shared_ptr<internal::Model> model, std::shared_ptr<const voice::VoiceMap> voices)
    : m_model(std::move(model))
    , m_voices(std::move(voices))
{
}

std::expected<FendrelTts, FendrelError> FendrelTts::create(const std::filesystem::path& model_path,
                                                           const std::filesystem::path& voices_path)
{
    // Voices are loaded first, so a voices file that cannot be read ends the call through TRY
    // before the model load is started.
    voice::VoiceMap voices = TRY(internal::load_voices(voices_path));
    auto model = internal::Model::load(model_path);
    // The model layer reports plain text, so its message is wrapped here with kind Ort to give
    // callers one error type.
    if (!model)
        return std::unexpected(FendrelError{FendrelError::Kind::Ort, model.error()});
    // The decoded map turns const as it becomes shared, so synth can read it without a lock.
    return FendrelTts(std::move(*model), std::make_shared<const voice::VoiceMap>(std::move(voices)));
}

std::expected<Synthesis, FendrelError> FendrelTts::synth(std::string_view text, voice::Voice voice,
                                                         const SynthOptions& options) const
{
    // A voice that the loaded file lacks is a normal error, not a crash: the end iterator must be
    // ruled out before found->second is read.
    const auto found = m_voices->find(std::string(voice.get_name()));
    if (found == m_voices->end())
        return std::unexpected(FendrelError{FendrelError::Kind::VoiceNotFound, std::string(voice.get_name())});
    return synthesizer::synth(m_model, text, voice, found->second, options);
}

} // namespace fendrel_tts
