// The recognition engine's error: one of its kinds and its text, displayed as the kind's prefix
// followed by the text ("Model error: Missing …").
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace osprine_asr::error {

enum class Kind { Io, OnnxRuntime, Audio, Model, Tokenizer, Config };

class Error {
public:
    Error(Kind kind, std::string message)
        : m_kind(kind)
        , m_message(std::move(message))
    {
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The text without the kind's prefix.
    [[nodiscard]] const std::string& message() const { return m_message; }
    [[nodiscard]] std::string display() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Kind m_kind;
    std::string m_message;
};

[[nodiscard]] inline Error audio(std::string message)
{
    return {Kind::Audio, std::move(message)};
}

[[nodiscard]] inline Error model(std::string message)
{
    return {Kind::Model, std::move(message)};
}

[[nodiscard]] inline Error tokenizer(std::string message)
{
    return {Kind::Tokenizer, std::move(message)};
}

[[nodiscard]] inline Error config(std::string message)
{
    return {Kind::Config, std::move(message)};
}

} // namespace osprine_asr::error

namespace osprine_asr {

template <class T>
using Result = std::expected<T, error::Error>;

} // namespace osprine_asr
