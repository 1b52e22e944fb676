// The dictation key on the memory platform: the shell's loop runs on a thread of its own with
// AppState, the hotkeys and the tray; the key is pressed and released through the memory
// shortcuts, the cloud service is a WebSocket server on 127.0.0.1 and the on-device engine a
// scripted one put into the engine cache.
#include "app/dictation.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "app/tray_menu_and_hotkeys.h"
#include "auth/auth.h"
#include "clipboard/clipboard.h"
#include "db/store_fixture.h"
#include "hotkeys/hotkeys.h"
#include "platform/events.h"
#include "platform/memory/platform.h"
#include "state/state.h"
#include "stt/stt.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "support/pulse_server.h"
#include "support/skipping_clock.h"
#include "support/ws_server.h"
#include "util/log.h"

namespace talvine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::eventually;

// The limit for waits on other threads. It is real time, also in the tests that move a ManualClock
// by hand.
constexpr auto patience = 20s;

// Answers "spoken <n>" for the samples of its utterance when it finishes.
class CountingEngine final : public stt::SttEngine {
public:
    std::optional<std::string> push(const std::vector<float>& samples) override
    {
        // The count ends up in the text, so a test can tell from the stored row how many samples
        // reached the engine.
        m_samples += samples.size();
        return std::nullopt;
    }
    // An utterance without samples gives the empty text, the same answer as silence.
    std::string finish() override { return m_samples == 0 ? "" : util::str_cat("spoken ", m_samples, "."); }
    void reset() override { m_samples = 0; }

private:
    std::size_t m_samples = 0;
};

extensions::manifest::ProviderDef stt_provider(
    std::string id, extensions::manifest::Privacy privacy,
    std::optional<extensions::manifest::DownloadSpec> download = std::nullopt)
{
    extensions::manifest::ProviderDef provider;
    provider.capability = "stt";
    provider.id = std::move(id);
    provider.language = "english";
    // The runtime follows from the privacy, so a test cannot pair an on-device provider with the
    // cloud runtime by mistake.
    provider.runtime = privacy == extensions::manifest::Privacy::Local ? "asr-transducer" : "asr-cloud";
    provider.privacy = privacy;
    provider.download = std::move(download);
    return provider;
}

std::shared_ptr<const extensions::Registry> registry_of(std::vector<extensions::manifest::ProviderDef> providers)
{
    auto registry = std::make_shared<extensions::Registry>();
    extensions::manifest::Manifest manifest;
    manifest.id = "test";
    manifest.contributes.providers = std::move(providers);
    registry->manifests.push_back(std::move(manifest));
    return registry;
}

class DictationKey : public ::testing::Test {
protected:
    // The hotkey registry, the session slot, the bearer and the engine cache belong to the
    // process, not to the fixture. They are emptied here and again in TearDown(), so a test
    // neither finds what an earlier one left nor leaves anything itself.
    void SetUp() override
    {
        (void)hotkeys::REGISTRY.replace({});
        (void)CURRENT_SESSION.replace(std::nullopt);
        auth::BEARER_CACHE.store(std::nullopt);
        stt::clear_cache();
        memory.shell->set_primary_monitor(platform::Monitor{{{0, 0}, {1920, 1080}}, 1.0});
    }

    void TearDown() override
    {
        // The loop is stopped and joined before the globals are cleared, so no handler on its
        // thread still uses them. When start() gave up early there is no thread to join.
        memory.shell->exit(0);
        if (runner.joinable())
            runner.join();
        (void)CURRENT_SESSION.replace(std::nullopt);
        (void)hotkeys::REGISTRY.replace({});
        auth::override_cloud_base(std::nullopt);
        auth::BEARER_CACHE.store(std::nullopt);
        stt::clear_cache();
    }

