// Audio output to the default device and capture from the default microphone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvine::platform {

// Queues interleaved 32-bit float frames and plays them in order.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void append(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t sample_rate) = 0;
    virtual void pause() = 0;
    virtual void play() = 0;
    // Drops everything queued.
    virtual void stop() = 0;
    [[nodiscard]] virtual bool empty() = 0;
    // How much sound the output has played since the sink was opened: it grows while sound is
    // heard, and stands still while the sink is paused or empty, or the output stalls (a sound
    // server that stopped answering, say).
    [[nodiscard]] virtual std::chrono::nanoseconds played() = 0;
    // True once the output has dropped sound it was given (the sound server went away, say) and
    // until an append is queued again; each append tries the output anew. An output that cannot
    // go away never loses sound.
    [[nodiscard]] virtual bool lost() { return false; }
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioSink>, std::string> open_default() = 0;
};

// The sample formats an audio system may report, in the order audio libraries list them. Streams
// are built for F32 and I16 only.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
[[nodiscard]] constexpr std::string_view sample_format_name(SampleFormat format)
{
    // clang-format off
    switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    }
    // clang-format on
    return "unknown";
}

struct InputConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 48000;
    SampleFormat format = SampleFormat::F32;
};

// One hardware buffer of interleaved samples, in the stream's format.
using InputData = std::variant<std::span<const float>, std::span<const std::int16_t>>;

// Captures while alive; destroying it releases the device.
class InputStream {
public:
    virtual ~InputStream() = default;
    [[nodiscard]] virtual std::expected<void, std::string> play() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    [[nodiscard]] virtual std::string name() = 0;
    [[nodiscard]] virtual std::expected<InputConfig, std::string> default_config() = 0;
    // The callbacks run on the audio system's thread.
    [[nodiscard]] virtual std::expected<std::unique_ptr<InputStream>, std::string> build_stream(
        const InputConfig& config, std::function<void(InputData)> on_data,
        std::function<void(std::string)> on_error) = 0;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    [[nodiscard]] virtual std::expected<std::unique_ptr<InputDevice>, std::string> default_device() = 0;
};

} // namespace talvine::platform
