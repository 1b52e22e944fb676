// The capture threads of both dictation paths and the per-buffer conversions their data callbacks
// run on the audio system's thread: one pass over the buffer, nothing carried between buffers.
#include "stt/capture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "util/log.h"

namespace talvine::stt {
namespace {

constexpr std::uint32_t target_rate = 16'000;
constexpr std::string_view no_device = "no default input device";

// Calls frame(samples of one frame) for every kept frame: those starting at multiples of
// channels × decim that fit whole in the buffer.
template <class Sample, class Frame>
void for_each_kept_frame(std::span<const Sample> interleaved, std::uint16_t channels, std::uint32_t decim, Frame&& frame)
{
    if (channels == 0)
        return;
    const std::size_t step = std::size_t{channels} * std::max<std::uint32_t>(decim, 1);
    for (std::size_t i = 0; i + channels <= interleaved.size(); i += step)
        frame(interleaved.subspan(i, channels));
}

template <class Sample>
std::size_t kept_frames(std::span<const Sample> interleaved, std::uint16_t channels, std::uint32_t decim)
{
    if (channels == 0 || interleaved.size() < channels)
        return 0;
    const std::size_t step = std::size_t{channels} * std::max<std::uint32_t>(decim, 1);
    return (interleaved.size() - channels) / step + 1;
}

// The clamped mean; a frame whose mean is not a number (a NaN sample, or +inf beside -inf) is
// silence, so it can reach neither the engine nor an integer conversion.
float clamped_mean(float sum, std::uint16_t channels)
{
    const float mean = sum / static_cast<float>(channels);
    if (std::isnan(mean))
        return 0.0f;
    return std::clamp(mean, -1.0f, 1.0f);
}

float mean_f32(std::span<const float> frame)
{
    float sum = 0.0f;
    for (const float sample : frame)
        sum += sample;
    return clamped_mean(sum, static_cast<std::uint16_t>(frame.size()));
}

float mean_i16_scaled(std::span<const std::int16_t> frame)
{
    constexpr float scale = 1.0f / 32768.0f;
    float sum = 0.0f;
    for (const std::int16_t sample : frame)
        sum += static_cast<float>(sample) * scale;
    return clamped_mean(sum, static_cast<std::uint16_t>(frame.size()));
}

void append_le16(cloud::PcmBlock& out, std::int32_t value)
{
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(value, -32768, 32767)));
    out.push_back(static_cast<std::uint8_t>(sample & 0xff));
    out.push_back(static_cast<std::uint8_t>(sample >> 8));
}

// What sets the two capture threads apart.
struct CaptureKind {
    std::string_view tag;
    std::string_view format_label;  // before the format name in the mic line
    std::string_view stream_error;  // before the audio system's text in a stream error line
};

constexpr CaptureKind on_device_kind{"stt", "", "audio input error: "};
constexpr CaptureKind cloud_kind{"dictate", "format=", "stream error: "};

using DataCallback = std::function<void(platform::InputData)>;

std::string device_failure(const std::string& reason)
{
    if (reason == no_device)
        return std::string(no_device);
    return util::str_cat(no_device, ": ", reason);
}

// Both capture threads: open the device, report on init, run until stop, release. make_callback
// builds the data callback for the device's channels and decimation.
void capture_thread(const platform::AppHandle& app, const CaptureKind& kind, capture::InitSender init,
                    capture::StopReceiver stop, const std::function<DataCallback(std::uint16_t, std::uint32_t)>& make_callback)
{
    auto fail = [&init](std::string text) { (void)std::move(init).send(std::unexpected(std::move(text))); };
    if (!app->audio_input)
        return fail(std::string(no_device));
    auto device = app->audio_input->default_device();
    if (!device)
        return fail(device_failure(device.error()));
    const auto config = (*device)->default_config();
    if (!config)
        return fail(util::str_cat("default_input_config: ", config.error()));
    // No channels would be no frames at all, and a division by zero in every mean.
    if (config->channels == 0)
        return fail("default_input_config: the device reports 0 channels");
    const std::uint32_t decim = capture::decimation(config->sample_rate);
    const std::string_view format = platform::sample_format_name(config->format);
    util::log_out(kind.tag, util::str_cat("mic: ", config->channels, "ch @ ", config->sample_rate, "Hz, ", kind.format_label,
                                          format, ", decim=", decim));
    if (config->format != platform::SampleFormat::F32 && config->format != platform::SampleFormat::I16)
        return fail(util::str_cat("unsupported sample format: ", format));

    auto on_error = [tag = kind.tag, prefix = kind.stream_error](std::string text) {
        util::log_err(tag, util::str_cat(prefix, text));
    };
    auto stream = (*device)->build_stream(*config, make_callback(config->channels, decim), std::move(on_error));
    if (!stream)
        return fail(util::str_cat("build_input_stream: ", stream.error()));
    if (auto played = (*stream)->play(); !played) {
        stream->reset();
        return fail(util::str_cat("stream play: ", played.error()));
    }
    (void)std::move(init).send({});
    // A value or a dropped sender: either one ends the recording.
    (void)stop.recv();
    // Releasing the stream drops the callback and its senders, which closes the audio channel.
    stream->reset();
}

} // namespace