    // Start-up with AppState on the given providers, the hotkeys and the tray.
    void start(std::vector<extensions::manifest::ProviderDef> providers, bool on_device = false)
    {
        auto opened = world.open(dir.path() / "talvine.db");
        ASSERT_OK(opened);
        store = *opened;
        // Saved before the loop starts, so the first press already finds the setting.
        if (on_device) {
            ASSERT_OK(store->set_setting("privacy.on_device", "true"));
        }
        platform::AppSpec spec;
        spec.context = config::run_inner({});
        spec.plugins = {global_shortcut_plugin()};
        spec.setup = [this, registry = registry_of(std::move(providers))](
                         const platform::AppHandle& app) -> std::expected<void, std::string> {
            // AppState goes in before the key is registered, so no press can arrive ahead of the
            // state it works on.
            app->shell->state().manage(std::make_shared<AppState>(
                AppState{.store = store, .clipboard_paused = paused, .registry = registry, .db_was_reset = false}));
            hotkeys::register_at_startup(app, *store);
            return create_tray_icon(app);
        };
        runner = std::jthread(
            [this, spec = std::move(spec)]() mutable { (void)memory.shell->run(std::move(spec), memory.app); });
        // The shortcut is registered during setup, so a test that pressed before this point could
        // find no chord to press.
        ASSERT_TRUE(memory.shell->wait_until_running(patience));
    }

    // Waits until the loop's thread has run an empty task, by which time the work queued there
    // earlier is done. press() and release() end with it, which lets a test check the overlay and
    // the session slot right after them.
    void settle()
    {
        platform::run_on_main_sync(*memory.shell, [] {});
    }

    static platform::Shortcut dictate_chord()
    {
        // Taken from the default binding and not spelled out, so the tests keep pressing the right
        // keys if the default changes.
        const hotkeys::Binding binding = hotkeys::default_binding(hotkeys::Action::Dictate);
        return hotkeys::to_shortcut(binding.modifiers, binding.code);
    }
    void press()
    {
        ASSERT_TRUE(memory.shortcuts->press(dictate_chord()));
        settle();
    }
    void release()
    {
        ASSERT_TRUE(memory.shortcuts->release(dictate_chord()));
        settle();
    }

    // Copies in the order of emission, so back() is the newest. Nothing is removed from the
    // shell's list, and later calls return the earlier events too.
    std::vector<platform::memory::EmittedEvent> events(std::string_view name) const
    {
        std::vector<platform::memory::EmittedEvent> out;
        for (auto& emitted : memory.shell->emitted()) {
            if (emitted.event == name)
                out.push_back(emitted);
        }
        return out;
    }

    bool overlay_visible() const { return memory.shell->window(overlay_label)->visible; }

    // The model of the recording in progress, or nullopt when there is none. The name is copied
    // out inside with(), so no reference into the shared slot outlives the access.
    std::optional<std::string> slot_model()
    {
        return CURRENT_SESSION.with([](std::optional<stt::Session>& slot) -> std::optional<std::string> {
            if (!slot)
                return std::nullopt;
            return slot->model;
        });
    }

    std::vector<db::Dictation> stored() const { return store->list_dictations(-1).value(); }

    // Declared ahead of memory, whose initializer reads the path, and destroyed last, after the
    // store and the platform that use the folder.
    test::TempDir dir;
    test::OpenWorld world;
    std::shared_ptr<db::Store> store;
    clipboard::PauseFlag paused = std::make_shared<std::atomic<bool>>(false);
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({.data_dir = dir.path()});
    util::LogCapture log;
    // The last member is destroyed first, so its thread is joined before the log, the platform and
    // the store go.
    std::jthread runner;
};

