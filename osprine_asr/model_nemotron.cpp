// The engine's ONNX Runtime adapter: every call into the runtime is in this file, and every
// exception it throws becomes an error value before it leaves. Model files are downloaded input,
// so nothing read from them (declared dimensions, output shapes and types) is trusted.
#include "osprine_asr/model_nemotron.h"

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "util/try.h"

namespace osprine_asr::model_nemotron {

namespace {

// The strings are literals, so the pointers that declared picks and Outputs keeps are valid for
// the life of the process. run_encoder looks its results up under the same spellings, so a renamed
// output must change in both places.
constexpr std::array<const char*, 5> encoder_outputs = {"encoded", "encoded_len", "cache_last_channel_next",
                                                        "cache_last_time_next", "cache_last_channel_len_next"};
constexpr std::array<const char*, 3> decoder_outputs = {"outputs", "output_states_1", "output_states_2"};

error::Error runtime_error(const std::exception& error)
{
    return {error::Kind::OnnxRuntime, error.what()};
}

// One runtime environment for the process, made on first use and never destroyed: a detached
// session thread may still be inside a run while static objects go away at exit.
Result<Ort::Env*> environment()
{
    // A local static is initialised once even when several threads arrive together. The result is
    // kept whichever way it went: after a failure, later calls return the same error without a new
    // attempt.
    static const Result<Ort::Env*> env = []() -> Result<Ort::Env*> {
        try {
            return new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "osprine-asr");
        } catch (const std::exception& error) {
            return std::unexpected(runtime_error(error));
        }
    }();
    return env;
}

// Casting a count above INT_MAX straight to int could turn it negative, so larger counts are cut
// to INT_MAX. Zero passes through, which leaves the choice of thread count to the runtime.
int thread_count(std::size_t count)
{
    return static_cast<int>(std::min<std::size_t>(count, INT_MAX));
}

std::vector<std::int64_t> signed_shape(const std::vector<std::size_t>& shape)
{
    // The braces reach the iterator-range constructor, since iterators are not integers: each size
    // is converted to the signed type the runtime takes for dimensions.
    return {shape.begin(), shape.end()};
}

// The tensor borrows data, so the vector must outlive the run and must not be resized before it.
// The shape is copied when the tensor is made, which is why callers may pass a temporary from
// signed_shape.
template <class T>
Ort::Value input_tensor(const Ort::MemoryInfo& memory, const std::vector<T>& data,
                        const std::vector<std::int64_t>& shape)
{
    // The runtime only reads its inputs; the cast lets the caller's arrays be fed without a copy.
    return Ort::Value::CreateTensor<T>(memory, const_cast<T*>(data.data()), data.size(), shape.data(), shape.size());
}

// Left without a definition, so that extract for a type with no specialisation below fails to
// build instead of comparing against a wrong element type.
template <class T>
constexpr ONNXTensorElementDataType element_type();
template <>
constexpr ONNXTensorElementDataType element_type<float>()
{
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}
template <>
constexpr ONNXTensorElementDataType element_type<std::int64_t>()
{
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

// Words the expected type for extract's message. Whatever is not float reads as 64-bit integers,
// which holds while element_type has just two specialisations; a third needs a branch here.
const char* element_name(ONNXTensorElementDataType type)
{
    return type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? "32-bit floats" : "64-bit integers";
}

// An output as the run left it, read in place: nothing is copied before its shape is checked.
template <class T>
struct Tensor {
    // Kept signed, as the runtime reports them; leading_shape refuses negative ones before
    // converting.
    std::vector<std::int64_t> shape;
    // Points into a value owned by Outputs, so that object must outlive every use of the span.
    std::span<const T> data;
};

// The outputs of one run by name; a name the model does not declare is absent.
class Outputs {
public:
    // names[i] must belong to values[i]. The run methods ensure it by giving Run the same list,
    // because the runtime returns its values in the order the names were asked for.
    Outputs(std::vector<const char*> names, std::vector<Ort::Value> values)
        : m_names(std::move(names))
        , m_values(std::move(values))
    {
    }

    // The pointer leads into m_values and lasts only as long as this object does. Null means the
    // output was not requested, which declared arranges when the model lacks it.
    [[nodiscard]] const Ort::Value* find(std::string_view name) const
    {
        for (std::size_t i = 0; i < m_names.size() && i < m_values.size(); ++i) {
            if (m_names[i] == name)
                return &m_values[i];
        }
        return nullptr;
    }

private:
    std::vector<const char*> m_names;
    std::vector<Ort::Value> m_values;
};

// failure is the text's start, such as "Failed to extract logits".
template <class T>
Result<Tensor<T>> extract(const Outputs& outputs, std::string_view name, const std::string& failure)
{
    const Ort::Value* value = outputs.find(name);
    if (!value)
        return std::unexpected(error::model(failure + ": the model has no output " + std::string(name)));
    try {
        if (!value->IsTensor())
            return std::unexpected(error::model(failure + ": " + std::string(name) + " is not a tensor"));
        const Ort::TensorTypeAndShapeInfo info = value->GetTensorTypeAndShapeInfo();
        // GetTensorData reinterprets the bytes without comparing types, so the type is checked
        // first. Reading 16-bit floats as 32-bit ones, for instance, would run to twice the length
        // of the buffer.
        if (info.GetElementType() != element_type<T>())
            return std::unexpected(error::model(failure + ": " + std::string(name) + " holds ONNX element type " +
                                                std::to_string(static_cast<int>(info.GetElementType())) + ", not " +
                                                element_name(element_type<T>())));
        Tensor<T> tensor{.shape = info.GetShape(), .data = {}};
        const std::size_t count = info.GetElementCount();
        // A zero dimension gives a count of 0 and leaves the span empty, with no data pointer
        // requested. run_encoder relies on that emptiness before it reads encoded_len.
        if (count > 0)
            tensor.data = {value->GetTensorData<T>(), count};
        return tensor;
    } catch (const std::exception& error) {
        return std::unexpected(error::model(failure + ": " + error.what()));
    }
}

// The first rank dimensions of the tensor, when they hold its data; failure is the text's start,
// such as "Failed to reshape state_1".
template <class T>
Result<std::vector<std::size_t>> leading_shape(const Tensor<T>& tensor, std::size_t rank, const std::string& failure)
{
    // Only too few dimensions are refused here. Extra trailing ones are tolerated if the leading
    // ones still account for the data: [1, 1024, 7, 1] read at rank 3 becomes [1, 1024, 7], the
    // same 7,168 values.
    if (tensor.shape.size() < rank)
        return std::unexpected(error::model(failure + ": the output has " + std::to_string(tensor.shape.size()) +
                                            " dimensions, not " + std::to_string(rank)));
    std::vector<std::size_t> shape;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        // The sign is tested before the cast, since -1 would become the largest std::size_t.
        if (tensor.shape[axis] < 0)
            return std::unexpected(error::model(failure + ": dimension " + std::to_string(axis) + " is negative"));
        shape.push_back(static_cast<std::size_t>(tensor.shape[axis]));
    }
    if (auto held = Array<T>::holds(shape, tensor.data.size()); !held)
        return std::unexpected(error::model(failure + ": " + held.error()));
    return shape;
}

// The result of from_shape is dereferenced without a check, so the shape must be one that
// leading_shape accepted for this same tensor, as in both callers. The copy made here is what lets
// an array outlive the run's outputs.
template <class T>
Array<T> copy_of(const Tensor<T>& tensor, std::vector<std::size_t> shape)
{
    return *Array<T>::from_shape(std::move(shape), std::vector<T>(tensor.data.begin(), tensor.data.end()));
}

// The tensor as an array of its first rank dimensions.
template <class T>
Result<Array<T>> reshape(const Tensor<T>& tensor, std::size_t rank, const std::string& failure)
{
    return copy_of(tensor, TRY(leading_shape(tensor, rank, failure)));
}

// A state the next step is fed must keep its shape: one that grew would grow again at every step.
template <class T>
Result<Array<T>> reshape_as(const Tensor<T>& tensor, const std::vector<std::size_t>& wanted, const std::string& failure)
{
    std::vector<std::size_t> shape = TRY(leading_shape(tensor, wanted.size(), failure));
    // wanted gives both the rank to read and the exact sizes. With the default dimensions a next
    // channel cache of [24, 1, 71, 1024] is refused because [24, 1, 70, 1024] was fed.
    if (shape != wanted)
        return std::unexpected(error::model(failure + ": the output is " + internal::shape_text(shape) + ", not " +
                                            internal::shape_text(wanted)));
    return copy_of(tensor, std::move(shape));
}

// Asking the runtime for an output the model does not have makes the whole run throw. Such names
// are dropped beforehand, and extract then reports the absent one by name. The order of wanted is
// kept.
template <std::size_t N>
std::vector<const char*> declared(const std::array<const char*, N>& wanted, const std::vector<std::string>& outputs)
{
    std::vector<const char*> names;
    for (const char* name : wanted) {
        if (std::find(outputs.begin(), outputs.end(), name) != outputs.end())
            names.push_back(name);
    }
    return names;
}

// Each name is allocated by the runtime and freed at the end of the statement, after emplace_back
// has copied its text. from_pretrained calls this once per session, so steps need not query the
// names again.
std::vector<std::string> output_names(const Ort::Session& session)
{
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
        names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    return names;
}

// A declared dimension that is dynamic (negative) keeps the family's default.
void take_dimension(std::size_t& target, std::int64_t declared)
{
    if (declared > 0)
        target = static_cast<std::size_t>(declared);
}

// Writes a dynamic dimension as a question mark: {24, 1, 0, -1} becomes "[24, 1, 0, ?]".
std::string declared_text(const std::vector<std::int64_t>& shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += shape[i] < 0 ? "?" : std::to_string(shape[i]);
    }
    return text + "]";
}

