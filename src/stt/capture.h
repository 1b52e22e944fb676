// Microphone capture for dictation: the default input device in its own format, each hardware
// buffer reduced to mono at about 16 kHz (every decim-th frame, no filter), delivered as f32
// blocks to an on-device session or as 16-bit PCM bytes to the cloud client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "util/channel.h"
#include "util/oneshot.h"

namespace talvine::stt::capture {

// Mono samples in [-1, 1], one per kept frame.
using Block = std::vector<float>;
// Success, or the text that says why capture could not start.
using InitResult = std::expected<void, std::string>;
using InitSender = util::OneShotSender<InitResult>;
using StopReceiver = util::OneShotReceiver<std::monostate>;

// How often a session looks for new blocks. The data callback runs on the audio system's thread
// about every 10 ms and must not wake the session (a system call) for every block; channels made
// with util::polled_channel(hand_off_poll) let it send without one.
inline constexpr util::Nanos hand_off_poll = std::chrono::milliseconds{10};

// rate / 16000 in whole numbers, and 1 when that is below 2.
[[nodiscard]] std::uint32_t decimation(std::uint32_t sample_rate);

// Every frame starting at a multiple of channels × decim that fits whole, as the mean of its
// channels clamped to [-1, 1]; a frame that is not a number becomes silence.
[[nodiscard]] Block downmix_f32(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t decim);
// The same after scaling each sample by 1/32768.
[[nodiscard]] Block downmix_i16(std::span<const std::int16_t> interleaved, std::uint16_t channels, std::uint32_t decim);

// The capture thread of an on-device session: reports once on init, then sends one block per
// device buffer to every sender until stop yields or its sender goes, then releases the device.
void run_mic(platform::AppHandle app, std::vector<util::Sender<Block>> fan_out, InitSender init, StopReceiver stop);

} // namespace talvine::stt::capture

namespace talvine::stt::cloud {

// 16-bit little-endian mono PCM, two bytes per kept frame.
using PcmBlock = std::vector<std::uint8_t>;

// The kept frames as downmix_f32 takes them, × 32767 and truncated toward zero; sent as one block.
void push_f32_to_pcm(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t decim,
                     const util::Sender<PcmBlock>& pcm);
// The integer mean of each kept frame, without scaling; sent as one block.
void push_i16_to_pcm(std::span<const std::int16_t> interleaved, std::uint16_t channels, std::uint32_t decim,
                     const util::Sender<PcmBlock>& pcm);

// The capture thread of a cloud session: as capture::run_mic, with PCM blocks on one channel.
void run_mic(platform::AppHandle app, util::Sender<PcmBlock> pcm, capture::InitSender init, capture::StopReceiver stop);

} // namespace talvine::stt::cloud
