// The ONNX Runtime adapter of the embedder: every call into the runtime is here, and every
// exception it throws becomes an error text before it leaves this file.
#include "embed/model.h"

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "util/log.h"
#include "util/try.h"

namespace talvine::embed::internal {

// The loaded session together with the CPU memory description that run() gives to each input
// tensor, made once at load and reused by every run.
struct Model::Session {
    Ort::Session session;
    Ort::MemoryInfo memory;
};

namespace {

// The order is a contract with Model::run: the runtime pairs names and tensors by position, so
// ids, mask and types must be pushed there in this same order.
constexpr std::array<const char*, 3> input_names = {"input_ids", "attention_mask", "token_type_ids"};
constexpr std::array<const char*, 1> output_names = {"last_hidden_state"};

// One runtime environment for the process, made on first use and never destroyed: a detached
// worker may still be inside a run while the process's static objects go away at exit. Only
// fatal messages are logged, since failures come back to us as exceptions anyway.
std::expected<Ort::Env*, std::string> environment()
{
    // Initialised once even when several threads arrive together. A failure is kept as well, so
    // every later load gets the same error text without another try.
    static const std::expected<Ort::Env*, std::string> env = []() -> std::expected<Ort::Env*, std::string> {
        try {
            return new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "talvine-embed");
        } catch (const std::exception& error) {
            return std::unexpected(std::string(error.what()));
        }
    }();
    return env;
}

// The tokenizer's 32-bit unsigned values as the signed 64-bit ones the input tensors are made of;
// every value fits unchanged.
std::vector<std::int64_t> widened(const std::vector<std::uint32_t>& values)
{
    return {values.begin(), values.end()};
}

// The output's first n' × d floats, when it fits the model contract: [1, n', d] with that many values.
std::expected<HiddenStates, std::string> copy_hidden_states(const Ort::Value& output)
{
    if (!output.IsTensor())
        return std::unexpected(std::string("extract: last_hidden_state is not a tensor"));
    const Ort::TensorTypeAndShapeInfo info = output.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return std::unexpected(util::str_cat("extract: last_hidden_state holds elements of ONNX type ",
                                             static_cast<int>(info.GetElementType()), ", not 32-bit floats"));
    const std::vector<std::int64_t> shape = info.GetShape();
    if (shape.size() < 3)
        return std::unexpected(util::str_cat("last_hidden_state has ", shape.size(), " dimensions, not [1, n, d]"));
    // Must come before the casts below, which would turn -1 into a huge unsigned size.
    if (shape[1] < 0 || shape[2] < 0)
        return std::unexpected(std::string("last_hidden_state has a negative dimension"));
    const auto rows = static_cast<std::size_t>(shape[1]);
    const auto dim = static_cast<std::size_t>(shape[2]);
    const std::size_t count = info.GetElementCount();
    // Dividing instead of multiplying keeps a huge shape from overflowing past the check. With
    // 3072 values and a dim of 384, 8 rows pass and 9 are refused; a dim of 0 skips the division.
    if (dim != 0 && rows > count / dim)
        return std::unexpected(
            util::str_cat("last_hidden_state holds ", count, " values, fewer than ", rows, " × ", dim));
    HiddenStates hidden{.values = {}, .rows = rows, .dim = dim};
    if (rows * dim > 0) {
        const float* data = output.GetTensorData<float>();
        // Copied because the buffer belongs to the output tensor, which is gone once run()
        // returns.
        hidden.values.assign(data, data + rows * dim);
    }
    return hidden;
}

} // namespace

Model::Model(std::unique_ptr<Session> session)
    : m_session(std::move(session))
{
}

// Defaulted here, where Session is a complete type, since deleting it through the unique_ptr needs
// its definition. A moved-from Model holds no session, so run() must not be called on it.
Model::~Model() = default;
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;

std::expected<Model, std::string> Model::load(const std::filesystem::path& path)
{
    Ort::Env* const env = TRY_CONTEXT(environment(), "session builder: ");
    // Optional so that both can be constructed inside the first try, which has its own error
    // prefix, and still be alive for the second.
    std::optional<Ort::SessionOptions> options;
    std::optional<Ort::MemoryInfo> memory;
    try {
        options.emplace();
        memory.emplace(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
    } catch (const std::exception& error) {
        return std::unexpected(util::str_cat("session builder: ", error.what()));
    }
    try {
        Ort::Session session(*env, path.c_str(), *options);
        return Model(std::make_unique<Session>(Session{std::move(session), std::move(*memory)}));
    } catch (const std::exception& error) {
        return std::unexpected(util::str_cat("load model: ", error.what()));
    }
}

std::expected<HiddenStates, std::string> Model::run(const Encoding& encoding)
{
    // The tensors only point into these three vectors, so the vectors must stay alive and
    // unresized until Run has returned.
    std::vector<std::int64_t> ids = widened(encoding.ids);
    std::vector<std::int64_t> mask = widened(encoding.attention_mask);
    // One segment id per token, all 0: the whole text is a single segment.
    std::vector<std::int64_t> types(ids.size(), 0);
    // A batch of one text: 5 tokens give [1, 5]. All three tensors share this shape, so the mask
    // must be as long as the ids.
    const std::array<std::int64_t, 2> shape = {1, static_cast<std::int64_t>(ids.size())};

    std::vector<Ort::Value> inputs;
    try {
        for (std::vector<std::int64_t>* values : {&ids, &mask, &types})
            inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(m_session->memory, values->data(), values->size(),
                                                                    shape.data(), shape.size()));
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }

    std::vector<Ort::Value> outputs;
    try {
        outputs = m_session->session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                                         output_names.data(), output_names.size());
    } catch (const std::exception& error) {
        return std::unexpected(util::str_cat("run: ", error.what()));
    }
    if (outputs.size() != 1)
        return std::unexpected(std::string("run: no last_hidden_state"));
    // The runtime's accessors can throw too; error texts that copy_hidden_states returns itself
    // pass through without a further prefix.
    try {
        return copy_hidden_states(outputs.front());
    } catch (const std::exception& error) {
        return std::unexpected(util::str_cat("extract: ", error.what()));
    }
}

} // namespace talvine::embed::internal