// Changes dims in place, so an error can leave it partly updated; from_pretrained then returns
// without using it.
Result<void> read_declared_dims(const Ort::Session& encoder, NemotronDims& dims)
{
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < encoder.GetInputCount(); ++i) {
        const std::string name = encoder.GetInputNameAllocated(i, allocator).get();
        // The input's presence alone sets the flag. Nemotron's constructor turns it into the
        // prompt index that each encoder step then sends.
        if (name == "prompt_index") {
            dims.has_prompt = true;
            continue;
        }
        // The tensor info taken from this object is a view into it, so it has to stay alive until
        // the shape has been copied out.
        const Ort::TypeInfo type = encoder.GetInputTypeInfo(i);
        if (type.GetONNXType() != ONNX_TYPE_TENSOR)
            continue;
        const std::vector<std::int64_t> shape = type.GetTensorTypeAndShapeInfo().GetShape();
        if (shape.size() != 4 || (name != "cache_last_time" && name != "cache_last_channel"))
            continue;
        // An empty cache would be fed at its default size instead, and every step would fail.
        if (std::find(shape.begin(), shape.end(), 0) != shape.end())
            return std::unexpected(error::model("the encoder declares " + name + " as " + declared_text(shape) +
                                                ": a cache with a dimension of 0 can hold no state"));
        // Each field is taken from one input only, so the order in which the model lists its
        // inputs does not matter. Axis 1 is not read, because the shape methods of NemotronDims
        // fix it at 1.
        if (name == "cache_last_time") {
            take_dimension(dims.time_cache_len, shape[3]);
        } else if (name == "cache_last_channel") {
            take_dimension(dims.num_layers, shape[0]);
            take_dimension(dims.channel_cache_len, shape[2]);
            take_dimension(dims.d_model, shape[3]);
        }
    }
    return {};
}

