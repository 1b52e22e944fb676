// A whole cloud dictation on the real microphone backend: a PulseAudio server of the test's own
// plays a tone into its null sink, whose monitor is the default source; the dictation key is held
// while the stream goes to a WebSocket server on 127.0.0.1, and on release the text is stored,
// announced and pasted.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "app/dictation.h"
#include "app/tray_menu_and_hotkeys.h"
#include "hotkeys/hotkeys.h"
#include "app/startup.h"
#include "platform/linux/audio_input.h"
#include "platform/linux/pulse_output.h"
#include "platform/memory/platform.h"
#include "store/store_fixture.h"
#include "support/pulse_server.h"
#include "support/tone.h"
#include "support/ws_server.h"
#include "util/log.h"
#include "support/expected.h"

namespace talvine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tests::eventually;

// Upper limit for each single wait below, not for the whole test; a wait ends as soon as its
// condition holds.
constexpr auto patience = 30s;
constexpr double tone_hz = 440;
// Nominally 16 kHz: what the 48 kHz stream becomes after decimation by 3.
constexpr std::uint32_t stream_rate = 16000;

// Joins the binary messages of one session into a single run of samples and skips the text
// messages. Each byte pair is a little-endian signed 16-bit sample, scaled to -1 up to just below
// 1: bytes 00 40 give 0x4000, 16384, which becomes 0.5.
std::vector<float> pcm_samples(const std::vector<test::ClientMessage>& messages)
{
    std::vector<float> samples;
    for (const auto& message : messages) {
        if (message.text)
            continue;
        // Testing i + 1 keeps an empty payload from being read, where size() - 1 would wrap
        // around. An odd last byte is dropped, not carried into the next message.
        for (std::size_t i = 0; i + 1 < message.payload.size(); i += 2) {
            // The cast to unsigned matters where char is signed: a low byte of 0x80 or more would
            // otherwise be sign-extended and overwrite the high byte in the OR.
            const auto low = static_cast<std::uint8_t>(message.payload[i]);
            const auto high = static_cast<std::uint8_t>(message.payload[i + 1]);
            samples.push_back(static_cast<float>(static_cast<std::int16_t>(low | (high << 8))) / 32768.0f);
        }
    }
    return samples;
}

