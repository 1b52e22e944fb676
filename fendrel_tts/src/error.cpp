// Display texts of the engine's two error types.
#include "fendrel_tts/fendrel_tts.h"

namespace fendrel_tts {

namespace g2p {

std::string G2PError::text() const
{
    // Only FinalNotFound adds a label before the detail.
    switch (kind) {
    case Kind::Dictionary:
        return "G2PError: " + detail;
    case Kind::FinalNotFound:
        return "G2PError: Final not found: " + detail;
    }
    // Catches a kind outside the cases, so every path returns a string.
    return "G2PError: " + detail;
}

} // namespace g2p

namespace error {

// The kinds that share the first return show only the detail; the others name themselves, so
// VoiceNotFound with detail x reads "FendrelError: VoiceNotFound(x)".
std::string FendrelError::text() const
{
    // clang-format off
    switch (kind) {
    case Kind::Decode:
    case Kind::G2P:
    case Kind::Io:
    case Kind::Shape: return "FendrelError: " + detail;
    // Detail is ignored for this kind.
    case Kind::ModelReleased: return "FendrelError: ModelReleased";
    case Kind::Ort: return "FendrelError: Ort(" + detail + ")";
    case Kind::VoiceNotFound: return "FendrelError: VoiceNotFound(" + detail + ")";
    case Kind::VoiceVersionInvalid: return "FendrelError: VoiceVersionInvalid(" + detail + ")";
    }
    // clang-format on
    return "FendrelError: " + detail;
}

} // namespace error

} // namespace fendrel_tts