// The bytes of both caches, none when they cannot be counted in a machine word.
std::optional<std::size_t> cache_bytes(const NemotronDims& dims)
{
    // With the default dimensions the channel cache takes 24 × 1 × 70 × 1024 × 4 = 6,881,280 bytes
    // and the time cache 24 × 1 × 1024 × 8 × 4 = 786,432, so the total is 7,667,712.
    std::size_t total = 0;
    for (const std::vector<std::size_t>& shape : {dims.channel_cache_shape(), dims.time_cache_shape()}) {
        // Starting from the element size puts the bytes, not just the element count, under the
        // overflow check.
        std::size_t count = sizeof(float);
        for (const std::size_t dim : shape) {
            if (__builtin_mul_overflow(count, dim, &count))
                return std::nullopt;
        }
        if (__builtin_add_overflow(total, count, &total))
            return std::nullopt;
    }
    return total;
}

// The bytes of the regular files in the model's folder, the encoder's weights among them.
std::uintmax_t folder_bytes(const std::filesystem::path& directory)
{
    // Subfolders are not entered. If the listing fails, the sum so far is returned; too small a
    // total only makes check_cache_size stricter.
    std::uintmax_t total = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::error_code file_error;
        if (!it->is_regular_file(file_error))
            continue;
        const std::uintmax_t size = it->file_size(file_error);
        // On failure file_size returns the largest std::uintmax_t, which would make the total
        // meaningless, so the error is tested before adding.
        if (!file_error)
            total += size;
    }
    return total;
}

