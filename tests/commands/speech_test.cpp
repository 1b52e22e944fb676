// The read-aloud settings, the on-device state and the model assets through the dispatcher:
// stored texts and the commands sent to the read-aloud task, the sizes the built-in providers
// add up to, the assets' labels and downloaded state, switching on-device mode and the language
// with the downloads they start, and deleting an asset's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extensions/download.h"
#include "harness.h"
#include "platform/events.h"
#include "stt/stt.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "support/lasting_clock.h"
#include "support/skipping_clock.h"

namespace talvine::test {
namespace {

using ::testing::ElementsAre;

class Speech : public ::testing::Test {
protected:
    void SetUp() override { harness.start(); }

    std::vector<float> speeds_sent()
    {
        std::vector<float> speeds;
        for (const tts::Cmd& command : harness.posted()) {
            if (const auto* speed = std::get_if<tts::cmd::SetSpeed>(&command))
                speeds.push_back(speed->speed);
        }
        return speeds;
    }

    Harness harness;
};

TEST_F(Speech, SpeedIsClampedStoredInShortFormAndSent)
{
    struct Case {
        std::string written;
        std::string stored;
        float sent;
    };
    const std::vector<Case> cases = {
        {"0.1", "0.5", 0.5f}, {"10", "3", 3.0f},      {"1.05", "1.05", 1.05f},  {"1.25", "1.25", 1.25f},
        {"1", "1", 1.0f},     {"-1e39", "0.5", 0.5f}, {"3.0000001", "3", 3.0f},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(resolved(harness.call_text("tts_set_speed", R"({"speed": )" + c.written + "}")), "null") << c.written;
        EXPECT_EQ(harness.store->get_setting("tts_speed"), c.stored) << c.written;
        EXPECT_THAT(speeds_sent(), ElementsAre(c.sent)) << c.written;
    }
}

TEST_F(Speech, VoiceIsStoredUncheckedAndSent)
{
    ASSERT_EQ(resolved(harness.call("tts_set_voice", {{"voice", "not-a-voice"}})), "null");
    EXPECT_EQ(harness.store->get_setting("tts_voice"), "not-a-voice");
    const auto posted = harness.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(std::get<tts::cmd::SetVoice>(posted[0]).voice, "not-a-voice");
}

TEST_F(Speech, SettingsReadBackWithTheirDefaults)
{
    EXPECT_EQ(resolved(harness.call("get_tts_settings")), R"({"voice":"heart","speed":1.0})");
    ASSERT_OK(harness.call("tts_set_speed", {{"speed", 2}}));
    ASSERT_OK(harness.call("tts_set_voice", {{"voice", "bella"}}));
    EXPECT_EQ(resolved(harness.call("get_tts_settings")), R"({"voice":"bella","speed":2.0})");
    // Not clamped on reading, and a text that is no number reads as 1.0.
    ASSERT_OK(harness.store->set_setting("tts_speed", "0.1"));
    EXPECT_EQ(resolved(harness.call("get_tts_settings")), R"({"voice":"bella","speed":0.1})");
    ASSERT_OK(harness.store->set_setting("tts_speed", "fast"));
    EXPECT_EQ(resolved(harness.call("get_tts_settings")), R"({"voice":"bella","speed":1.0})");
}

TEST_F(Speech, AFailedSettingWriteSendsNothing)
{
    harness.fail_writes("settings", "INSERT");
    EXPECT_EQ(rejection(harness.call("tts_set_speed", {{"speed", 1.5}})), "sqlite: disk is full");
    EXPECT_EQ(rejection(harness.call("tts_set_voice", {{"voice", "bella"}})), "sqlite: disk is full");
    EXPECT_TRUE(harness.posted().empty());
}

TEST_F(Speech, OnDeviceSizesFollowTheActiveProviders)
{
    EXPECT_EQ(resolved(harness.call("get_on_device")), R"({"enabled":false,"language":"english","download_mb":0})");
    ASSERT_OK(harness.store->set_setting("privacy.on_device", "true"));
    EXPECT_EQ(resolved(harness.call("get_on_device")), R"({"enabled":true,"language":"english","download_mb":965})");
    ASSERT_OK(harness.store->set_setting("pref.lang.stt", "multilingual"));
    EXPECT_EQ(resolved(harness.call("get_on_device")),
              R"({"enabled":true,"language":"multilingual","download_mb":2595})");
    // Only the exact text "true" is on; the language is not checked.
    ASSERT_OK(harness.store->set_setting("privacy.on_device", "TRUE"));
    ASSERT_OK(harness.store->set_setting("pref.lang.stt", "klingon"));
    EXPECT_EQ(resolved(harness.call("get_on_device")), R"({"enabled":false,"language":"klingon","download_mb":0})");
}

TEST_F(Speech, AssetsAreTheLocalDictationAndReadAloudDownloads)
{
    const auto listed = [&] { return resolved(harness.call("list_assets")); };
    EXPECT_EQ(
        listed(),
        json::array(
            {
                {{"dir", "stt-en"}, {"label", "Dictation · English"}, {"downloaded", false}, {"size_mb", 850}},
                {{"dir", "stt-multi"}, {"label", "Dictation · Multilingual"}, {"downloaded", false}, {"size_mb", 2480}},
                {{"dir", "tts-multi"}, {"label", "Read-aloud"}, {"downloaded", false}, {"size_mb", 115}},
            })
            .dump());
    const auto marker = harness.dir.path() / "models" / "stt-multi" / ".complete";
    std::filesystem::create_directories(marker.parent_path());
    test::write_file(marker, "ok");
    // The same whatever the on-device setting.
    ASSERT_OK(harness.store->set_setting("privacy.on_device", "true"));
    const auto assets = harness.call("list_assets").value();
    EXPECT_EQ(assets[1]["downloaded"], true);
    EXPECT_EQ(assets[0]["downloaded"], false);
    EXPECT_EQ(assets.size(), 3u);
}

// On-device mode and the asset files, with the model host a loopback server that answers every
// model file with a few bytes (or holds one back, so a download keeps running).
class OnDevice : public ::testing::Test {
protected:
    class IdleEngine final : public stt::SttEngine {
    public:
        std::optional<std::string> push(const std::vector<float>&) override { return std::nullopt; }
        std::string finish() override { return ""; }
        void reset() override {}
    };