TEST_F(DictationKey, TheOverlayGoesUnderTheTrayIconAndTellsThePageWhereTheTailIs)
{
    start({stt_provider("stt-cloud", extensions::manifest::Privacy::Cloud)});
    struct Case {
        const char* name;
        std::optional<platform::Rect> tray;
        platform::Monitor monitor;
        platform::PhysicalPosition position;
        platform::PhysicalSize size;
        // Both offsets count from the window's left edge. In these cases the pill lies 22 points
        // left of the tail.
        std::uint64_t pill;
        std::uint64_t tail;
    };
    const platform::Monitor screen{{{0, 0}, {1920, 1080}}, 1.0};
    const platform::Monitor dense{{{0, 0}, {2880, 1800}}, 2.0};
    // The window is centred under the icon where it fits. In the middle the icon's centre is 960,
    // so x is 960 - 240 = 720 and the tail is at 240. Near the left edge, centre 100 would put x
    // at -140; it is held at 4, and the tail at 100 - 4 = 96 still meets the icon. Near the right
    // edge x is held at 1920 - 480 - 4 = 1436, and the tail stops at 460, 20 short of the window's
    // edge, though the icon's centre is at 464. The top is 6 points below the icon.
    const Case cases[] = {
        {"icon near the left edge", platform::Rect{{90, 0}, {20, 24}}, screen, {4, 30}, {480, 200}, 74, 96},
        {"icon near the right edge", platform::Rect{{1890, 0}, {20, 24}}, screen, {1436, 30}, {480, 200}, 438, 460},
        {"icon in the middle", platform::Rect{{950, 0}, {20, 24}}, screen, {720, 30}, {480, 200}, 218, 240},
        {"no icon position", std::nullopt, screen, {720, 800}, {480, 200}, 218, 240},
        // Offsets are the page's points; window calls take pixels.
        {"a dense screen", platform::Rect{{1420, 0}, {40, 48}}, dense, {960, 60}, {960, 400}, 218, 240},
        {"a dense screen, no icon", std::nullopt, dense, {960, 1240}, {960, 400}, 218, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory.shell->set_primary_monitor(c.monitor);
        // The window carries a scale factor of its own besides the monitor's, so a dense screen
        // needs both set.
        ASSERT_TRUE(memory.shell->set_scale_factor(overlay_label, c.monitor.scale_factor));
        ASSERT_TRUE(memory.shell->set_tray_rect(tray_icon_id, c.tray));
        // Shown on the loop's thread as in the program; the call returns when that is done, so the
        // checks can follow directly.
        platform::run_on_main_sync(*memory.shell, [&] { show_overlay(memory.app); });
        const auto window = memory.shell->window(overlay_label);
        EXPECT_TRUE(window->visible);
        EXPECT_EQ(window->rect.position, c.position);
        EXPECT_EQ(window->rect.size, c.size);
        const auto started = events(platform::events::dictation_start);
        ASSERT_FALSE(started.empty());
        // Events of the earlier cases are still in the list, hence back(). Comparing the dumped
        // text pins the order of the keys as well as their values.
        EXPECT_EQ(started.back().payload.dump(),
                  util::str_cat(R"({"pill_offset":)", c.pill, R"(,"tail_offset":)", c.tail, "}"));
    }
}

TEST_F(DictationKey, WithoutATokenACloudPressOnlySaysSo)
{
    start({stt_provider("stt-cloud", extensions::manifest::Privacy::Cloud)});
    press();
    EXPECT_THAT(log.err(), HasSubstr("[talvine/desktop] no bearer \u2014 sign in via the tray menu\n"));
    EXPECT_FALSE(overlay_visible());
    EXPECT_THAT(events(platform::events::dictation_start), IsEmpty());
    EXPECT_EQ(slot_model(), std::nullopt);
    release();
    // The press ends before any sound is involved: the microphone is not even looked up.
    EXPECT_EQ(memory.journal->count("mic.default_device"), 0u);
}

TEST_F(DictationKey, AMissingOnDeviceModelStartsItsDownloadAndShowsThePreparingText)
{
    const extensions::manifest::DownloadSpec spec{.source = "url",
                                                  .dir = "stt-en",
                                                  .base_url = "http://127.0.0.1:9/",
                                                  .files = {"encoder.onnx"}};
    start({stt_provider("stt-cloud", extensions::manifest::Privacy::Cloud),
           stt_provider("stt-local-en", extensions::manifest::Privacy::Local, spec)},
          true);
    // With a bearer present the cloud would be usable, so the checks below show that a missing
    // model does not send speech there.
    auth::BEARER_CACHE.store("tok");
    press();
    EXPECT_THAT(log.out(),
                HasSubstr("[talvine/desktop] on-device model not ready \u2014 downloading (no cloud fallback)\n"));
    EXPECT_TRUE(overlay_visible());
    const auto interim = events(platform::events::dictation_interim);
    ASSERT_EQ(interim.size(), 1u);
    EXPECT_EQ(interim[0].payload, (nlohmann::ordered_json{{"text", preparing_text}}));
    // No session, and no cloud either.
    EXPECT_EQ(slot_model(), std::nullopt);
    // This line comes from the download itself, which shows that it was started and not just
    // announced.
    ASSERT_TRUE(log.wait_for_line("[stt] background download stt-en: ", patience));
    release();
    EXPECT_FALSE(overlay_visible());
    EXPECT_THAT(log.out(), Not(HasSubstr("dictation (cloud)")));
}

// A press is the user asking: after a failed download the next press tries again at once,
// where an automatic download would wait ten minutes first.
TEST_F(DictationKey, APressAfterAFailedDownloadTriesAgainAtOnce)
{
    // The press's download finds the data folder through APP_HANDLE: here a platform over this
    // test's folder whose clock skips the pauses between attempts, both kept for the process (static
    // references, which the leak checker sees).
    static auto& clock = util::leak<test::SkippingClock>();
    static const auto& downloads = util::leak<platform::memory::MemoryPlatform>(
        platform::memory::make_memory_platform({.data_dir = dir.path(), .clock = &clock}));
    // The download alone goes through this handle. The loop, the key and the overlay stay on the
    // fixture's own platform.
    ASSERT_TRUE(APP_HANDLE.set(downloads.app)) << "needs a process of its own";
    const auto server = test::HttpServer::start();
    ASSERT_NE(server, nullptr);
    // A press makes three attempts at the file and gets this answer to each, so the count is 3
    // after the first press and 6 after the second.
    server->route("/stt-en/encoder.onnx", {{.status = 503}});
    const extensions::manifest::DownloadSpec spec{.source = "url",
                                                  .dir = "stt-en",
                                                  .base_url = server->url("/stt-en"),
                                                  .files = {"encoder.onnx"}};
    start({stt_provider("stt-cloud", extensions::manifest::Privacy::Cloud),
           stt_provider("stt-local-en", extensions::manifest::Privacy::Local, spec)},
          true);
    // One such line stands for one finished download. The text of a LogLine is without the "[stt]"
    // tag, so the prefix starts at the message.
    const auto failures = [&] {
        std::vector<std::string> texts;
        for (const util::LogLine& line : log.lines()) {
            if (line.text.starts_with("background download stt-en: "))
                texts.push_back(line.text);
        }
        return texts;
    };

    press();
    // The first download has to be over before the second press, or that press would not show a
    // new try.
    ASSERT_TRUE(eventually([&] { return failures().size() == 1; }, patience));
    release();
    EXPECT_EQ(server->hits("/stt-en/encoder.onnx"), 3u);

    press();
    EXPECT_TRUE(server->wait_for_hits("/stt-en/encoder.onnx", 6, patience)) << "the press did not try again";
    ASSERT_TRUE(eventually([&] { return failures().size() == 2; }, patience));
    release();
    for (const std::string& failure : failures()) {
        EXPECT_THAT(failure, HasSubstr("failed after 3 attempts: HTTP 503 Service Unavailable"));
        EXPECT_THAT(failure, Not(HasSubstr("next automatic download")));
    }
    const std::string said = "[talvine/desktop] on-device model not ready \u2014 downloading (no cloud fallback)\n";
    const std::string out = log.out();
    // The second search starts one past the first match, so it succeeds when the line is there
    // twice. With no match at all, npos + 1 wraps to 0 and the search fails again.
    EXPECT_NE(out.find(said, out.find(said) + 1), std::string::npos) << "each press says it downloads";
    const auto interim = events(platform::events::dictation_interim);
    ASSERT_EQ(interim.size(), 2u);
    EXPECT_EQ(interim[1].payload, (nlohmann::ordered_json{{"text", preparing_text}}));
    EXPECT_EQ(slot_model(), std::nullopt);
}

TEST_F(DictationKey, AReadyOnDeviceModelDictatesIntoTheStoreAndThePastedText)
{
    start({stt_provider("stt-local-en", extensions::manifest::Privacy::Local)}, true);
    // Puts the engine into the cache under the provider's id, so the press finds the model ready
    // and starts no download.
    stt::return_engine("stt-local-en", std::make_unique<CountingEngine>());
    memory.audio_input->set_device("Mic", platform::InputConfig{1, 48000, platform::SampleFormat::F32});
    press();
    EXPECT_THAT(log.out(), HasSubstr("[talvine/desktop] \u25B6 dictation (on-device, private)\n"));
    EXPECT_EQ(slot_model(), "stt-local-en");
    EXPECT_TRUE(overlay_visible());
    // A press while recording changes nothing.
    press();
    EXPECT_EQ(events(platform::events::dictation_start).size(), 1u);

    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
    // The 48 kHz sound is brought down to 16 kHz, one sample for three, so these 3000 samples
    // reach the engine as 1000 and the text is "spoken 1000.".
    ASSERT_TRUE(memory.audio_input->feed(std::vector<float>(3000, 0.25f)));
    // Gives the session time to take the samples up before the release ends it; a part left behind
    // would change the number in the text.
    std::this_thread::sleep_for(100ms);
    release();
    EXPECT_FALSE(overlay_visible());
    EXPECT_EQ(slot_model(), std::nullopt);
    // The paste comes after the row is stored, so once the chord is in the journal both the row
    // and the pasteboard can be read.
    ASSERT_TRUE(memory.journal->wait_for("keys.paste_chord", 1, patience));
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "spoken 1000.");
    EXPECT_EQ(rows[0].model, "stt-local-en");
    // The first write is the dictated text; a later one may already have put the previous contents
    // back.
    const auto writes = memory.pasteboard->writes();
    ASSERT_FALSE(writes.empty());
    const auto* pasted = std::get_if<std::string>(&writes.front().content);
    ASSERT_NE(pasted, nullptr);
    EXPECT_EQ(*pasted, "spoken 1000.");
}

