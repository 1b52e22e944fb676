// The read-aloud task: start-up, the command loop and the "tts:state" event.
#include "tts/reading/task.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "platform/events.h"
#include "util/log.h"
#include "util/number.h"
#include "util/spawn.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::tts {

namespace {

// The order of the checks matters. A missing or finished reading is replaced before the player's
// pause state is looked at, so a pause left over from an ended reading cannot be taken for a
// request to resume.
void toggle(Runtime& runtime)
{
    // The session object outlives its playback loop, so its presence alone does not mean that
    // something is playing; the done flag, set by the loop when it ends, tells the two apart. The
    // null test must come first because the flag is reached through the session.
    if (!runtime.session || runtime.session->done->load()) {
        // The reading has ended on its own: nothing to tell the audio thread.
        runtime.session.reset();
        start_session(runtime);
        return;
    }
    // The runtime keeps no pause flag of its own; the player is asked each time.
    if (runtime.player.paused()) {
        (void)runtime.player.send(playback::audio_cmd::Resume{});
        emit_state_from(runtime, PlayState::Playing);
        return;
    }
    (void)runtime.player.send(playback::audio_cmd::Pause{});
    emit_state_from(runtime, PlayState::Paused);
}

void set_speed(Runtime& runtime, float speed)
{
    // A speed that is not a number would pass the clamp; it is no speed at all.
    if (!std::isfinite(speed))
        return;
    // A request of 5.0 is kept as 3.0 and one of 0.2 as 0.5. The clamped value is stored as well
    // as sent, so the runtime and the audio thread are given the same number.
    runtime.speed = std::clamp(speed, min_speed, max_speed);
    (void)runtime.player.send(playback::audio_cmd::SetSpeed{runtime.speed});
}

} // namespace

std::optional<float> parse_speed(std::string_view text)
{
    return util::parse_whole<float>(text);
}

// The switch has no default, so a compiler can warn when a new state lacks a case; the final
// return covers a value outside the enumerators.
std::string_view name(PlayState state)
{
    // clang-format off
    switch (state) {
    case PlayState::Idle: return "Idle";
    case PlayState::Loading: return "Loading";
    case PlayState::Playing: return "Playing";
    case PlayState::Paused: return "Paused";
    }
    // clang-format on
    return "Idle";
}

nlohmann::ordered_json to_json(const StatePayload& payload)
{
    nlohmann::ordered_json json;
    json["state"] = std::string(name(payload.state));
    json["sentence_index"] = payload.sentence_index;
    json["sentence_total"] = payload.sentence_total;
    json["current_text"] = payload.current_text;
    return json;
}

void emit_state(const platform::AppHandle& app, const StatePayload& payload)
{
    if (app && app->shell)
        (void)app->shell->emit(platform::events::tts_state, to_json(payload));
}

// Takes a snapshot while the playback loop may be advancing. The atomic index is loaded once and
// the text is looked up with that same value, so the two always belong together.
void emit_state_from(const Runtime& runtime, PlayState state)
{
    StatePayload payload;
    payload.state = state;
    if (const auto& session = runtime.session) {
        payload.sentence_index = session->index->load();
        payload.sentence_total = session->sentences->size();
        // An index equal to the total, or any index into an empty list, leaves the text empty
        // instead of reading past the end.
        if (payload.sentence_index < payload.sentence_total)
            payload.current_text = (*session->sentences)[payload.sentence_index];
    }
    emit_state(runtime.app, payload);
}

void handle(Runtime& runtime, Cmd command)
{
    std::visit(
        [&](auto&& each) {
            using Command = std::decay_t<decltype(each)>;
            if constexpr (std::is_same_v<Command, cmd::ReadSelection>) {
                // The old reading is stopped before the selection is captured, so it stays stopped
                // even when the capture fails.
                stop_session(runtime);
                start_session(runtime);
            } else if constexpr (std::is_same_v<Command, cmd::Speak>) {
                stop_session(runtime);
                std::string text = util::utf8::trim(each.text);
                // Blank text still ends the current reading; it only prevents a new one from
                // starting.
                if (!text.empty())
                    start_session_with_text(runtime, std::move(text));
            } else if constexpr (std::is_same_v<Command, cmd::Toggle>) {
                toggle(runtime);
            } else if constexpr (std::is_same_v<Command, cmd::Stop>) {
                stop_session(runtime);
                // The default payload reports index 0 of 0 with no text, whatever stop_session
                // leaves in the runtime; emit_state_from would take the position from a session
                // that is still there.
                emit_state(runtime.app, StatePayload{});
            } else if constexpr (std::is_same_v<Command, cmd::SetSpeed>) {
                set_speed(runtime, each.speed);
            } else if constexpr (std::is_same_v<Command, cmd::SetVoice>) {
                // The id is not checked here. On the device, voice_from_id turns an unknown id
                // into the default voice, while the cloud request carries it unchanged.
                runtime.voice = std::move(each.voice);
            }
        },
        std::move(command));
}

void run(platform::AppHandle app, playback::AudioPlayer player, std::shared_ptr<const BearerProvider> bearer,
         util::Receiver<Cmd> commands, OnDeviceEngineSource on_device)
{
    // The values follow the member order of Runtime, so a new member there has to be matched here.
    // An empty engine source is replaced by local::engine, because synth_local calls the source
    // without testing it.
    Runtime runtime{std::move(app),
                    std::move(player),
                    "heart",
                    std::move(bearer),
                    std::nullopt,
                    1.0f,
                    on_device ? std::move(on_device) : OnDeviceEngineSource(local::engine)};
    emit_state(runtime.app, StatePayload{});
    while (auto command = commands.recv())
        handle(runtime, std::move(*command));
}

std::expected<Engine, std::string> start(const platform::AppHandle& app, BearerProvider bearer,
                                         OnDeviceEngineSource on_device)
{
    if (!app || !app->audio_output)
        return std::unexpected(std::string("audio init: no audio output"));
    auto [sender, receiver] = util::channel<Cmd>();
    util::Clock& clock = app->clock_or_system();
    auto player = TRY_CONTEXT(playback::AudioPlayer::create(app->audio_output, clock), "audio init: ");
    auto shared_bearer = std::make_shared<const BearerProvider>(std::move(bearer));
    // The task starts last, once the player exists, so a failed audio start leaves no task behind.
    TRY_CONTEXT(util::spawn_detached(run, app, std::move(player), std::move(shared_bearer), std::move(receiver),
                                     std::move(on_device)),
                "cannot start the read-aloud task: ");
    return Engine{std::move(sender)};
}

} // namespace talvine::tts
