#include "fendrel_tts/src/synthesizer.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fendrel_tts/src/g2p.h"
#include "fendrel_tts/src/tokenizer.h"
#include "util/try.h"

namespace fendrel_tts::synthesizer {

namespace {

using error::FendrelError;

// The style of version 1.1 for a row without any vector.
constexpr std::size_t v11_fallback_style = 256;

// Splits ids into pieces of at most the pack's row count, each run with the row of its own length.
// Version 1.1 does this by design; version 1.0 does it too for inputs longer than its pack, rather
// than reading a row that does not exist. Only the first piece begins with the padding 0 and only
// the last ends with it.
std::expected<Synthesis, FendrelError> run_pieces(internal::Model& model, internal::ModelVersion version,
                                                  const std::vector<std::int64_t>& ids, const voice::VoicePack& pack,
                                                  float speed)
{
    Synthesis out;
    const std::size_t rows = pack.row_count();
    for (std::size_t begin = 0; begin < ids.size() && rows > 0;) {
        const std::size_t k = std::min(ids.size() - begin, rows);
        std::vector<std::int64_t> piece(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                                        ids.begin() + static_cast<std::ptrdiff_t>(begin + k));
        begin += k;
        std::vector<float> style;
        if (auto row = pack.style(k - 1))
            style = std::move(*row);
        else if (version == internal::ModelVersion::V11)
            style.assign(v11_fallback_style, 0.0f);
        auto ran = model.run(version, std::move(piece), std::move(style), speed);
        if (!ran)
            return std::unexpected(FendrelError{FendrelError::Kind::Ort, ran.error()});
        out.samples.insert(out.samples.end(), ran->samples.begin(), ran->samples.end());
        out.elapsed = ran->elapsed;
    }
    return out;
}

} // namespace

std::expected<Synthesis, FendrelError> synth(const std::weak_ptr<internal::Model>& model, std::string_view text,
                                             voice::Voice voice, const voice::VoicePack& pack,
                                             const SynthOptions& options)
{
    const bool v11 = voice.is_v11();
    const auto phonemes =
        g2p::g2p(text, v11 ? g2p::ModelVersion::V11 : g2p::ModelVersion::V10, options.choose_pronunciation);
    if (!phonemes)
        return std::unexpected(FendrelError{FendrelError::Kind::G2P, phonemes.error().text()});
    const float speed = TRY(v11 ? voice.get_speed_v11() : voice.get_speed_v10());
    const std::shared_ptr<internal::Model> session = model.lock();
    if (!session)
        return std::unexpected(FendrelError{FendrelError::Kind::ModelReleased, {}});
    // Version 1.1 answers no samples for a pack without rows; version 1.0 would answer silence
    // as if it had spoken.
    if (!v11 && pack.row_count() == 0)
        return std::unexpected(
            FendrelError{FendrelError::Kind::Shape, "voice " + std::string(voice.get_name()) + " has no style rows"});
    const auto ids = tokenizer::get_token_ids(*phonemes, v11 ? tokenizer::Vocab::V11 : tokenizer::Vocab::V10);
    return run_pieces(*session, v11 ? internal::ModelVersion::V11 : internal::ModelVersion::V10, ids, pack, speed);
}

} // namespace fendrel_tts::synthesizer
