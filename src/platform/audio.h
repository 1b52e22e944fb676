// Audio output to the default device and capture from the default microphone.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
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
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual std::expected<std::unique_ptr<AudioSink>, std::string> open_default() = 0;
};

enum class SampleFormat { F32, I16 };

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
    virtual std::expected<void, std::string> play() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    [[nodiscard]] virtual std::string name() = 0;
    virtual std::expected<InputConfig, std::string> default_config() = 0;
    // The callbacks run on the audio system's thread.
    virtual std::expected<std::unique_ptr<InputStream>, std::string> build_stream(
        const InputConfig& config, std::function<void(InputData)> on_data,
        std::function<void(std::string)> on_error) = 0;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    virtual std::expected<std::unique_ptr<InputDevice>, std::string> default_device() = 0;
};

} // namespace talvine::platform