    void SetUp() override
    {
        server = test::HttpServer::start();
        ASSERT_TRUE(server);
        for (const std::string& path : model_files)
            server->route(path, {test::Reply{.body = "not a model"}});
        // Listed last among the files: routed again, so it may be held.
        server->route("/tts-multi/model.onnx", {test::Reply{.body = "not a model", .hold = hold_read_aloud}});
        extensions::set_model_sources_for_testing({server->base(), server->base()});
        harness.start();
    }

    void TearDown() override
    {
        if (server)
            server->release();
        stt::clear_cache();
    }

    // Waits until model:done or model:error has named every folder; the folders named, in order.
    std::vector<std::string> wait_for_finished(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        std::vector<std::string> dirs;
        while (std::chrono::steady_clock::now() < deadline) {
            dirs.clear();
            for (const json& done : harness.events(platform::events::model_done))
                dirs.push_back(done["dir"].get<std::string>());
            if (dirs.size() >= count)
                break;
            std::this_thread::sleep_for(10ms);
        }
        return dirs;
    }

    std::size_t model_requests() const
    {
        std::size_t total = 0;
        for (const std::string& path : model_files)
            total += server->hits(path);
        return total;
    }

    static bool engine_cached()
    {
        return stt::ENGINE_CACHE.with([](std::optional<stt::CachedEngine>& slot) { return slot.has_value(); });
    }

    std::filesystem::path models() const { return harness.dir.path() / "models"; }