namespace capture {

std::uint32_t decimation(std::uint32_t sample_rate)
{
    const std::uint32_t quotient = sample_rate / target_rate;
    return quotient < 2 ? 1 : quotient;
}

Block downmix_f32(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t decim)
{
    Block out;
    out.reserve(kept_frames(interleaved, channels, decim));
    for_each_kept_frame(interleaved, channels, decim, [&](std::span<const float> frame) { out.push_back(mean_f32(frame)); });
    return out;
}

Block downmix_i16(std::span<const std::int16_t> interleaved, std::uint16_t channels, std::uint32_t decim)
{
    Block out;
    out.reserve(kept_frames(interleaved, channels, decim));
    for_each_kept_frame(interleaved, channels, decim,
                        [&](std::span<const std::int16_t> frame) { out.push_back(mean_i16_scaled(frame)); });
    return out;
}

void run_mic(platform::AppHandle app, std::vector<util::Sender<Block>> fan_out, InitSender init, StopReceiver stop)
{
    auto make_callback = [&fan_out](std::uint16_t channels, std::uint32_t decim) -> DataCallback {
        return [senders = std::move(fan_out), channels, decim](platform::InputData data) {
            Block block = std::visit(
                [&](const auto& samples) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(samples)>, std::span<const float>>)
                        return downmix_f32(samples, channels, decim);
                    else
                        return downmix_i16(samples, channels, decim);
                },
                data);
            // A receiver that is gone is no reason to stop capturing.
            for (std::size_t i = 0; i + 1 < senders.size(); ++i)
                (void)senders[i].send(block);
            if (!senders.empty())
                (void)senders.back().send(std::move(block));
        };
    };
    capture_thread(app, on_device_kind, std::move(init), std::move(stop), make_callback);
}

} // namespace capture

namespace cloud {

void push_f32_to_pcm(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t decim,
                     const util::Sender<PcmBlock>& pcm)
{
    PcmBlock out;
    out.reserve(2 * kept_frames(interleaved, channels, decim));
    for_each_kept_frame(interleaved, channels, decim, [&](std::span<const float> frame) {
        // |mean| <= 1, so the product always fits: full scale -1.0 gives -32767.
        append_le16(out, static_cast<std::int32_t>(mean_f32(frame) * 32767.0f));
    });
    (void)pcm.send(std::move(out));
}

void push_i16_to_pcm(std::span<const std::int16_t> interleaved, std::uint16_t channels, std::uint32_t decim,
                     const util::Sender<PcmBlock>& pcm)
{
    PcmBlock out;
    out.reserve(2 * kept_frames(interleaved, channels, decim));
    for_each_kept_frame(interleaved, channels, decim, [&](std::span<const std::int16_t> frame) {
        std::int32_t sum = 0;
        for (const std::int16_t sample : frame)
            sum += sample;
        // Integer division truncates toward zero: -3 over 2 channels is -1.
        append_le16(out, sum / static_cast<std::int32_t>(frame.size()));
    });
    (void)pcm.send(std::move(out));
}

void run_mic(platform::AppHandle app, util::Sender<PcmBlock> pcm, capture::InitSender init, capture::StopReceiver stop)
{
    auto make_callback = [&pcm](std::uint16_t channels, std::uint32_t decim) -> DataCallback {
        return [sender = std::move(pcm), channels, decim](platform::InputData data) {
            std::visit(
                [&](const auto& samples) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(samples)>, std::span<const float>>)
                        push_f32_to_pcm(samples, channels, decim, sender);
                    else
                        push_i16_to_pcm(samples, channels, decim, sender);
                },
                data);
        };
    };
    capture_thread(app, cloud_kind, std::move(init), std::move(stop), make_callback);
}

} // namespace cloud
} // namespace talvine::stt