// A real encoder's weights outweigh its caches many times over, and every stream holds its caches
// (a step three times). Caches larger than both the model's files and the family's own would let
// a few kilobytes of model make each stream take gigabytes.
Result<void> check_cache_size(const NemotronDims& dims, std::uintmax_t model_bytes)
{
    const std::optional<std::size_t> bytes = cache_bytes(dims);
    const std::size_t family_bytes = cache_bytes(NemotronDims{}).value_or(0);
    // Passing either limit is enough. A channel_cache_len of 140 with the other defaults gives
    // 14,548,992 bytes, above the family's 7,667,712, so it is accepted only if the folder holds
    // at least that many bytes. An uncountable size fails both.
    if (bytes && (*bytes <= family_bytes || *bytes <= model_bytes))
        return {};
    return std::unexpected(error::model(
        "the encoder declares caches of " + internal::shape_text(dims.channel_cache_shape()) + " and " +
        internal::shape_text(dims.time_cache_shape()) + " values (" +
        (bytes ? std::to_string(*bytes) + " bytes" : std::string("more bytes than a machine word counts")) +
        "), larger than the model's files (" + std::to_string(model_bytes) +
        " bytes) and than the caches of the model family (" + std::to_string(family_bytes) + " bytes)"));
}

Result<void> require_file(const std::filesystem::path& directory, const char* name)
{
    // Missing means its metadata cannot be read.
    std::error_code error;
    // The overload with an error code does not throw for a file system error, which matters
    // because from_pretrained calls this outside its try block.
    const bool exists = std::filesystem::exists(directory / name, error);
    if (error || !exists)
        return std::unexpected(error::config(std::string("Missing ") + name + " in " + directory.string()));
    return {};
}

Result<Ort::Session> open_session(const Ort::Env& env, const std::filesystem::path& path,
                                  const execution::ModelConfig& config)
{
    try {
        Ort::SessionOptions options;
        // The handle is only borrowed: options still owns it and releases it on leaving the block.
        // The session takes its own copy of the settings, so options need not outlive this call.
        OrtSessionOptions* raw = options;
        TRY(config.apply_to_session_builder(*raw));
        return Ort::Session(env, path.c_str(), options);
    } catch (const std::exception& error) {
        return std::unexpected(runtime_error(error));
    }
}

} // namespace

} // namespace osprine_asr::model_nemotron

namespace osprine_asr::execution {

// The builder is changed in place, so after an error it may hold some of the settings.
// open_session discards it in that case.
Result<void> ModelConfig::apply_to_session_builder(OrtSessionOptions& builder) const
{
    try {
        // This wrapper does not release the handle when it is destroyed; an owning one would free
        // the options open_session is still using.
        Ort::UnownedSessionOptions options(&builder);
        options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
        options.SetIntraOpNumThreads(model_nemotron::thread_count(intra_threads));
        options.SetInterOpNumThreads(model_nemotron::thread_count(inter_threads));
    } catch (const std::exception& error) {
        return std::unexpected(model_nemotron::runtime_error(error));
    }
    // The hook runs last, so it can override the settings above. It stands outside the try block:
    // an exception from it passes through here and is caught in open_session.
    if (builder_hook)
        return builder_hook(builder);
    return {};
}

} // namespace osprine_asr::execution

