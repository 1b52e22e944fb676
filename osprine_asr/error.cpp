/*
 * Forms an error's display text by putting its kind's fixed prefix before the stored message,
 * which stays unchanged.
 */
#include "osprine_asr/error.h"

namespace osprine_asr::error {

namespace {

const char* prefix(Kind kind)
{
    // clang-format off
    switch (kind) {
    // Each prefix ends in a space, because display() adds no separator.
    case Kind::Io: return "IO error: ";
    case Kind::OnnxRuntime: return "ONNX Runtime error: ";
    case Kind::Audio: return "Audio processing error: ";
    case Kind::Model: return "Model error: ";
    case Kind::Tokenizer: return "Tokenizer error: ";
    case Kind::Config: return "Config error: ";
    }
    // clang-format on
    return "";
}

} // namespace

std::string Error::display() const
{
    return prefix(m_kind) + m_message;
}

} // namespace osprine_asr::error
