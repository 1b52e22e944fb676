/*
 * Turns a run of Chinese into IPA in nested steps: convert_run cuts it into words and looks up
 * each character by itself, py2ipa takes the first pronunciation of that reading, and retone swaps
 * its tone letters for arrows. The words only decide where spaces go; they don't influence a
 * character's reading. A reading that can't be converted ends the run with its error.
 */
#include "fendrel_tts/src/g2p/v10.h"

#include <array>
#include <utility>

#include "fendrel_tts/src/text.h"
#include "fendrel_tts/src/transcription/zh.h"
#include "fendrel_tts/src/zh/pinyin_table.h"
#include "fendrel_tts/src/zh/segmenter.h"
#include "util/try.h"

namespace fendrel_tts::g2p::v10 {

std::string retone(std::string_view text)
{
    // None of these begins another, so their order is free, but ˥˩ must be tried before the lone ˥
    // below, or it would come out as → with a stray ˩.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> contours = {{
        {"˧˩˧", "↓"},
        {"˧˥", "↗"},
        {"˥˩", "↘"},
    }};
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view rest = text.substr(at);
        bool matched = false;
        for (const auto& [tones, arrow] : contours) {
            if (rest.starts_with(tones)) {
                out += arrow;
                at += tones.size();
                matched = true;
                break;
            }
        }
        if (matched)
            continue;
        if (rest.starts_with("˥")) {
            // A ˥ followed by ˩ was taken as ˥˩ above.
            out += "→";
            at += std::string_view("˥").size();
            continue;
        }
        const internal::Scalar next = internal::scalar_at(text, at);
        out.append(text.substr(next.begin, next.end - next.begin));
        at = next.end;
    }
    return out;
}

std::expected<std::string, G2PError> py2ipa(std::string_view syllable)
{
    const auto pronunciations = transcription::zh::pinyin_to_ipa(syllable);
    if (!pronunciations)
        return std::unexpected(G2PError{G2PError::Kind::FinalNotFound, pronunciations.error()});
    std::string out;
    // An empty list is no error: the result is an empty string, and front() is not reached.
    if (pronunciations->empty())
        return out;
    for (const std::string& piece : pronunciations->front())
        out += retone(piece);
    return out;
}

std::expected<void, G2PError> convert_run(std::string_view run, std::string& out)
{
    for (const std::string_view word : zh::Segmenter::builtin().cut(run)) {
        for (const internal::Scalar& c : internal::scalars(word)) {
            if (const auto reading = zh::reading(c.value)) {
                // When this fails, the text of earlier characters has already been appended to out
                // and stays there.
                out += TRY(py2ipa(*reading));
            } else {
                out.append(word.substr(c.begin, c.end - c.begin));
            }
        }
        out += ' ';
    }
    return {};
}

} // namespace fendrel_tts::g2p::v10
