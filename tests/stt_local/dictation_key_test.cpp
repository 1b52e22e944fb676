// A whole on-device dictation as the program runs it, on the scripted transducer of
// tests/osprine/make_transducer.py: the shell's loop runs with AppState, the hotkeys and the tray;
// the first press of the dictation key finds no model and starts its download from a loopback
// host, the next one records the memory microphone into the real engine, and its release stores,
// announces and pastes the punctuated text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dictation.h"
#include "app/startup.h"
#include "app/tray_menu_and_hotkeys.h"
#include "clipboard/clipboard.h"
#include "db/store_fixture.h"
#include "hotkeys/hotkeys.h"
#include "osprine/transducer_fixture.h"
#include "platform/events.h"
#include "platform/memory/platform.h"
#include "scripted_model.h"
#include "stt/stt.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "support/pulse_server.h"
#include "util/log.h"

namespace talvine {
namespace {

using namespace std::chrono_literals;
using test::chunk_frames;
using test::model_files;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::eventually;
using namespace platform::events;

// An event's name and the text of its payload.
using Event = std::pair<std::string, std::string>;

constexpr auto patience = 30s;

class OnDeviceDictationKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)hotkeys::REGISTRY.replace({});
        (void)CURRENT_SESSION.replace(std::nullopt);
        stt::clear_cache();
        // As at start-up: the background download finds the data directory through it.
        ASSERT_TRUE(APP_HANDLE.set(memory.app)) << "needs a process of its own";
        models = test::serve_scripted_model();
        ASSERT_NE(models, nullptr);
        memory.shell->set_primary_monitor(platform::Monitor{{{0, 0}, {1920, 1080}}, 1.0});
        memory.audio_input->set_device("Mic", platform::InputConfig{1, 48000, platform::SampleFormat::F32});

        auto opened = world.open(dir.path() / "talvine.db");
        ASSERT_OK(opened);
        store = *opened;
        ASSERT_OK(store->set_setting("privacy.on_device", "true"));
        auto registry = std::make_shared<extensions::Registry>();
        extensions::manifest::Manifest manifest;
        manifest.id = "test";
        manifest.contributes.providers.push_back(test::scripted_provider(*models));
        registry->manifests.push_back(std::move(manifest));

        platform::AppSpec spec;
        spec.context = config::run_inner({});
        spec.plugins = {global_shortcut_plugin()};
        spec.setup = [this, registry](const platform::AppHandle& app) -> std::expected<void, std::string> {
            app->shell->state().manage(std::make_shared<AppState>(
                AppState{.store = store, .clipboard_paused = paused, .registry = registry, .db_was_reset = false}));
            hotkeys::register_at_startup(app, *store);
            return create_tray_icon(app);
        };
        runner = std::jthread(
            [this, spec = std::move(spec)]() mutable { (void)memory.shell->run(std::move(spec), memory.app); });
        ASSERT_TRUE(memory.shell->wait_until_running(patience));
    }

    void TearDown() override
    {
        memory.shell->exit(0);
        if (runner.joinable())
            runner.join();
        (void)CURRENT_SESSION.replace(std::nullopt);
        (void)hotkeys::REGISTRY.replace({});
        stt::clear_cache();
    }

    static platform::Shortcut dictate_chord()
    {
        const hotkeys::Binding binding = hotkeys::default_binding(hotkeys::Action::Dictate);
        return hotkeys::to_shortcut(binding.modifiers, binding.code);
    }

    // Presses or releases the key and waits until the main thread has handled it.
    void press()
    {
        ASSERT_TRUE(memory.shortcuts->press(dictate_chord()));
        platform::run_on_main_sync(*memory.shell, [] {});
    }
    void release()
    {
        ASSERT_TRUE(memory.shortcuts->release(dictate_chord()));
        platform::run_on_main_sync(*memory.shell, [] {});
    }

    // The dictation events in order, each with the text its payload carries, if any.
    std::vector<Event> dictation_events() const
    {
        std::vector<Event> out;
        for (const auto& emitted : memory.shell->emitted()) {
            if (emitted.event.starts_with("dictation:"))
                out.emplace_back(emitted.event,
                                 emitted.payload.contains("text") ? emitted.payload["text"].get<std::string>() : "");
        }
        return out;
    }

    std::vector<std::string> pasted_texts() const
    {
        std::vector<std::string> texts;
        for (const auto& write : memory.pasteboard->writes()) {
            if (const auto* text = std::get_if<std::string>(&write.content))
                texts.push_back(*text);
        }
        return texts;
    }

    test::TempDir dir;
    test::OpenWorld world;
    std::shared_ptr<db::Store> store;
    clipboard::PauseFlag paused = std::make_shared<std::atomic<bool>>(false);
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({.data_dir = dir.path()});
    std::unique_ptr<test::HttpServer> models;
    util::LogCapture log;
    std::jthread runner;
};

TEST_F(OnDeviceDictationKey, TheFirstPressFetchesTheModelAndTheNextDictatesIntoTheStoreAndThePaste)
{
    // Nothing is recorded until the model is there, and nothing goes to the cloud meanwhile.
    press();
    EXPECT_THAT(log.out(),
                HasSubstr("[talvine/desktop] on-device model not ready \u2014 downloading (no cloud fallback)\n"));
    EXPECT_EQ(memory.journal->count("mic.default_device"), 0u);
    release();
    const auto complete = dir.path() / "models" / "stt-en" / ".complete";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(complete); }, patience)) << log.err();

    press();
    EXPECT_THAT(log.out(), HasSubstr("[talvine/desktop] \u25B6 dictation (on-device, private)\n"));
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience)) << log.err();
    // A whole chunk decodes the script's first step while the key is held; the 3000 frames after
    // it are still pending at the release and decode as the zero-padded last chunk.
    ASSERT_TRUE(memory.audio_input->feed(test::noise(chunk_frames)));
    ASSERT_TRUE(memory.audio_input->feed(test::noise(3000)));
    ASSERT_TRUE(eventually(
        [&] { return std::ranges::count(dictation_events(), Event(dictation_interim, "hello worlds")) == 1; },
        patience))
        << log.err();
    release();
    ASSERT_TRUE(memory.journal->wait_for("keys.paste_chord", 1, patience)) << log.err();

    const std::string text = "hello worlds r4 how<EN>.";
    const auto rows = store->list_dictations(-1).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, text);
    EXPECT_EQ(rows[0].model, "stt-local-en");
    ASSERT_FALSE(pasted_texts().empty());
    EXPECT_EQ(pasted_texts().front(), text);
    EXPECT_THAT(dictation_events(), ElementsAre(Event(dictation_start, ""), Event(dictation_interim, preparing_text),
                                                Event(dictation_start, ""), Event(dictation_interim, "hello worlds"),
                                                Event(dictation_interim, text), Event(dictation_appended, text)));
    EXPECT_FALSE(memory.shell->window(overlay_label)->visible);
    for (const std::string& file : model_files)
        EXPECT_EQ(models->hits("/stt-en/" + file), 1u) << file;
    EXPECT_TRUE(eventually([&] { return memory.journal->count("mic.release") == 1; }));
    // The row went to the embedding queue, which has no provider here; nothing else went wrong.
    const std::string queued = "[embed] " + rows[0].id + ": no embeddings provider in registry\n";
    EXPECT_TRUE(eventually([&] { return log.err() == queued; }, patience)) << log.err();
}

} // namespace
} // namespace talvine
