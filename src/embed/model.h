// The embedding model as the encoder needs it: one ONNX Runtime session that maps token ids and
// their attention mask to one hidden state per token. Every ONNX Runtime call lives in model.cpp,
// so the library's exceptions become error texts in one place.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "embed/tokenizer.h"

namespace talvine::embed::internal {

// "last_hidden_state" of one sequence: rows × dim floats, row after row.
struct HiddenStates {
    std::vector<float> values;
    std::size_t rows = 0;
    std::size_t dim = 0;
};

class Model {
public:
    // "session builder: …" when the runtime cannot be set up, "load model: …" when the file
    // cannot be read as a model. The session runs on the runtime's default CPU provider.
    [[nodiscard]] static std::expected<Model, std::string> load(const std::filesystem::path& path);

    ~Model();
    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;

    // Feeds "input_ids" and "attention_mask" from the encoding and "token_type_ids" as zeros, each
    // of shape [1, n]. Errors: the runtime's text when an input cannot be made, "run: …",
    // "extract: …" when the output is not a float tensor, and a text of ours when its shape is
    // not [1, n', d] with n' × d values.
    [[nodiscard]] std::expected<HiddenStates, std::string> run(const Encoding& encoding);

private:
    struct Session;

    explicit Model(std::unique_ptr<Session> session);

    std::unique_ptr<Session> m_session;
};

} // namespace talvine::embed::internal