    const std::vector<std::string> model_files = {
        "/stt-en/encoder.onnx",       "/stt-en/decoder_joint.onnx",   "/stt-en/tokenizer.model",
        "/stt-multi/encoder.onnx",    "/stt-multi/encoder.onnx.data", "/stt-multi/decoder_joint.onnx",
        "/stt-multi/tokenizer.model", "/tts-multi/voices.bin",        "/embed-text/model.onnx",
        "/embed-text/tokenizer.json", "/tts-multi/model.onnx",
    };
    bool hold_read_aloud = false;
    std::unique_ptr<test::HttpServer> server;
    // The downloads' pauses and waits follow it. It outlives the test, as the platform does: a
    // download or warm-up that the last call started may run on after the test is over.
    test::SkippingClock& clock = test::lasting_clock<test::SkippingClock>();
    Harness harness{{.clock = &clock}};
};

TEST_F(OnDevice, SwitchingOnStoresItAndPreparesTheActiveModelsInTheBackground)
{
    ASSERT_EQ(resolved(harness.call("set_on_device", {{"enabled", true}})), "null");
    EXPECT_EQ(harness.store->get_setting("privacy.on_device"), "true");
    // The English dictation model and the read-aloud model, each once.
    EXPECT_THAT(wait_for_finished(2), ::testing::UnorderedElementsAre("stt-en", "tts-multi"));
    EXPECT_TRUE(std::filesystem::exists(models() / "stt-en" / ".complete"));
    // The tray menu was rebuilt, not lost.
    EXPECT_THAT(harness.tray_items(), ::testing::Contains("quit"));

    // A new language stores unchecked and prepares what it makes active.
    ASSERT_EQ(resolved(harness.call("set_on_device_language", {{"language", "multilingual"}})), "null");
    EXPECT_EQ(harness.store->get_setting("pref.lang.stt"), "multilingual");
    EXPECT_THAT(wait_for_finished(3), ::testing::Contains("stt-multi"));
    ASSERT_EQ(resolved(harness.call("set_on_device_language", {{"language", "klingon"}})), "null");
    EXPECT_EQ(harness.store->get_setting("pref.lang.stt"), "klingon");
}

TEST_F(OnDevice, SwitchingOffDropsTheEngineAndDownloadsNothing)
{
    stt::return_engine("stt-local-en", std::make_unique<IdleEngine>());
    ASSERT_EQ(resolved(harness.call("set_on_device", {{"enabled", false}})), "null");
    EXPECT_EQ(harness.store->get_setting("privacy.on_device"), "false");
    EXPECT_FALSE(engine_cached());
    // With the mode off a language change only stores.
    ASSERT_EQ(resolved(harness.call("set_on_device_language", {{"language", "multilingual"}})), "null");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(model_requests(), 0u);
}

TEST_F(OnDevice, AFailedSettingWriteChangesNothingElse)
{
    ASSERT_OK(harness.store->set_setting("privacy.on_device", "true"));
    stt::return_engine("stt-local-en", std::make_unique<IdleEngine>());
    harness.fail_writes("settings", "INSERT");
    EXPECT_EQ(rejection(harness.call("set_on_device", {{"enabled", false}})), "sqlite: disk is full");
    EXPECT_TRUE(engine_cached());
    EXPECT_EQ(rejection(harness.call("set_on_device_language", {{"language", "multilingual"}})),
              "sqlite: disk is full");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(model_requests(), 0u);
    EXPECT_EQ(harness.store->get_setting("pref.lang.stt"), std::nullopt);
}

TEST_F(OnDevice, DeleteAssetRemovesOnlyARegisteredProvidersFolder)
{
    for (const std::string dir : {"embed-text", "tts-multi"}) {
        std::filesystem::create_directories(models() / dir / "nested");
        test::write_file(models() / dir / "nested" / "model.onnx", "weights");
        test::write_file(models() / dir / ".complete", "");
    }
    const auto before = harness.call("list_assets").value();

    EXPECT_EQ(rejection(harness.call("delete_asset", {{"dir", "foo"}})), "unknown asset 'foo'");
    // Names that would reach beyond the models folder are no provider's.
    EXPECT_EQ(rejection(harness.call("delete_asset", {{"dir", "../talvine.db"}})), "unknown asset '../talvine.db'");
    EXPECT_EQ(rejection(harness.call("delete_asset", {{"dir", "Embed-text"}})), "unknown asset 'Embed-text'");
    EXPECT_TRUE(std::filesystem::exists(harness.dir.path() / "talvine.db"));

    // The embedding model is no listed asset, yet its folder can go.
    stt::return_engine("stt-local-en", std::make_unique<IdleEngine>());
    ASSERT_EQ(resolved(harness.call("delete_asset", {{"dir", "embed-text"}})), "null");
    EXPECT_FALSE(std::filesystem::exists(models() / "embed-text"));
    EXPECT_FALSE(engine_cached());
    EXPECT_TRUE(std::filesystem::exists(models() / "tts-multi" / ".complete"));

    // A folder that is not there is no error, and the engine goes all the same.
    stt::return_engine("stt-local-en", std::make_unique<IdleEngine>());
    ASSERT_EQ(resolved(harness.call("delete_asset", {{"dir", "stt-en"}})), "null");
    EXPECT_FALSE(engine_cached());

    ASSERT_EQ(resolved(harness.call("delete_asset", {{"dir", "tts-multi"}})), "null");
    EXPECT_FALSE(std::filesystem::exists(models() / "tts-multi"));
    EXPECT_EQ(before[2]["downloaded"], true);
    EXPECT_EQ(harness.call("list_assets").value()[2]["downloaded"], false);
}

// The downloads that switching on starts are the user's: they go at once, even while the wait
// after the automatic downloads' failures keeps those back.
TEST_F(OnDevice, SwitchingOnDownloadsAtOnceWhileAFailedDownloadsWaitRuns)
{
    const std::vector<std::pair<std::string, std::string>> failing = {{"stt-local-en", "/stt-en/encoder.onnx"},
                                                                      {"tts-multi", "/tts-multi/voices.bin"}};
    for (const auto& [provider, path] : failing) {
        server->route(path, {test::Reply{.status = 503}});
        const std::string capability = provider.starts_with("stt") ? "stt" : "tts";
        const auto spec = *harness.registry->provider(capability, provider)->download;
        ASSERT_FALSE(extensions::download::ensure_provider(spec).has_value());
        EXPECT_TRUE(extensions::download::waiting_after_failure(spec).has_value()) << provider;
        EXPECT_EQ(server->hits(path), 3u);
        server->route(path, {test::Reply{.body = "not a model"}});
    }

    ASSERT_EQ(resolved(harness.call("set_on_device", {{"enabled", true}})), "null");
    EXPECT_THAT(wait_for_finished(2), ::testing::UnorderedElementsAre("stt-en", "tts-multi"));
    for (const auto& [provider, path] : failing)
        EXPECT_EQ(server->hits(path), 4u) << provider;
}

class OnDeviceDownloading : public OnDevice {
protected:
    void SetUp() override
    {
        hold_read_aloud = true;
        OnDevice::SetUp();
    }
};

// A download keeps its own provider's folder from deletion, and only that one.
TEST_F(OnDeviceDownloading, OnlyTheDownloadingProvidersFolderIsKept)
{
    std::filesystem::create_directories(models() / "stt-multi");
    test::write_file(models() / "stt-multi" / ".complete", "");
    // On with English: the read-aloud download hangs on its first file.
    ASSERT_EQ(resolved(harness.call("set_on_device", {{"enabled", true}})), "null");
    ASSERT_TRUE(server->wait_for_hits("/tts-multi/model.onnx", 1, std::chrono::milliseconds(patience)));

    stt::return_engine("stt-local-multi", std::make_unique<IdleEngine>());
    ASSERT_EQ(resolved(harness.call("delete_asset", {{"dir", "stt-multi"}})), "null");
    EXPECT_FALSE(std::filesystem::exists(models() / "stt-multi"));
    EXPECT_FALSE(engine_cached());

    EXPECT_EQ(rejection(harness.call("delete_asset", {{"dir", "tts-multi"}})),
              "delete tts-multi: its model download is running; try again when it has finished");
    EXPECT_TRUE(std::filesystem::exists(models() / "tts-multi"));

    server->release();
    EXPECT_THAT(wait_for_finished(2), ::testing::UnorderedElementsAre("stt-en", "tts-multi"));
    ASSERT_EQ(resolved(harness.call("delete_asset", {{"dir", "tts-multi"}})), "null");
    EXPECT_FALSE(std::filesystem::exists(models() / "tts-multi"));
}

} // namespace
} // namespace talvine::test
