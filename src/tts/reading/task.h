// The read-aloud task: one long-lived thread that owns the current reading, the voice and the
// speed, takes tts::Cmd from its channel one at a time and reports itself with "tts:state".
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "tts/playback/playback.h"
#include "tts/reading/engine.h"
#include "tts/reading/session.h"
#include "tts/synthesis/synth.h"
#include "util/channel.h"

namespace talvine::tts {

inline constexpr std::string_view tag = "tts";
inline constexpr float min_speed = 0.5f;
inline constexpr float max_speed = 3.0f;

// The stored "tts_speed" setting read back: the whole text as an f32, else none.
[[nodiscard]] std::optional<float> parse_speed(std::string_view text);

enum class PlayState { Idle = 0, Loading = 1, Playing = 2, Paused = 3 };

[[nodiscard]] std::string_view name(PlayState state);

// The payload of "tts:state"; without a reading it is index 0, total 0 and the empty text.
struct StatePayload {
    PlayState state = PlayState::Idle;
    std::size_t sentence_index = 0;
    std::size_t sentence_total = 0;
    std::string current_text;
};

[[nodiscard]] nlohmann::ordered_json to_json(const StatePayload& payload);

// Broadcasts "tts:state"; a failure to emit is ignored.
void emit_state(const platform::AppHandle& app, const StatePayload& payload);

// Asked once per reading; none means not signed in.
using BearerProvider = std::function<std::optional<std::string>()>;

// The task's state for its whole life; only the task writes it.
struct Runtime {
    platform::AppHandle app;
    playback::AudioPlayer player;
    // Voice id for the next reading.
    std::string voice = "heart";
    std::shared_ptr<const BearerProvider> bearer{};
    std::optional<Session> session{};
    float speed = 1.0f;
    // The on-device engine, for readings whose sentences are synthesised on the device.
    OnDeviceEngineSource on_device{};
};

// Starts the audio thread on app's audio output and the task, and answers the task's sender.
// Fails, naming the audio initialisation, when a thread cannot be started. Without an on-device
// engine source, on-device sentences use the process's engine (local::engine).
[[nodiscard]] std::expected<Engine, std::string> start(const platform::AppHandle& app, BearerProvider bearer,
                                                       OnDeviceEngineSource on_device = {});

// The task's body: emits Idle once, then handles every command in arrival order until the last
// sender is gone.
void run(platform::AppHandle app, playback::AudioPlayer player, std::shared_ptr<const BearerProvider> bearer,
         util::Receiver<Cmd> commands, OnDeviceEngineSource on_device = {});

// The whole effect of one command on the task's state.
void handle(Runtime& runtime, Cmd command);

// Emits state with the current reading's index, total and sentence.
void emit_state_from(const Runtime& runtime, PlayState state);

} // namespace talvine::tts
