/*
 * Loads a speech model into an ONNX Runtime session and runs it on token ids, a style vector and a
 * speed, giving back float samples and the time taken. The first load creates the environment that
 * later loads share. A run picks its tensor names by version, holds the model's mutex while it
 * uses the session, and checks the outputs before copying them. Exceptions thrown by the runtime
 * end here as error strings.
 */
#include "fendrel_tts/src/model.h"

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "fendrel_tts/src/log.h"
#include "util/try.h"

namespace fendrel_tts::internal {

// Defined here and only declared in the header, which keeps the ONNX Runtime types out of the
// files that include model.h.
struct Model::Session {
    Ort::Session session;
    // Describes CPU memory; run uses it to wrap its own vectors as input tensors.
    Ort::MemoryInfo memory;
};

namespace {

// One runtime environment for the process, never destroyed: a detached reading may still be inside
// a run while static objects go away at exit. Only fatal messages are logged; failures come back
// as exceptions anyway.
std::expected<Ort::Env*, std::string> environment()
{
    // The initializer runs once even when several threads load at the same time. A failure is
    // stored too, so later loads get the same error text and no second attempt is made.
    static const std::expected<Ort::Env*, std::string> env = []() -> std::expected<Ort::Env*, std::string> {
        try {
            return new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "fendrel_tts");
        } catch (const std::exception& error) {
            return std::unexpected(std::string(error.what()));
        }
    }();
    return env;
}

// Tensor names in the order run passes its inputs: ids, style, speed. Only the first output_count
// entries of outputs are requested, so the null one of V10 is never handed to the runtime.
struct Names {
    std::array<const char*, 3> inputs;
    std::array<const char*, 2> outputs;
    std::size_t output_count;
};

Names names(ModelVersion version)
{
    switch (version) {
    case ModelVersion::V10:
        return {{"tokens", "style", "speed"}, {"audio", nullptr}, 1};
    case ModelVersion::V11:
        return {{"input_ids", "style", "speed"}, {"waveform", "duration"}, 2};
    }
    // Reached only by a value outside the enum, which is treated as V10.
    return {{"tokens", "style", "speed"}, {"audio", nullptr}, 1};
}

// Has to pass before the data is read: GetTensorData returns a typed pointer and converts nothing.
std::expected<void, std::string> check_tensor(const Ort::Value& value, const char* name, ONNXTensorElementDataType type)
{
    if (!value.IsTensor())
        return std::unexpected(std::string(name) + " is not a tensor");
    if (value.GetTensorTypeAndShapeInfo().GetElementType() != type)
        return std::unexpected(std::string(name) + " has elements of ONNX type " +
                               std::to_string(static_cast<int>(value.GetTensorTypeAndShapeInfo().GetElementType())));
    return {};
}

} // namespace

Model::Model(std::unique_ptr<Session> session)
    : m_session(std::move(session))
{
}

// Defaulted here because unique_ptr needs the complete Session type to delete it.
Model::~Model() = default;

std::expected<std::shared_ptr<Model>, std::string> Model::load(const std::filesystem::path& path)
{
    Ort::Env* const env = TRY(environment());
    try {
        Ort::SessionOptions options;
        // The inner try keeps a missing CUDA provider from failing the load: its exception becomes
        // a debug message and the session is still created below.
        try {
            options.AppendExecutionProvider_CUDA(OrtCUDAProviderOptions{});
        } catch (const std::exception& error) {
            log(LogLevel::Debug, "fendrel_tts::model",
                std::string("CUDA execution provider not used: ") + error.what());
        }
        Ort::Session session(*env, path.c_str(), options);
        auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        // The constructor is private, so make_shared cannot reach it and the object is created
        // with new inside this member.
        return std::shared_ptr<Model>(
            new Model(std::make_unique<Session>(Session{std::move(session), std::move(memory)})));
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<ModelRun, std::string> Model::run(ModelVersion version, std::vector<std::int64_t> ids,
                                                std::vector<float> style, float speed)
{
    const Names tensor_names = names(version);
    // The leading 1 is the batch size: 12 ids are passed with shape {1, 12}.
    const std::array<std::int64_t, 2> ids_shape = {1, static_cast<std::int64_t>(ids.size())};
    const std::array<std::int64_t, 2> style_shape = {1, static_cast<std::int64_t>(style.size())};
    const std::array<std::int64_t, 1> speed_shape = {1};
    try {
        Ort::RunOptions run_options;
        // The lock comes before the clock is read; swapped, the time spent waiting for another run
        // would count as this run's.
        std::lock_guard lock(m_mutex);
        const auto start = std::chrono::steady_clock::now();
        // These tensors borrow the buffers of ids, style and speed without copying them, so the
        // parameters must stay alive and unchanged until Run returns.
        std::array<Ort::Value, 3> inputs = {
            Ort::Value::CreateTensor<std::int64_t>(m_session->memory, ids.data(), ids.size(), ids_shape.data(),
                                                   ids_shape.size()),
            Ort::Value::CreateTensor<float>(m_session->memory, style.data(), style.size(), style_shape.data(),
                                            style_shape.size()),
            Ort::Value::CreateTensor<float>(m_session->memory, &speed, 1, speed_shape.data(), speed_shape.size()),
        };
        std::vector<Ort::Value> outputs =
            m_session->session.Run(run_options, tensor_names.inputs.data(), inputs.data(), inputs.size(),
                                   tensor_names.outputs.data(), tensor_names.output_count);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Guards the indexing below, outputs[1] included for V11.
        if (outputs.size() != tensor_names.output_count)
            return std::unexpected(std::string("the model answered ") + std::to_string(outputs.size()) + " outputs");
        TRY(check_tensor(outputs[0], tensor_names.outputs[0], ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
        // The durations are not used, but a model without them is not the one we speak to.
        if (version == ModelVersion::V11)
            TRY(check_tensor(outputs[1], tensor_names.outputs[1], ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64));
        const std::size_t count = outputs[0].GetTensorTypeAndShapeInfo().GetElementCount();
        // Exactly max_piece_samples still passes; one sample more is refused.
        if (count > max_piece_samples)
            return std::unexpected(std::string("the model answered ") + std::to_string(count) +
                                   " samples, more than ten minutes of audio");
        const float* samples = outputs[0].GetTensorData<float>();
        // The samples are copied because their buffer belongs to outputs, which is destroyed on
        // return.
        return ModelRun{std::vector<float>(samples, samples + count),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

} // namespace fendrel_tts::internal