TEST_F(DictationKey, ACloudDictationReleasedAtOnceIsStoredAnnouncedAndPastedInThatOrder)
{
    test::WsScript script;
    // The server answers only the stop, so the text can come from nowhere but the release.
    script.after_stop = {test::text_frame(R"({"t":"commit","turn":0,"text":"quick note"})")};
    auto server = test::WsServer::start(script);
    ASSERT_NE(server, nullptr);
    auth::override_cloud_base(server->base());
    start({stt_provider("stt-cloud", extensions::manifest::Privacy::Cloud)});
    auth::BEARER_CACHE.store("tok");

    // At the paste, the row is already stored and announced, and the monitor is paused.
    std::mutex mutex;
    std::vector<std::string> at_paste;
    // Looks at the state from inside the paste, because afterwards all three things have happened
    // whatever their order was. The callback runs on another thread, so it leaves a string under
    // the mutex for the test to compare.
    memory.keys->on_paste([&] {
        std::lock_guard lock(mutex);
        const auto rows = stored();
        const auto appended = events(platform::events::dictation_appended);
        at_paste.push_back(util::str_cat(rows.size(), " stored, ", appended.size(), " announced, paused ",
                                         paused->load() ? "yes" : "no"));
        if (!rows.empty() && !appended.empty()) {
            // The page is told the row as it was stored, with the same id and fields.
            EXPECT_EQ(appended[0].payload, db::to_json(rows[0]));
        }
    });

    press();
    EXPECT_THAT(log.out(), HasSubstr("[talvine/desktop] \u25B6 dictation (cloud)\n"));
    EXPECT_EQ(slot_model(), "cloud");
    std::this_thread::sleep_for(10ms);
    release();
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return !at_paste.empty();
        },
        patience));
    {
        std::lock_guard lock(mutex);
        EXPECT_THAT(at_paste, ElementsAre("1 stored, 1 announced, paused yes"));
    }
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "quick note");
    EXPECT_EQ(rows[0].model, "cloud");
    ASSERT_TRUE(rows[0].duration_ms.has_value());
    // The duration runs from the start of finishing to the arrival of the text and is not the
    // length of the recording.
    EXPECT_LT(*rows[0].duration_ms, 3000);
    // The monitor resumes 600 ms after the previous text is back.
    EXPECT_TRUE(eventually([&] { return !paused->load(); }, patience));
}

