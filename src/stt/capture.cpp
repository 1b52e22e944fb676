// The capture threads of both dictation paths and the per-buffer conversions their data callbacks
// run on the audio system's thread: one pass over the buffer, nothing carried between buffers.
#include "stt/capture.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/log.h"

namespace talvine::stt {
namespace {

constexpr std::uint32_t target_rate = 16'000;
constexpr std::string_view no_device = "no default input device";

template <class Sample>
std::size_t kept_frames(std::span<const Sample> interleaved, std::uint16_t channels, std::uint32_t decim)
{
    if (channels == 0 || interleaved.size() < channels)
        return 0;
    const std::size_t step = std::size_t{channels} * std::max<std::uint32_t>(decim, 1);
    return (interleaved.size() - channels) / step + 1;
}

template <std::size_t N>
using Channels = std::integral_constant<std::size_t, N>;

// Calls put4(k, first sample of frame k, step, channel count) for the kept frames k to k + 3 while
// four remain, and put(k, first sample of frame k, channel count) for the rest. The kept frames
// start at multiples of step = channels × decim and fit whole in the buffer; kept_frames counts
// them. Mono and stereo, what microphones deliver, get the channel count as a constant and go four
// frames at a time; other counts go one frame at a time.
template <class Sample, class Put4, class Put>
void for_each_kept_frame(std::span<const Sample> interleaved, std::uint16_t channels, std::uint32_t decim,
                         std::size_t count, Put4&& put4, Put&& put)
{
    const std::size_t step = std::size_t{channels} * std::max<std::uint32_t>(decim, 1);
    const Sample* const samples = interleaved.data();
    auto every_frame = [&](auto width) {
        std::size_t k = 0;
        if constexpr (!std::is_same_v<decltype(width), std::size_t>) {
            for (; k + 4 <= count; k += 4)
                put4(k, samples + k * step, step, width);
        }
        for (; k < count; ++k)
            put(k, samples + k * step, width);
    };
    switch (channels) {
    case 1:
        return every_frame(Channels<1>{});
    case 2:
        return every_frame(Channels<2>{});
    default:
        return every_frame(std::size_t{channels});
    }
}

// The mean clamped to [-1, 1]. A NaN comes out as 1, and every caller makes it silence
// (not_a_number): a frame that is not a number reaches neither the engine nor an integer
// conversion.
float clamp_unit(float mean)
{
    const float at_most_one = mean < 1.0f ? mean : 1.0f;
    return at_most_one > -1.0f ? at_most_one : -1.0f;
}

// A NaN sample, or +inf beside -inf.
bool not_a_number(float mean)
{
    return mean != mean;
}

template <class Width>
float mean_f32(const float* frame, Width channels)
{
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c)
        sum += frame[c];
    return sum / static_cast<float>(channels);
}

std::int32_t sum_i16(const std::int16_t* frame, std::size_t channels)
{
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c)
        sum += frame[c];
    return sum;
}

constexpr float i16_scale = 1.0f / 32768.0f;

// Each sample × 1/32768, summed as floats: never NaN, never beyond [-1, 1), so no clamp.
template <class Width>
float mean_i16_scaled(const std::int16_t* frame, Width channels)
{
    if constexpr (std::is_same_v<Width, std::size_t>) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c)
            sum += static_cast<float>(frame[c]) * i16_scale;
        return sum / static_cast<float>(channels);
    } else {
        // A sample × 1/32768 is exact, and so is the float sum of one or two of them, so that sum
        // is the integer sum scaled: one conversion per frame instead of one per sample.
        return static_cast<float>(sum_i16(frame, channels)) * i16_scale / static_cast<float>(channels);
    }
}

// Two bytes, low byte first, of value limited to 16 bits.
void put_le16(std::uint8_t* out, std::int32_t value)
{
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(value, -32768, 32767)));
    out[0] = static_cast<std::uint8_t>(sample & 0xff);
    out[1] = static_cast<std::uint8_t>(sample >> 8);
}

