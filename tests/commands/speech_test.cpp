// The read-aloud settings, the on-device state and the model assets through the dispatcher:
// stored texts and the commands sent to the read-aloud task, the sizes the built-in providers
// add up to, and the assets' labels and downloaded state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace talvine::commands::testing {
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
        {"0.1", "0.5", 0.5f}, {"10", "3", 3.0f},   {"1.05", "1.05", 1.05f}, {"1.25", "1.25", 1.25f},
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
    ASSERT_TRUE(harness.call("tts_set_speed", {{"speed", 2}}).has_value());
    ASSERT_TRUE(harness.call("tts_set_voice", {{"voice", "bella"}}).has_value());
    EXPECT_EQ(resolved(harness.call("get_tts_settings")), R"({"voice":"bella","speed":2.0})");
    // Not clamped on reading, and a text that is no number reads as 1.0.
    ASSERT_TRUE(harness.store->set_setting("tts_speed", "0.1"));
    EXPECT_EQ(resolved(harness.call("get_tts_settings")), R"({"voice":"bella","speed":0.1})");
    ASSERT_TRUE(harness.store->set_setting("tts_speed", "fast"));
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
    ASSERT_TRUE(harness.store->set_setting("privacy.on_device", "true"));
    EXPECT_EQ(resolved(harness.call("get_on_device")), R"({"enabled":true,"language":"english","download_mb":965})");
    ASSERT_TRUE(harness.store->set_setting("pref.lang.stt", "multilingual"));
    EXPECT_EQ(resolved(harness.call("get_on_device")), R"({"enabled":true,"language":"multilingual","download_mb":2595})");
    // Only the exact text "true" is on; the language is not checked.
    ASSERT_TRUE(harness.store->set_setting("privacy.on_device", "TRUE"));
    ASSERT_TRUE(harness.store->set_setting("pref.lang.stt", "klingon"));
    EXPECT_EQ(resolved(harness.call("get_on_device")), R"({"enabled":false,"language":"klingon","download_mb":0})");
}

TEST_F(Speech, AssetsAreTheLocalDictationAndReadAloudDownloads)
{
    const auto listed = [&] { return resolved(harness.call("list_assets")); };
    EXPECT_EQ(listed(), json::array({
                            {{"dir", "stt-en"}, {"label", "Dictation · English"}, {"downloaded", false}, {"size_mb", 850}},
                            {{"dir", "stt-multi"}, {"label", "Dictation · Multilingual"}, {"downloaded", false}, {"size_mb", 2480}},
                            {{"dir", "tts-multi"}, {"label", "Read-aloud"}, {"downloaded", false}, {"size_mb", 115}},
                        }).dump());
    const auto marker = harness.dir.path() / "models" / "stt-multi" / ".complete";
    std::filesystem::create_directories(marker.parent_path());
    test::write_file(marker, "ok");
    // The same whatever the on-device setting.
    ASSERT_TRUE(harness.store->set_setting("privacy.on_device", "true"));
    const auto assets = harness.call("list_assets").value();
    EXPECT_EQ(assets[1]["downloaded"], true);
    EXPECT_EQ(assets[0]["downloaded"], false);
    EXPECT_EQ(assets.size(), 3u);
}

} // namespace
} // namespace talvine::commands::testing