// The finishing task alone, on a hand-driven clock.
class Finishing : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = world.open(dir.path() / "talvine.db");
        ASSERT_OK(opened);
        store = *opened;
        // No loop runs in these tests. The state is handed to the shell directly, and
        // dictation::finish() is called on threads of the test.
        memory.shell->state().manage(std::make_shared<AppState>(
            AppState{.store = store, .clipboard_paused = paused, .registry = registry_of({}), .db_was_reset = false}));
        memory.keys->on_paste([this] { pasted_at.push_back(clock.monotonic()); });
    }

    // Runs the task on a thread; the test plays the session's answer through `result`.
    void finish(std::string model, util::Nanos limit)
    {
        auto [sender, receiver] = util::oneshot<std::string>();
        // Kept in the fixture so a test can decide when to answer, or can destroy the sender to
        // close the session without an answer.
        result.emplace(std::move(sender));
        // A test may call finish() more than once, and the flag still holds the previous task's
        // end.
        ended = false;
        task = std::jthread([this, model, limit, receiver = std::move(receiver)]() mutable {
            dictation::finish(memory.app, model, std::move(receiver), limit,
                              {.queue_embedding =
                                   [this](auto, db::RowKind kind, std::string id, std::string text) {
                                       // Notes how many pastes had happened at this moment, which
                                       // turns the order of queueing and pasting into something a
                                       // test can compare.
                                       queued.push_back(
                                           util::str_cat(kind == db::RowKind::Dictation ? "dictation " : "clip ", id,
                                                         " ", text, " at ", pasted_at.size(), " pastes"));
                                   }},
                              dictation::PastePlace::take());
            ended = true;
        });
        // Returns once the task sleeps on the clock, its time limit set. If a test moved the clock
        // earlier, the limit would count from the later time.
        ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
    }

    // Moves time through the paste once the text has been handled (`handled`): the 100 ms before
    // the paste, the 400 ms the application has to read it, and the monitor's 600 ms pause, so no
    // timer still sleeps on the clock afterwards.
    void run_out(const std::function<bool()>& handled)
    {
        const std::pair<std::function<bool()>, util::Nanos> steps[] = {
            {handled, 100ms},
            {[&] { return memory.journal->count("keys.paste_chord") == 1; }, 400ms},
            {[&] { return ended.load(); }, 600ms},
        };
        for (const auto& [reached, step] : steps) {
            // The single sleeper shows that the next timer is set. Time advanced before that would
            // not count towards it, and the timer would stay asleep, as nothing else moves the
            // clock. In the last step the task has already ended, so the sleeper is the monitor's
            // pause on a thread of its own.
            ASSERT_TRUE(eventually([&] { return reached() && clock.sleepers() == 1; }, patience));
            clock.advance(step);
        }
        ASSERT_TRUE(eventually([&] { return !paused->load(); }, patience));
        task.join();
    }

    bool stored_one() const { return store->list_dictations(-1).value().size() == 1; }

    test::TempDir dir;
    test::OpenWorld world;
    std::shared_ptr<db::Store> store;
    clipboard::PauseFlag paused = std::make_shared<std::atomic<bool>>(false);
    // Ahead of memory, which keeps a pointer to it and so has to be destroyed first.
    util::ManualClock clock;
    platform::memory::MemoryPlatform memory =
        platform::memory::make_memory_platform({.data_dir = dir.path(), .clock = &clock});
    util::LogCapture log;
    std::optional<util::OneShotSender<std::string>> result;
    // Filled by the running task without a lock, as is pasted_at, so tests read both only after
    // the task is joined.
    std::vector<std::string> queued;
    std::vector<util::Nanos> pasted_at;
    std::atomic<bool> ended = false;
    std::jthread task;
};