// Four frames at a time, in GCC's vector types (SSE2 on x86-64, plain code on a target without a
// vector unit): the compiler does not vectorise the strided loads of the kept frames well by
// itself. Each lane computes exactly what the one-frame functions above compute.
using Floats4 = float __attribute__((vector_size(16)));
using Floats2 = float __attribute__((vector_size(8)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Shorts4 = std::int16_t __attribute__((vector_size(8)));

template <class T, class Sample>
T load(const Sample* from)
{
    T value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

// The float sums of four frames, added in mean_f32's order: 0, then each channel.
Floats4 sums4(const float* frame, std::size_t step, Channels<1>)
{
    return Floats4{} + Floats4{frame[0], frame[step], frame[2 * step], frame[3 * step]};
}

Floats4 sums4(const float* frame, std::size_t step, Channels<2>)
{
    // A frame's two samples in one 8-byte load; two shuffles part the left from the right.
    const auto pairs = [](const float* a, const float* b) {
        return __builtin_shufflevector(load<Floats2>(a), load<Floats2>(b), 0, 1, 2, 3);
    };
    const Floats4 first = pairs(frame, frame + step);
    const Floats4 second = pairs(frame + 2 * step, frame + 3 * step);
    return Floats4{} + __builtin_shufflevector(first, second, 0, 2, 4, 6) +
           __builtin_shufflevector(first, second, 1, 3, 5, 7);
}

// The integer sums of four frames.
Ints4 sums4(const std::int16_t* frame, std::size_t step, Channels<1>)
{
    return Ints4{frame[0], frame[step], frame[2 * step], frame[3 * step]};
}

Ints4 sums4(const std::int16_t* frame, std::size_t step, Channels<2>)
{
    // A frame as one 32-bit word, split into its two signed halves; the sum does not depend on
    // which half holds which channel.
    const Ints4 words{load<std::int32_t>(frame), load<std::int32_t>(frame + step), load<std::int32_t>(frame + 2 * step),
                      load<std::int32_t>(frame + 3 * step)};
    return ((words << 16) >> 16) + (words >> 16);
}

Floats4 clamp_unit(Floats4 mean)
{
    const Floats4 one{1.0f, 1.0f, 1.0f, 1.0f};
    const Floats4 at_most_one = mean < one ? mean : one;
    return at_most_one > -one ? at_most_one : -one;
}

// Four values, each within 16 bits, as eight bytes, low byte first.
void put_le16(std::uint8_t* out, Ints4 values)
{
    if constexpr (std::endian::native == std::endian::little) {
        const Shorts4 samples = __builtin_convertvector(values, Shorts4);
        std::memcpy(out, &samples, sizeof samples);
    } else {
        for (int lane = 0; lane < 4; ++lane)
            put_le16(out + 2 * lane, values[lane]);
    }
}

// What sets the two capture threads apart.
struct CaptureKind {
    std::string_view tag;
    std::string_view format_label; // before the format name in the mic line
    std::string_view stream_error; // before the audio system's text in a stream error line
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
                    capture::StopReceiver stop,
                    const std::function<DataCallback(std::uint16_t, std::uint32_t)>& make_callback)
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
    util::log_out(kind.tag, util::str_cat("mic: ", config->channels, "ch @ ", config->sample_rate, "Hz, ",
                                          kind.format_label, format, ", decim=", decim));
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
    const std::size_t count = kept_frames(interleaved, channels, decim);
    Block out(count);
    float* const mono = out.data();
    for_each_kept_frame(
        interleaved, channels, decim, count,
        [mono](std::size_t k, const float* frame, std::size_t step, auto width) {
            const Floats4 mean = sums4(frame, step, width) / static_cast<float>(width);
            const Floats4 value = mean == mean ? clamp_unit(mean) : Floats4{};
            std::memcpy(mono + k, &value, sizeof value);
        },
        [mono](std::size_t k, const float* frame, auto width) {
            const float mean = mean_f32(frame, width);
            mono[k] = not_a_number(mean) ? 0.0f : clamp_unit(mean);
        });
    return out;
}

Block downmix_i16(std::span<const std::int16_t> interleaved, std::uint16_t channels, std::uint32_t decim)
{
    const std::size_t count = kept_frames(interleaved, channels, decim);
    Block out(count);
    float* const mono = out.data();
    for_each_kept_frame(
        interleaved, channels, decim, count,
        [mono](std::size_t k, const std::int16_t* frame, std::size_t step, auto width) {
            const Floats4 value =
                __builtin_convertvector(sums4(frame, step, width), Floats4) * i16_scale / static_cast<float>(width);
            std::memcpy(mono + k, &value, sizeof value);
        },
        [mono](std::size_t k, const std::int16_t* frame, auto width) { mono[k] = mean_i16_scaled(frame, width); });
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
    const std::size_t count = kept_frames(interleaved, channels, decim);
    PcmBlock out(2 * count);
    std::uint8_t* const bytes = out.data();
    // The clamped mean is within [-1, 1], so the product always fits: full scale -1.0 gives -32767.
    for_each_kept_frame(
        interleaved, channels, decim, count,
        [bytes](std::size_t k, const float* frame, std::size_t step, auto width) {
            const Floats4 mean = sums4(frame, step, width) / static_cast<float>(width);
            put_le16(bytes + 2 * k, __builtin_convertvector(clamp_unit(mean) * 32767.0f, Ints4) & (mean == mean));
        },
        [bytes](std::size_t k, const float* frame, auto width) {
            const float mean = mean_f32(frame, width);
            put_le16(bytes + 2 * k, not_a_number(mean) ? 0 : static_cast<std::int32_t>(clamp_unit(mean) * 32767.0f));
        });
    (void)pcm.send(std::move(out));
}

void push_i16_to_pcm(std::span<const std::int16_t> interleaved, std::uint16_t channels, std::uint32_t decim,
                     const util::Sender<PcmBlock>& pcm)
{
    const std::size_t count = kept_frames(interleaved, channels, decim);
    PcmBlock out(2 * count);
    std::uint8_t* const bytes = out.data();
    // Integer division truncates toward zero: -3 over 2 channels is -1.
    for_each_kept_frame(
        interleaved, channels, decim, count,
        [bytes](std::size_t k, const std::int16_t* frame, std::size_t step, auto width) {
            put_le16(bytes + 2 * k, sums4(frame, step, width) / static_cast<std::int32_t>(width));
        },
        [bytes](std::size_t k, const std::int16_t* frame, auto width) {
            put_le16(bytes + 2 * k, sum_i16(frame, width) / static_cast<std::int32_t>(width));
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