namespace osprine_asr::model_nemotron {

// Defined here to keep runtime types out of the header. The two lists hold what the loaded models
// declare, while the arrays of the same names at the top of the file hold what a step asks for;
// declared intersects them.
struct NemotronModel::Sessions {
    Ort::Session encoder;
    Ort::Session decoder_joint;
    Ort::MemoryInfo memory;
    std::vector<std::string> encoder_outputs;
    std::vector<std::string> decoder_outputs;
};

NemotronEncoderCache NemotronEncoderCache::with_dims(std::size_t num_layers, std::size_t channel_cache_len,
                                                     std::size_t d_model, std::size_t time_cache_len)
{
    // The shapes come from the same NemotronDims methods that run_encoder uses to check the next
    // caches, so the first cache and its successors agree. The cached length starts at 0.
    const NemotronDims dims{.num_layers = num_layers,
                            .d_model = d_model,
                            .channel_cache_len = channel_cache_len,
                            .time_cache_len = time_cache_len};
    return {
        .cache_last_channel = Array<float>::zeros(dims.channel_cache_shape()),
        .cache_last_time = Array<float>::zeros(dims.time_cache_shape()),
        .cache_last_channel_len = Array<std::int64_t>::zeros({1}),
    };
}

NemotronModel::NemotronModel(std::unique_ptr<Sessions> sessions, NemotronDims dims)
    : m_sessions(std::move(sessions))
    , m_dims(dims)
{
}

// These members are defaulted here because std::unique_ptr needs the complete Sessions type to
// delete it. A model that has been moved from holds no sessions and must not be run.
NemotronModel::~NemotronModel() = default;
NemotronModel::NemotronModel(NemotronModel&&) noexcept = default;
NemotronModel& NemotronModel::operator=(NemotronModel&&) noexcept = default;

Result<NemotronModel> NemotronModel::from_pretrained(const std::filesystem::path& directory,
                                                     const execution::ModelConfig& config, std::size_t vocab_size)
{
    // Both files are looked for before any session is opened, so an absent one is reported as a
    // Config error and not as a failure of the runtime.
    TRY(require_file(directory, "encoder.onnx"));
    TRY(require_file(directory, "decoder_joint.onnx"));
    Ort::Env* const env = TRY(environment());

    Ort::Session encoder = TRY(open_session(*env, directory / "encoder.onnx", config));
    Ort::Session decoder_joint = TRY(open_session(*env, directory / "decoder_joint.onnx", config));

    // Piece ids run from 0 to vocab_size - 1 and blank takes the next: with 1,000 pieces it is
    // 1,000. Fields not named here start at the family's defaults.
    NemotronDims dims{.vocab_size = vocab_size, .blank_id = vocab_size};
    try {
        TRY(read_declared_dims(encoder, dims));
        auto sessions = std::make_unique<Sessions>(Sessions{
            .encoder = std::move(encoder),
            .decoder_joint = std::move(decoder_joint),
            .memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault),
            .encoder_outputs = {},
            .decoder_outputs = {},
        });
        // The names are read through the sessions' new home, since the local encoder and
        // decoder_joint are empty after the move above.
        sessions->encoder_outputs = output_names(sessions->encoder);
        sessions->decoder_outputs = output_names(sessions->decoder_joint);
        // This has to pass before a model is handed out: NemotronEncoderCache::with_dims allocates
        // from these dimensions without a limit of its own.
        TRY(check_cache_size(dims, folder_bytes(directory)));
        return NemotronModel(std::move(sessions), dims);
    } catch (const std::exception& error) {
        return std::unexpected(runtime_error(error));
    }
}

Result<EncoderStep> NemotronModel::run_encoder(const Array<float>& chunk, std::int64_t frames,
                                               const NemotronEncoderCache& cache, bool prompt,
                                               std::int64_t prompt_index)
{
    Sessions& s = *m_sessions;
    // These vectors back input tensors that do not copy them, so they are named locals that live
    // through the run.
    const std::vector<std::int64_t> frame_count = {frames};
    const std::vector<std::int64_t> prompt_value = {prompt_index};
    const std::vector<std::int64_t> one = {1};
    // The runtime pairs names and values by position, so the tensors below must be pushed in
    // exactly this order.
    std::vector<const char*> input_names = {"processed_signal", "processed_signal_length", "cache_last_channel",
                                            "cache_last_time", "cache_last_channel_len"};
    const std::vector<const char*> wanted = declared(encoder_outputs, s.encoder_outputs);
    // Filled inside the try block but read after it. The Tensor views taken below point into it,
    // so it must live until their data has been copied into arrays.
    std::optional<Outputs> outputs;
    try {
        std::vector<Ort::Value> inputs;
        inputs.push_back(input_tensor(s.memory, chunk.data(), signed_shape(chunk.shape())));
        inputs.push_back(input_tensor(s.memory, frame_count, one));
        inputs.push_back(
            input_tensor(s.memory, cache.cache_last_channel.data(), signed_shape(cache.cache_last_channel.shape())));
        inputs.push_back(
            input_tensor(s.memory, cache.cache_last_time.data(), signed_shape(cache.cache_last_time.shape())));
        inputs.push_back(input_tensor(s.memory, cache.cache_last_channel_len.data(),
                                      signed_shape(cache.cache_last_channel_len.shape())));
        // Name and value are added together to keep the two lists in step. The name is sent only
        // on request, because the runtime rejects an input the model does not declare.
        if (prompt) {
            input_names.push_back("prompt_index");
            inputs.push_back(input_tensor(s.memory, prompt_value, one));
        }
        outputs.emplace(wanted, s.encoder.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(),
                                              inputs.size(), wanted.data(), wanted.size()));
    } catch (const std::exception& error) {
        return std::unexpected(runtime_error(error));
    }

    const Tensor<float> encoded = TRY(extract<float>(*outputs, "encoded", "Failed to extract encoder output"));
    Array<float> encoded_array = TRY(reshape(encoded, 3, "Failed to reshape encoder output"));
    const Tensor<std::int64_t> encoded_len =
        TRY(extract<std::int64_t>(*outputs, "encoded_len", "Failed to extract encoded_len"));
    // front() on an empty span is undefined, hence the check. The value itself is passed on as the
    // model gave it; decode_chunk limits it to the frames that exist.
    if (encoded_len.data.empty())
        return std::unexpected(error::model("Failed to extract encoded_len: the output is empty"));
    const Tensor<float> channel =
        TRY(extract<float>(*outputs, "cache_last_channel_next", "Failed to extract cache_last_channel"));
    const Tensor<float> time =
        TRY(extract<float>(*outputs, "cache_last_time_next", "Failed to extract cache_last_time"));
    const Tensor<std::int64_t> length =
        TRY(extract<std::int64_t>(*outputs, "cache_last_channel_len_next", "Failed to extract cache_len"));

    // All three parts of the next cache are checked and copied before a step is returned, so a bad
    // output gives the caller an error and never half a cache.
    Array<float> next_channel =
        TRY(reshape_as(channel, m_dims.channel_cache_shape(), "Failed to reshape cache_last_channel"));
    Array<float> next_time = TRY(reshape_as(time, m_dims.time_cache_shape(), "Failed to reshape cache_last_time"));
    Array<std::int64_t> next_length = TRY(reshape_as(length, {1}, "Failed to reshape cache_len"));
    return EncoderStep{
        .encoded = std::move(encoded_array),
        .encoded_len = encoded_len.data.front(),
        .next_cache = {std::move(next_channel), std::move(next_time), std::move(next_length)},
    };
}