TEST_F(Finishing, AnOnDeviceTextTwentyNineSecondsAfterTheReleaseCounts)
{
    finish("stt-local-en", 30s);
    clock.advance(29s);
    // Sent while the clock stands at 29 s, one second inside the limit. That gives the duration of
    // 29000 ms below, and the paste at 29.1 s.
    ASSERT_OK(std::move(*result).send("late but kept"));
    run_out([&] { return stored_one(); });
    const auto rows = store->list_dictations(-1).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].duration_ms, 29000);
    EXPECT_EQ(rows[0].model, "stt-local-en");
    // Queued for embedding before the paste; pasted 100 ms after it arrived.
    EXPECT_THAT(queued, ElementsAre(util::str_cat("dictation ", rows[0].id, " late but kept at 0 pastes")));
    ASSERT_EQ(pasted_at.size(), 1u);
    EXPECT_EQ(pasted_at[0], 29s + 100ms);
}

TEST_F(Finishing, ACloudTextAfterThreeSecondsIsDropped)
{
    finish("cloud", 3s);
    clock.advance(3500ms);
    // No run_out() here: with nothing to paste, the passed limit alone ends the task.
    task.join();
    // The task took the receiver with it when it ended, so the late text has nowhere to go and
    // send() reports that.
    EXPECT_FALSE(std::move(*result).send("too late").has_value());
    EXPECT_THAT(store->list_dictations(-1).value(), IsEmpty());
    EXPECT_EQ(memory.journal->count("keys.paste_chord"), 0u);
    // Running out of time is an ordinary end, with no line in the log.
    EXPECT_THAT(log.out() + log.err(), IsEmpty());
}