TEST(DictationThroughPulse, AHeldKeyStreamsTheMicrophoneAndTheReleasePastesTheText)
{
    // Declared before the store, the app and the sink, so it is destroyed after them and the sound
    // server outlives its clients.
    auto pulse = tests::PulseServer::start("talvine_dictation");
    ASSERT_OK(pulse);

    test::WsScript script;
    // The partial and the commit carry different texts, so the checks below can tell which of the
    // two was stored and pasted.
    script.after_start = {test::text_frame(R"({"t":"partial","turn":0,"text":"listening"})")};
    script.after_stop = {test::text_frame(R"({"t":"commit","turn":0,"text":"a tone was heard"})")};
    auto server = test::WsServer::start(script);
    ASSERT_NE(server, nullptr);
    // The server address and the token are global state, set before the app runs and cleared to
    // nullopt at the end of the test.
    auth::override_cloud_base(server->base());
    auth::BEARER_CACHE.store("tok-pulse");

    test::TempDir dir("dictation-pulse");
    db::testing::OpenWorld world;
    auto store = world.open(dir.path() / "talvine.db");
    ASSERT_OK(store);
    auto memory = platform::memory::make_memory_platform({.data_dir = dir.path()});
    // A copy of the in-memory platform in which only the audio members are replaced. The shell,
    // shortcuts, pasteboard and journal stay shared with memory, through which the test drives and
    // observes the app.
    auto os = std::make_shared<platform::Platform>(*memory.app);
    os->audio_input = std::make_shared<platform::linux_desktop::PulseAudioInput>(util::system_clock());
    os->audio_output = std::make_shared<platform::linux_desktop::PulseOutput>(util::system_clock());
    const platform::AppHandle app = os;
    util::LogCapture log;

    auto registry = std::make_shared<extensions::Registry>();
    extensions::manifest::Manifest manifest;
    manifest.id = "test";
    manifest.contributes.providers.push_back(
        extensions::manifest::ProviderDef{.capability = "stt", .id = "stt-cloud", .runtime = "asr-cloud",
                                          .privacy = extensions::manifest::Privacy::Cloud});
    registry->manifests.push_back(std::move(manifest));
    auto paused = std::make_shared<std::atomic<bool>>(false);
    platform::AppSpec spec;
    spec.context = config::run_inner({});
    spec.plugins = {global_shortcut_plugin()};
    // The state is managed first, so it is in place before the shortcuts are registered and the
    // tray is built. A tray that cannot be created fails the whole setup.
    spec.setup = [&](const platform::AppHandle& handle) -> std::expected<void, std::string> {
        handle->shell->state().manage(std::make_shared<AppState>(
            AppState{.store = *store, .clipboard_paused = paused, .registry = registry, .db_was_reset = false}));
        hotkeys::register_at_startup(handle, **store);
        return create_tray_icon(handle);
    };
    // The shell's loop occupies this thread until exit() near the end. The lambda captures by
    // reference and moves spec away, so the test must not touch spec again.
    std::jthread runner([&] { (void)memory.shell->run(std::move(spec), app); });
    ASSERT_TRUE(memory.shell->wait_until_running(patience));
    const hotkeys::Binding binding = hotkeys::default_binding(hotkeys::Action::Dictate);
    const platform::Shortcut chord = hotkeys::to_shortcut(binding.modifiers, binding.code);

    // The tone plays into the null sink for longer than the key is held.
    auto sink = os->audio_output->open_default();
    ASSERT_OK(sink);
    (*sink)->append(tests::sine(tone_hz, 48000, 1, 6.0), 1, 48000);

    ASSERT_TRUE(memory.shortcuts->press(chord));
    // Hold until a second and a half of sound has reached the server.
    ASSERT_TRUE(eventually(
        [&] {
            const auto sessions = server->sessions();
            // The key press returns before the connection is necessarily up, so having no session
            // yet means poll again.
            if (sessions.empty())
                return false;
            const auto samples = pcm_samples(sessions[0].messages);
            // Audible sound is counted, not elapsed time, so a slow start only lengthens the hold.
            // At 16000 Hz, 1.5 seconds are 24000 samples.
            return tests::audible_seconds(samples, stream_rate) >= 1.5;
        },
        patience))
        << log.err();
    ASSERT_TRUE(memory.shortcuts->release(chord));

    // The paste chord is the signal that the dictation went through; the rows, pasteboard and
    // events are read after it without further waiting.
    ASSERT_TRUE(memory.journal->wait_for("keys.paste_chord", 1, patience)) << log.err();
    const auto rows = (*store)->list_dictations(-1).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "a tone was heard");
    EXPECT_EQ(rows[0].model, "cloud");
    const auto writes = memory.pasteboard->writes();
    ASSERT_FALSE(writes.empty());
    const auto* pasted = std::get_if<std::string>(&writes.front().content);
    ASSERT_NE(pasted, nullptr);
    EXPECT_EQ(*pasted, "a tone was heard");

    // Each event is flattened to its name plus its text, so one ordered comparison checks
    // sequence, number and content together.
    std::vector<std::string> overlay;
    for (const auto& emitted : memory.shell->emitted()) {
        if (emitted.event.starts_with("dictation:"))
            overlay.push_back(emitted.event + (emitted.payload.contains("text") ? " " + emitted.payload["text"].get<std::string>() : ""));
    }
    EXPECT_THAT(overlay, ElementsAre("dictation:start", "dictation:interim listening", "dictation:interim a tone was heard",
                                     "dictation:appended a tone was heard"));
    EXPECT_FALSE(memory.shell->window(overlay_label)->visible);

    // What went over the wire is the tone, at the stream's nominal rate.
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    const auto samples = pcm_samples(server->sessions().at(0).messages);
    const tests::Span loud = tests::audible(samples);
    ASSERT_GT(loud.frames(), stream_rate);
    // Cuts a tenth of a second, 1600 samples, off each end, where the tone may be cut or fading.
    // The check above leaves more than 12800 samples to measure.
    const std::vector<float> middle(samples.begin() + static_cast<std::ptrdiff_t>(loud.begin + 1600),
                                    samples.begin() + static_cast<std::ptrdiff_t>(loud.end - 1600));
    // The tolerance is 8.8 Hz either way. Samples sent at 48 kHz without decimation would measure
    // about 147 Hz here, a third of the tone.
    EXPECT_NEAR(tests::zero_crossing_hz(middle, stream_rate), tone_hz, tone_hz * 0.02);
    EXPECT_THAT(log.out(), HasSubstr("@ 48000Hz"));
    EXPECT_THAT(log.out(), HasSubstr("decim=3\n"));

    // The loop is ended and its thread joined before the global overrides are cleared and the
    // locals it refers to go away.
    memory.shell->exit(0);
    runner.join();
    auth::override_cloud_base(std::nullopt);
    auth::BEARER_CACHE.store(std::nullopt);
}

} // namespace
} // namespace talvine