// The states come in as arguments and go out in the result, with nothing kept here. That lets
// decode_chunk drop the new states when the answer is blank.
Result<DecoderStep> NemotronModel::run_decoder(const Array<float>& frame, std::int32_t last_token,
                                               const Array<float>& state_1, const Array<float>& state_2)
{
    Sessions& s = *m_sessions;
    // The token and its length go in as 32-bit integers, unlike the encoder's 64-bit lengths. The
    // runtime refuses a tensor whose element type differs from the declared one.
    const std::vector<std::int32_t> targets = {last_token};
    const std::vector<std::int32_t> target_length = {1};
    const std::vector<std::int64_t> targets_shape = {1, 1};
    const std::vector<std::int64_t> one = {1};
    const std::array<const char*, 5> input_names = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                                    "input_states_2"};
    const std::vector<const char*> wanted = declared(decoder_outputs, s.decoder_outputs);
    std::optional<Outputs> outputs;
    try {
        std::vector<Ort::Value> inputs;
        inputs.push_back(input_tensor(s.memory, frame.data(), signed_shape(frame.shape())));
        inputs.push_back(input_tensor(s.memory, targets, targets_shape));
        inputs.push_back(input_tensor(s.memory, target_length, one));
        inputs.push_back(input_tensor(s.memory, state_1.data(), signed_shape(state_1.shape())));
        inputs.push_back(input_tensor(s.memory, state_2.data(), signed_shape(state_2.shape())));
        outputs.emplace(wanted, s.decoder_joint.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(),
                                                    inputs.size(), wanted.data(), wanted.size()));
    } catch (const std::exception& error) {
        return std::unexpected(runtime_error(error));
    }

    const Tensor<float> logits = TRY(extract<float>(*outputs, "outputs", "Failed to extract logits"));
    const Tensor<float> next_1 = TRY(extract<float>(*outputs, "output_states_1", "Failed to extract state_1"));
    const Tensor<float> next_2 = TRY(extract<float>(*outputs, "output_states_2", "Failed to extract state_2"));
    Array<float> state_1_next = TRY(reshape_as(next_1, m_dims.state_shape(), "Failed to reshape state_1"));
    Array<float> state_2_next = TRY(reshape_as(next_2, m_dims.state_shape(), "Failed to reshape state_2"));
    // The logits are copied flat, whatever their shape, since the caller only searches them for
    // the largest value. The states are held to state_shape because they are fed back.
    return DecoderStep{
        .logits = {logits.data.begin(), logits.data.end()},
        .state_1 = std::move(state_1_next),
        .state_2 = std::move(state_2_next),
    };
}

} // namespace osprine_asr::model_nemotron
