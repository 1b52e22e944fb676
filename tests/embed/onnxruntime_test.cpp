// Proves the pinned ONNX Runtime loads and runs a model on the CPU through the C++ API, reports the
// model's names and shapes, and reports failures as Ort::Exception the engines' adapters can catch.
// The model comes from tests/fixtures/make_tiny_affine.py: y = x @ W + b, y_relu = Relu(y).

#include <onnxruntime_cxx_api.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The suffix starts with a slash, so TALVINE_FIXTURES, a macro the build must supply as a string,
// has to name the directory without needing one at its end.
const std::string model_path = std::string(TALVINE_FIXTURES) + "/tiny_affine.onnx";

// Holds one Ort::Env for the whole suite, while each test opens its own session as a local. A
// session must not outlive its environment; the locals are gone by the time the suite is torn
// down.
class TinyAffine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "talvine-deps-test"); }

    static void TearDownTestSuite() { s_env.reset(); }

    // No execution provider is added, so a session gets ONNX Runtime's default, the CPU. One
    // intra-op thread keeps an operator's work on the calling thread.
    static Ort::SessionOptions cpu_options()
    {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(1);
        return options;
    }

    // Needs s_env, so it works only between suite set-up and tear-down. A file that cannot be
    // loaded makes the constructor throw Ort::Exception, which passes straight through to the
    // test.
    static Ort::Session open(const std::string& path) { return Ort::Session(*s_env, path.c_str(), cpu_options()); }

    static inline std::unique_ptr<Ort::Env> s_env;
};

TEST(OnnxRuntimeBuild, Is129)
{
    std::string version = Ort::GetVersionString();
    // The dot after 29 is part of the comparison: "1.29.3" passes with any patch number, while
    // "1.290" would not.
    EXPECT_EQ(version.substr(0, 5), "1.29.") << version;
}

TEST_F(TinyAffine, SessionReportsNamesShapesAndTypes)
{
    Ort::Session session = open(model_path);

    EXPECT_THAT(session.GetInputNames(), ElementsAre("x"));
    EXPECT_THAT(session.GetOutputNames(), ElementsAre("y", "y_relu"));

    // The shape info is a view into its TypeInfo, which must outlive it.
    Ort::TypeInfo input_type = session.GetInputTypeInfo(0);
    auto input = input_type.GetTensorTypeAndShapeInfo();
    EXPECT_EQ(input.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    EXPECT_THAT(input.GetShape(), ElementsAre(1, 4));

    // Both outputs have the same type and shape, so one loop checks them. The names checked above
    // also pin the count at two, so an empty loop could not pass unnoticed.
    for (size_t i = 0; i < session.GetOutputCount(); ++i) {
        SCOPED_TRACE(i);
        Ort::TypeInfo output_type = session.GetOutputTypeInfo(i);
        auto output = output_type.GetTensorTypeAndShapeInfo();
        EXPECT_EQ(output.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        EXPECT_THAT(output.GetShape(), ElementsAre(1, 3));
    }
}

TEST_F(TinyAffine, RunGivesHandComputedValuesByOutputName)
{
    Ort::Session session = open(model_path);
    // Tells the runtime that the buffers wrapped below are ordinary CPU memory. It describes
    // memory and allocates no tensor data itself.
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 2> shape = {1, 4};

    // W maps x to (x0 + x3, x1 + x3, x2 - x3); b = (0.5, -10, 0.25). Dyadic values keep it exact.
    struct Case {
        std::array<float, 4> x;
        std::array<float, 3> y;
        std::array<float, 3> y_relu;
    };
    // Second row by hand: 1+4+0.5 = 5.5, 2+4-10 = -4, 3-4+0.25 = -0.75, and Relu turns both
    // negatives into 0. Across the rows the second and third outputs take both signs, so a Relu
    // that did nothing or cleared everything would show.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, {0.5f, -10.0f, 0.25f}, {0.5f, 0.0f, 0.25f}},
        {{1, 2, 3, 4}, {5.5f, -4.0f, -0.75f}, {5.5f, 0.0f, 0.0f}},
        {{-1, 20, 0.5f, 2}, {1.5f, 12.0f, -1.25f}, {1.5f, 12.0f, 0.0f}},
    };

    // Asking in the reverse of the model's order shows results follow the requested names.
    const std::array<const char*, 1> input_names = {"x"};
    const std::array<const char*, 2> output_names = {"y_relu", "y"};

    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.x));
        // The tensor borrows this buffer instead of copying it and wants a non-const pointer, so
        // the const case is copied first. The copy must live until Run returns.
        std::array<float, 4> x = c.x;
        Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
        std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), &input, 1,
                                                      output_names.data(), output_names.size());
        // Fatal, because the code below indexes both outputs.
        ASSERT_EQ(outputs.size(), 2u);
        for (const Ort::Value& output : outputs) {
            ASSERT_TRUE(output.IsTensor());
            EXPECT_THAT(output.GetTensorTypeAndShapeInfo().GetShape(), ElementsAre(1, 3));
        }
        // Index 0 is y_relu because it was asked for first. The pointers look into the output
        // tensors and stay valid only while outputs lives.
        const float* relu = outputs[0].GetTensorData<float>();
        const float* y = outputs[1].GetTensorData<float>();
        EXPECT_THAT(std::vector<float>(relu, relu + 3), ElementsAreArray(c.y_relu));
        EXPECT_THAT(std::vector<float>(y, y + 3), ElementsAreArray(c.y));
    }
}

TEST_F(TinyAffine, BadModelFilesThrowOrtException)
{
    // The process id keeps test processes running at the same time from sharing, or removing, one
    // another's file.
    fs::path garbage = fs::temp_directory_path() / ("talvine-deps-garbage-" + std::to_string(getpid()) + ".onnx");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a session opens the file.
    std::ofstream(garbage, std::ios::binary) << "this is not a protobuf model";

    struct Case {
        const char* name;
        std::string path;
        OrtErrorCode code;
    };
    // The two codes keep a path that does not exist apart from a file that exists but cannot be
    // parsed.
    const std::vector<Case> cases = {
        {"missing file", std::string(TALVINE_FIXTURES) + "/no-such-model.onnx", ORT_NO_SUCHFILE},
        {"not a model", garbage.string(), ORT_INVALID_PROTOBUF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Reaching the line after this one means nothing was thrown. An exception of another
            // type is not caught here and fails the test through GoogleTest.
            Ort::Session session = open(c.path);
            ADD_FAILURE() << "the session opened";
        } catch (const Ort::Exception& e) {
            EXPECT_EQ(e.GetOrtErrorCode(), c.code) << e.what();
        }
    }
    fs::remove(garbage);
}

TEST_F(TinyAffine, WrongInputShapeThrowsAtRun)
{
    Ort::Session session = open(model_path);
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::array<float, 3> x = {1, 2, 3};
    const std::array<int64_t, 2> shape = {1, 3};
    // Three floats fill a [1,3] shape, so the tensor itself is valid and is made outside the try
    // block. The mismatch with the model's [1,4] input can surface only in Run.
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
    const char* input_name = "x";
    const char* output_name = "y";

    try {
        session.Run(Ort::RunOptions{nullptr}, &input_name, &input, 1, &output_name, 1);
        ADD_FAILURE() << "the run accepted a [1,3] input";
    } catch (const Ort::Exception& e) {
        EXPECT_EQ(e.GetOrtErrorCode(), ORT_INVALID_ARGUMENT) << e.what();
    }
}

} // namespace
