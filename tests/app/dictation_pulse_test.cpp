// A whole cloud dictation on the real microphone backend: a PulseAudio server of the test's own
// plays a tone into its null sink, which its microphone hears; the dictation key is held while the
// stream goes to a WebSocket server on 127.0.0.1, and on release the text is stored, announced and
// pasted. Without the microphone, the sink's monitor is never dictated.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dictation.h"
#include "app/startup.h"
#include "app/tray_menu_and_hotkeys.h"
#include "auth/auth.h"
#include "db/store_fixture.h"
#include "hotkeys/hotkeys.h"
#include "platform/events.h"
#include "platform/linux/audio_input.h"
#include "platform/linux/pulse_output.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "support/pulse_server.h"
#include "support/tone.h"
#include "support/ws_server.h"
#include "util/log.h"

namespace talvine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using test::eventually;

constexpr auto patience = 30s;
constexpr double tone_hz = 440;
// Nominally 16 kHz: what the 48 kHz stream becomes after decimation by 3.
constexpr std::uint32_t stream_rate = 16000;

std::vector<float> pcm_samples(const std::vector<test::ClientMessage>& messages)
{
    std::vector<float> samples;
    for (const auto& message : messages) {
        if (message.text)
            continue;
        for (std::size_t i = 0; i + 1 < message.payload.size(); i += 2) {
            const auto low = static_cast<std::uint8_t>(message.payload[i]);
            const auto high = static_cast<std::uint8_t>(message.payload[i + 1]);
            samples.push_back(static_cast<float>(static_cast<std::int16_t>(low | (high << 8))) / 32768.0f);
        }
    }
    return samples;
}

// The application on the memory platform but for its microphone and speakers, which are those of
// a PulseAudio server of the test's own; the dictation key bound, a WebSocket server on 127.0.0.1
// for the cloud, and a tone playing into the null sink for longer than the key is held.
class DictationThroughPulse : public ::testing::Test {
protected:
    ~DictationThroughPulse() override
    {
        if (runner.joinable()) {
            memory.shell->exit(0);
            runner.join();
        }
        // Closed as the program closes its own at the end: the dictation's detached threads may
        // still hold the platform, and so the store, as the process exits, and a store that goes
        // during the exit leaves its connection open.
        if (store) {
            EXPECT_OK(store->close());
        }
        auth::override_cloud_base(std::nullopt);
        auth::BEARER_CACHE.store(std::nullopt);
    }

    void start(test::Microphone microphone)
    {
        auto started = test::PulseServer::start("talvine_dictation", microphone);
        ASSERT_OK(started);
        pulse = std::move(*started);

        test::WsScript script;
        script.after_start = {test::text_frame(R"({"t":"partial","turn":0,"text":"listening"})")};
        script.after_stop = {test::text_frame(R"({"t":"commit","turn":0,"text":"a tone was heard"})")};
        server = test::WsServer::start(script);
        ASSERT_NE(server, nullptr);
        auth::override_cloud_base(server->base());
        auth::BEARER_CACHE.store("tok-pulse");

        auto opened = world.open(dir.path() / "talvine.db");
        ASSERT_OK(opened);
        store = *opened;
        os->audio_input = std::make_shared<platform::linux_desktop::PulseAudioInput>(util::system_clock());
        os->audio_output = std::make_shared<platform::linux_desktop::PulseOutput>(util::system_clock());

        extensions::manifest::Manifest manifest;
        manifest.id = "test";
        manifest.contributes.providers.push_back(
            extensions::manifest::ProviderDef{.capability = "stt",
                                              .id = "stt-cloud",
                                              .runtime = "asr-cloud",
                                              .privacy = extensions::manifest::Privacy::Cloud});
        registry->manifests.push_back(std::move(manifest));
        platform::AppSpec spec;
        spec.context = config::run_inner({});
        spec.plugins = {global_shortcut_plugin()};
        spec.setup = [this](const platform::AppHandle& handle) -> std::expected<void, std::string> {
            handle->shell->state().manage(std::make_shared<AppState>(
                AppState{.store = store, .clipboard_paused = paused, .registry = registry, .db_was_reset = false}));
            hotkeys::register_at_startup(handle, *store);
            return create_tray_icon(handle);
        };
        runner =
            std::jthread([this, spec = std::move(spec)]() mutable { (void)memory.shell->run(std::move(spec), os); });
        ASSERT_TRUE(memory.shell->wait_until_running(patience));

        auto opened_sink = os->audio_output->open_default();
        ASSERT_OK(opened_sink);
        sink = std::move(*opened_sink);
        sink->append(test::sine(tone_hz, 48000, 1, 6.0), 1, 48000);
    }