TEST_F(Finishing, SilenceAndAClosedSessionStoreAndPasteNothing)
{
    finish("cloud", 3s);
    // The clock is not moved in this test, so both joins return only because an empty text and a
    // closed session end the task at once, without waiting for the limit.
    ASSERT_OK(std::move(*result).send(""));
    task.join();
    finish("stt-local-en", 30s);
    // Destroying the sender closes the channel, as a session does that ends without a text.
    result.reset();
    task.join();
    EXPECT_THAT(store->list_dictations(-1).value(), IsEmpty());
    EXPECT_EQ(memory.journal->count("keys.paste_chord"), 0u);
    EXPECT_THAT(memory.shell->emitted(), IsEmpty());
}

// Two dictations finish while the user holds the key for a third: neither paste gives up while
// the key is held, and they go in the order of their releases though the later text came first.
// Once the recording ends, keys held 1.5 s longer only delay them.
TEST_F(Finishing, PastesGoInTheOrderOfTheReleasesEachOnceTheKeysAreUp)
{
    std::mutex mutex;
    std::vector<std::string> pasted;
    std::vector<util::Nanos> at;
    memory.keys->on_paste([&] {
        std::lock_guard lock(mutex);
        // The newest write at the moment of the chord is the text being pasted. The first one
        // would not do, since two dictations write here.
        pasted.push_back(std::get<std::string>(memory.pasteboard->writes().back().content));
        at.push_back(clock.monotonic());
    });
    auto chords = [&] { return memory.journal->count("keys.paste_chord"); };
    // Simulated time in polls of 10 ms, each given a moment of real time to be acted on.
    auto run_for = [&](util::Nanos span) {
        // Ten simulated seconds are 1000 such steps, so about a second or more of real time.
        for (util::Nanos passed{0}; passed < span; passed += 10ms) {
            clock.advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
    };

    std::atomic<int> finished = 0;
    auto finishing = [&](util::OneShotReceiver<std::string> text, dictation::PastePlace place) {
        return std::jthread([&, text = std::move(text), place = std::move(place)]() mutable {
            dictation::finish(memory.app, "cloud", std::move(text), 3s, {}, std::move(place));
            ++finished;
        });
    };
    auto [first_tx, first_rx] = util::oneshot<std::string>();
    auto [second_tx, second_rx] = util::oneshot<std::string>();
    // The places are taken here, in the order of the releases. Inside the two threads the
    // scheduler would decide which comes first.
    dictation::PastePlace first_place = dictation::PastePlace::take();
    dictation::PastePlace second_place = dictation::PastePlace::take();
    // The third dictation is being recorded, its key held.
    auto [stop_tx, stop_rx] = util::oneshot<>();
    // The slot needs a whole session to count as a recording. The other ends of both channels stay
    // in this scope, and nothing is sent on them.
    auto [unused_tx, unused_rx] = util::oneshot<std::string>();
    (void)CURRENT_SESSION.replace(stt::Session{"cloud", std::move(stop_tx), std::move(unused_rx)});
    // Held before the threads start, so neither of them can find the keys up and paste early.
    memory.keys->hold_keys(true);
    std::jthread first = finishing(std::move(first_rx), std::move(first_place));
    std::jthread second = finishing(std::move(second_rx), std::move(second_place));

    ASSERT_OK(std::move(second_tx).send("second text"));
    // The second text is known to be stored before the first one is sent, which makes the arrival
    // order the reverse of the release order.
    ASSERT_TRUE(eventually([&] { return store->list_dictations(-1).value().size() == 1; }, patience));
    ASSERT_OK(std::move(first_tx).send("first text"));
    ASSERT_TRUE(eventually([&] { return store->list_dictations(-1).value().size() == 2; }, patience));
    // Far longer than the 3 s limit, which applies to the arrival of a text and not to the wait
    // for the keys.
    run_for(10s);
    EXPECT_EQ(chords(), 0u);

    (void)CURRENT_SESSION.replace(std::nullopt);
    run_for(1500ms);
    EXPECT_EQ(chords(), 0u);
    memory.keys->hold_keys(false);
    // Only this thread moves the clock, so this is the exact simulated time at which the keys went
    // up.
    const util::Nanos let_go = clock.monotonic();
    ASSERT_TRUE(eventually(
        [&] {
            // The condition drives the time itself, because the number of timers the two pastes go
            // through one after the other is not fixed here.
            clock.advance(10ms);
            return finished == 2;
        },
        patience));
    {
        std::lock_guard lock(mutex);
        EXPECT_THAT(pasted, ElementsAre("first text", "second text"));
        ASSERT_EQ(at.size(), 2u);
        EXPECT_GE(at[0], let_go);
    }
    EXPECT_THAT(log.err(), IsEmpty());
    // The monitor's pause after the last paste still sleeps on the clock. Time goes on until it is
    // over, so no timer is left behind when the clock is destroyed.
    while (paused->load()) {
        clock.advance(100ms);
        std::this_thread::sleep_for(1ms);
    }
}

TEST_F(Finishing, AFailedInsertIsALineAndTheTextIsStillPasted)
{
    auto connection = test::inspect(dir.path() / "talvine.db", *world.key());
    // A second connection removes the table while the store is open, so the insert fails for real
    // inside the task.
    ASSERT_OK(connection->exec("DROP TABLE dictations"));
    finish("cloud", 3s);
    ASSERT_OK(std::move(*result).send("keep me"));
    // A wait of 0 ms makes this a plain check that run_out() repeats. stored_one() cannot serve
    // here, as the table it reads is gone.
    run_out([&] { return log.wait_for_line("dictation insert failed", 0ms); });
    EXPECT_THAT(log.err(), HasSubstr("[talvine/desktop] dictation insert failed: sqlite: "));
    // Without a row there is nothing to announce or to queue for embedding, but the user's words
    // still reach the application.
    EXPECT_THAT(memory.shell->emitted(), IsEmpty());
    EXPECT_THAT(queued, IsEmpty());
    EXPECT_EQ(memory.journal->count("keys.paste_chord"), 1u);
}

} // namespace
} // namespace talvine
