// The stored read-aloud voice and speed reach the read-aloud task at start-up, before the first
// reading: heard in the cloud speech request's voice and in the tempo of the audio played.
#include "app/startup.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "db/store.h"
#include "extensions/registry.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "support/pulse_server.h"
#include "support/speech_endpoint.h"
#include "support/tone.h"
#include "tts/reading/engine.h"
#include "util/log.h"

namespace talvine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t tone_rate = 24000;
constexpr double tone_seconds = 0.4;
constexpr std::string_view sentence = "Read this aloud.";

struct SettingsCase {
    const char* name;
    std::optional<std::string> voice;
    std::optional<std::string> speed;
    // What the reading is heard with.
    std::string heard_voice;
    double tempo;
};

std::ostream& operator<<(std::ostream& out, const SettingsCase& each)
{
    return out << each.name;
}

class TtsSettings : public ::testing::TestWithParam<SettingsCase> {
protected:
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("talvine-tts-settings-" + std::to_string(::getpid()) + "-" + GetParam().name);
        std::filesystem::create_directories(dir);
        memory = platform::memory::make_memory_platform({.data_dir = dir});
        // The embedding backfill fetches its model at start; nothing here may leave the machine.
        extensions::set_model_sources_for_testing({"http://127.0.0.1:1", "http://127.0.0.1:1"});
        server = test::start_speech_endpoint();
        ASSERT_NE(server, nullptr);
        auth::override_cloud_base(server->base());
        // The cache is process-wide: an earlier start-up in this process may have loaded it signed out.
        auth::BEARER_CACHE.store("tok-settings");
    }
    void TearDown() override
    {
        if (runner.joinable()) {
            memory.shell->exit(0);
            runner.join();
        }
        auth::BEARER_CACHE.store(std::nullopt);
        auth::override_cloud_base(std::nullopt);
        std::filesystem::remove_all(dir);
    }

    // Stored as the settings screen would have left them at the last run.
    void store_settings(const SettingsCase& each)
    {
        auto store =
            db::Store::open(dir / "talvine.db", db::OpenDeps{*memory.keychain, *memory.random, util::system_clock()});
        ASSERT_OK(store);
        for (const auto& [key, value] : {std::pair{"tts_voice", each.voice}, std::pair{"tts_speed", each.speed}}) {
            if (value) {
                ASSERT_OK((*store)->set_setting(key, *value)) << key;
            }
        }
    }

    // Runs start-up on a thread of its own, as the loop blocks until exit.
    void start()
    {
        runner = std::jthread([this] { (void)run(memory.app, config::run_inner); });
    }

    [[nodiscard]] std::optional<platform::memory::AppendedBuffer> first_played() const
    {
        const auto sinks = memory.audio_output->sinks();
        if (sinks.empty() || sinks.front()->appended().empty())
            return std::nullopt;
        return sinks.front()->appended().front();
    }

    std::filesystem::path dir;
    platform::memory::MemoryPlatform memory;
    std::unique_ptr<test::HttpServer> server;
    std::jthread runner;
};

TEST_P(TtsSettings, TheStoredVoiceAndSpeedApplyToTheFirstReading)
{
    const SettingsCase& each = GetParam();
    store_settings(each);
    const auto tone = test::sine(440, tone_rate, 1, tone_seconds);
    const auto wav = test::wav_file({.sample_rate = tone_rate}, tone);
    server->route(std::string(sentence), {test::Reply{.body = std::string(wav.begin(), wav.end())}});

    util::LogCapture log;
    start();
    ASSERT_TRUE(memory.shell->wait_until_running(10s));
    tts_send(tts::cmd::Speak{std::string(sentence)});

    ASSERT_TRUE(server->wait_for_requests(1, 20s));
    const test::SpeechRequest asked = test::speech_requests(*server).front();
    EXPECT_EQ(asked.input, sentence);
    EXPECT_EQ(asked.voice, each.heard_voice);
    ASSERT_TRUE(test::eventually([&] { return first_played().has_value(); }));
    const auto played = *first_played();
    ASSERT_EQ(played.channels, 1);
    ASSERT_EQ(played.sample_rate, tone_rate);
    if (each.tempo == 1.0) {
        EXPECT_EQ(played.samples.size(), tone.size());
    } else {
        const double expected = static_cast<double>(tone.size()) / each.tempo;
        EXPECT_NEAR(static_cast<double>(played.samples.size()), expected, expected * 0.03);
    }
    // A setting that cannot be used is passed over without a word.
    EXPECT_THAT(log.err(), Not(HasSubstr("[talvine/desktop]")));
}

const SettingsCase settings_cases[] = {
    {"none_stored", std::nullopt, std::nullopt, "heart", 1.0},
    {"voice_only", "bella", std::nullopt, "bella", 1.0},
    {"speed_1_5", std::nullopt, "1.5", "heart", 1.5},
    {"voice_and_speed", "lewis", "2", "lewis", 2.0},
    {"speed_a_word", std::nullopt, "fast", "heart", 1.0},
    {"speed_with_a_unit", std::nullopt, "1.5x", "heart", 1.0},
    {"speed_empty", std::nullopt, "", "heart", 1.0},
    {"speed_nan", std::nullopt, "nan", "heart", 1.0},
    {"speed_infinite", std::nullopt, "inf", "heart", 1.0},
    {"speed_below_the_range", std::nullopt, "0.1", "heart", 0.5},
    {"speed_above_the_range", std::nullopt, "7", "heart", 3.0},
};

INSTANTIATE_TEST_SUITE_P(Stored, TtsSettings, ::testing::ValuesIn(settings_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace talvine