    std::unique_ptr<test::PulseServer> pulse;
    std::unique_ptr<test::WsServer> server;
    test::TempDir dir{"dictation-pulse"};
    test::OpenWorld world;
    std::shared_ptr<db::Store> store;
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({.data_dir = dir.path()});
    std::shared_ptr<platform::Platform> os = std::make_shared<platform::Platform>(*memory.app);
    util::LogCapture log;
    std::shared_ptr<extensions::Registry> registry = std::make_shared<extensions::Registry>();
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::jthread runner;
    std::unique_ptr<platform::AudioSink> sink;
    const hotkeys::Binding binding = hotkeys::default_binding(hotkeys::Action::Dictate);
    const platform::Shortcut chord = hotkeys::to_shortcut(binding.modifiers, binding.code);
};

TEST_F(DictationThroughPulse, AHeldKeyStreamsTheMicrophoneAndTheReleasePastesTheText)
{
    ASSERT_NO_FATAL_FAILURE(start(test::Microphone::HearsTheSink));

    ASSERT_TRUE(memory.shortcuts->press(chord));
    // Hold until a second and a half of sound has reached the server.
    ASSERT_TRUE(eventually(
        [&] {
            const auto sessions = server->sessions();
            if (sessions.empty())
                return false;
            const auto samples = pcm_samples(sessions[0].messages);
            return test::audible_seconds(samples, stream_rate) >= 1.5;
        },
        patience))
        << log.err();
    ASSERT_TRUE(memory.shortcuts->release(chord));

    ASSERT_TRUE(memory.journal->wait_for("keys.paste_chord", 1, patience)) << log.err();
    const auto rows = store->list_dictations(-1).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "a tone was heard");
    EXPECT_EQ(rows[0].model, "cloud");
    const auto writes = memory.pasteboard->writes();
    ASSERT_FALSE(writes.empty());
    const auto* pasted = std::get_if<std::string>(&writes.front().content);
    ASSERT_NE(pasted, nullptr);
    EXPECT_EQ(*pasted, "a tone was heard");

    // Each dictation event with the text its payload carries, if any.
    std::vector<std::pair<std::string, std::string>> overlay;
    for (const auto& emitted : memory.shell->emitted()) {
        if (emitted.event.starts_with("dictation:"))
            overlay.emplace_back(emitted.event,
                                 emitted.payload.contains("text") ? emitted.payload["text"].get<std::string>() : "");
    }
    using namespace platform::events;
    EXPECT_THAT(overlay,
                ElementsAre(Pair(dictation_start, ""), Pair(dictation_interim, "listening"),
                            Pair(dictation_interim, "a tone was heard"), Pair(dictation_appended, "a tone was heard")));
    EXPECT_FALSE(memory.shell->window(overlay_label)->visible);

    // What went over the wire is the tone, at the stream's nominal rate.
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    const auto samples = pcm_samples(server->sessions().at(0).messages);
    const test::Span loud = test::audible(samples);
    ASSERT_GT(loud.frames(), stream_rate);
    const std::vector<float> middle(samples.begin() + static_cast<std::ptrdiff_t>(loud.begin + 1600),
                                    samples.begin() + static_cast<std::ptrdiff_t>(loud.end - 1600));
    EXPECT_NEAR(test::zero_crossing_hz(middle, stream_rate), tone_hz, tone_hz * 0.02);
    EXPECT_THAT(log.out(), HasSubstr("@ 48000Hz"));
    EXPECT_THAT(log.out(), HasSubstr("decim=3\n"));
}

// The sound server's default source is then the null sink's monitor, which hears the tone.
TEST_F(DictationThroughPulse, WithTheMicrophoneGoneWhatPlaysIsNeitherSentNorPastedNorStored)
{
    ASSERT_NO_FATAL_FAILURE(start(test::Microphone::Gone));

    ASSERT_TRUE(memory.shortcuts->press(chord));
    ASSERT_TRUE(eventually(
        [&] { return log.err().find("[dictate] mic init failed: no default input device\n") != std::string::npos; },
        patience))
        << log.err();
    ASSERT_TRUE(memory.shortcuts->release(chord));

    ASSERT_TRUE(server->wait_for_ended(1, patience));
    EXPECT_THAT(server->sessions().at(0).messages, IsEmpty());
    EXPECT_THAT(store->list_dictations(-1).value(), IsEmpty());
    EXPECT_EQ(memory.journal->count("keys.paste_chord"), 0u);
    EXPECT_THAT(memory.pasteboard->writes(), IsEmpty());
}

} // namespace
} // namespace talvine
