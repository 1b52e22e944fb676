// Reading aloud on the device, end to end: the on-device provider is active, its model files are
// downloaded from a loopback host on first use, and each sentence goes through text to phonemes,
// phoneme ids, the voice's style row and a generated ONNX model (which echoes its inputs) to the
// samples that reach the memory audio sink. Also what a failed load leaves behind: nothing. The
// registry, the application handle and the engine are process-wide and set once, so each test
// runs in a process of its own, as CTest runs them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "db/store.h"
#include "extensions/registry.h"
#include "reader.h"
#include "support/expected.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/pulse_server.h"
#include "tts/synthesis/synth.h"
#include "util/clock.h"

namespace talvine::test {
namespace {

namespace fs = std::filesystem;
using extensions::manifest::Privacy;
using extensions::manifest::ProviderDef;

constexpr std::size_t pack_rows = 16;

void varint(std::string& out, std::uint64_t value)
{
    out.push_back(static_cast<char>(value));
}

// A voices file with bm_lewis, whose row i is {i / 64, -i / 64}: the style that reached the model
// tells the row, and so the token count, apart.
std::string voices_file()
{
    std::string out;
    varint(out, 1);
    const std::string name = "bm_lewis";
    varint(out, name.size());
    out += name;
    varint(out, pack_rows);
    for (std::size_t i = 0; i < pack_rows; ++i) {
        varint(out, 1);
        varint(out, 2);
        for (const float value : {static_cast<float>(i) / 64.0f, -static_cast<float>(i) / 64.0f}) {
            char raw[4];
            std::memcpy(raw, &value, 4);
            out.append(raw, 4);
        }
    }
    return out;
}

// What the audio thread hands the sink for one sample of the engine: 16-bit PCM and back.
float through_wav(float sample)
{
    return static_cast<float>(static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)) / 32768.0f;
}

class OnDeviceReading : public ReaderTest {
protected:
    OnDeviceReading() { memory = platform::memory::make_memory_platform({.data_dir = m_data.path()}); }

    void SetUp() override
    {
        ReaderTest::SetUp();
        models = test::HttpServer::start();
        ASSERT_NE(models, nullptr);
        models->route("/tts-multi/model.onnx", {test::Reply{.body = test::file_bytes(fs::path(TALVINE_FIXTURES) /
                                                                                     "fendrel" / "echo_v10.onnx")}});
        models->route("/tts-multi/voices.bin", {test::Reply{.body = voices_file()}});

        extensions::manifest::DownloadSpec download{.source = "url",
                                                    .dir = "tts-multi",
                                                    .base_url = models->url("/tts-multi"),
                                                    .files = {"model.onnx", "voices.bin"}};
        extensions::manifest::Manifest manifest;
        manifest.id = "builtin";
        manifest.contributes.providers.push_back(ProviderDef{.capability = "tts",
                                                             .id = "tts-multi",
                                                             .runtime = "tts-neural",
                                                             .privacy = Privacy::Local,
                                                             .download = download});
        manifest.contributes.providers.push_back(ProviderDef{.capability = "tts",
                                                             .id = "tts-cloud",
                                                             .runtime = "tts-cloud",
                                                             .privacy = Privacy::Cloud,
                                                             .is_default = true});
        const auto registry = std::make_shared<const extensions::Registry>(extensions::Registry{{manifest}});
        ASSERT_TRUE(extensions::REGISTRY.set(registry));
        ASSERT_TRUE(APP_HANDLE.set(memory.app));

        auto opened =
            db::Store::open(m_data.path() / "talvine.db", db::OpenDeps{*memory.keychain, *memory.random, m_clock});
        ASSERT_OK(opened);
        m_store = *opened;
        ASSERT_OK(m_store->set_setting("privacy.on_device", "true"));
        ASSERT_TRUE(
            memory.shell->state().manage(std::make_shared<AppState>(AppState{.store = m_store, .registry = registry})));
    }

    fs::path provider_dir() const { return m_data.path() / "models" / "tts-multi"; }

    std::unique_ptr<test::HttpServer> models;

private:
    test::TempDir m_data{"ondevice"};
    util::ManualClock m_clock;
    std::shared_ptr<db::Store> m_store;
};

TEST_F(OnDeviceReading, TextBecomesPhonemesIdsAndModelAudioInTheSink)
{
    start_task();
    send(tts::cmd::SetVoice{"lewis"});
    send(tts::cmd::Speak{"hello. hello world."});
    ASSERT_TRUE(
        eventually([&] { return logs.out().find("[tts] \u23F9 done") != std::string::npos; }, std::chrono::seconds(60)))
        << logs.err();
    EXPECT_EQ(logs.err().find("synth sentence"), std::string::npos) << logs.err();
    EXPECT_EQ(server->requests().size(), 0u);

    // "hello." is h ə l ˈ o ʊ . between the two padding ids: 9 ids, style row 8, speed 1.
    // "hello world." adds a space and w ˈ l d (ɝ is no symbol of the model): 14 ids, row 13.
    const auto expected = [](std::size_t ids) {
        std::vector<float> samples{0.0f};
        samples.insert(samples.end(), ids - 2, through_wav(1.0f));
        samples.push_back(0.0f);
        const float row = static_cast<float>(ids - 1) / 64.0f;
        samples.push_back(through_wav(row));
        samples.push_back(through_wav(-row));
        samples.push_back(through_wav(1.0f));
        return samples;
    };
    const auto opened = sink();
    ASSERT_NE(opened, nullptr);
    const auto buffers = opened->appended();
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers[0].samples, expected(9));
    EXPECT_EQ(buffers[1].samples, expected(14));
    for (const auto& buffer : buffers) {
        EXPECT_EQ(buffer.channels, 1u);
        EXPECT_EQ(buffer.sample_rate, 24'000u);
    }

    // Downloaded once, loaded once, kept.
    EXPECT_EQ(models->hits("/tts-multi/model.onnx"), 1u);
    EXPECT_EQ(models->hits("/tts-multi/voices.bin"), 1u);
    EXPECT_TRUE(fs::exists(provider_dir() / ".complete"));
    EXPECT_TRUE(tts::local::ENGINE.get().has_value());
}

TEST_F(OnDeviceReading, AFailedLoadLeavesNothingBehindAndTheNextSentenceLoadsAgain)
{
    models->route("/tts-multi/voices.bin", {test::Reply{.body = "\x05"}});
    const auto failed = tts::local::engine();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("tts engine load: FendrelError: ")) << failed.error();
    EXPECT_FALSE(tts::local::ENGINE.get().has_value());

    test::write_file(provider_dir() / "voices.bin", voices_file());
    const auto loaded = tts::local::engine();
    ASSERT_OK(loaded);
    const auto samples = (*loaded)->synth("", tts::local::voice_from_id("lewis"));
    ASSERT_OK(samples);
    EXPECT_EQ(samples->size(), 5u);
    EXPECT_EQ(tts::local::engine().value(), *loaded);
}

// The provider's files are present, but its voices.bin is a directory: the engine answers Io and
// the reading ends as failed.
TEST_F(OnDeviceReading, AVoicesFileThatCannotBeReadEndsTheReadingAsFailed)
{
    fs::create_directories(provider_dir() / "voices.bin");
    fs::copy_file(fs::path(TALVINE_FIXTURES) / "fendrel" / "echo_v10.onnx", provider_dir() / "model.onnx");
    test::write_file(provider_dir() / ".complete", "ok");
    start_task();
    send(tts::cmd::Speak{"hello."});
    ASSERT_TRUE(logs.wait_for_line("aborting session", std::chrono::seconds(20))) << logs.err();
    EXPECT_THAT(logs.err(),
                ::testing::HasSubstr("[tts] aborting session \u2014 sentence 0 synth failed: tts engine load: "
                                     "FendrelError: " +
                                     (provider_dir() / "voices.bin").string() + ": not a regular file\n"));
    ASSERT_TRUE(wait_for_states(4));
    EXPECT_EQ(states().back(), "Idle 0/0 ");
    EXPECT_EQ(models->hits("/tts-multi/voices.bin"), 0u);
}

// A synthesis job that throws still fails its sentence, so the reading ends instead of waiting for
// it for ever.
TEST_F(OnDeviceReading, ASynthesisJobThatThrowsEndsTheReadingAsFailed)
{
    start_task(std::string("tok-reader"), []() -> std::expected<std::shared_ptr<tts::OnDeviceEngine>, std::string> {
        throw std::runtime_error("engine exploded");
    });
    send(tts::cmd::Speak{"One. Two."});
    ASSERT_TRUE(logs.wait_for_line("aborting session", std::chrono::seconds(20))) << logs.err();
    EXPECT_THAT(logs.err(), ::testing::HasSubstr("[tts] synth sentence 0 failed: internal error: engine exploded\n"));
    EXPECT_THAT(logs.err(),
                ::testing::HasSubstr(
                    "[tts] aborting session \u2014 sentence 0 synth failed: internal error: engine exploded\n"));
    ASSERT_TRUE(wait_for_states(4));
    EXPECT_EQ(states(), (std::vector<std::string>{"Idle 0/0 ", "Loading 0/2 One.", "Playing 0/2 One.", "Idle 0/0 "}));
    EXPECT_EQ(appended(), 0u);
}

TEST(OnDeviceEngine, WithoutTheProviderOrItsDownloadThereIsNoEngine)
{
    EXPECT_EQ(tts::local::engine().error(), "no on-device tts provider in registry");
    extensions::manifest::Manifest manifest;
    manifest.id = "builtin";
    // The provider is there, but nothing says where its files come from.
    manifest.contributes.providers.push_back(
        ProviderDef{.capability = "tts", .id = "tts-multi", .runtime = "tts-neural", .privacy = Privacy::Local});
    ASSERT_TRUE(
        extensions::REGISTRY.set(std::make_shared<const extensions::Registry>(extensions::Registry{{manifest}})));
    EXPECT_EQ(tts::local::engine().error(), "no on-device tts provider in registry");
    EXPECT_FALSE(tts::local::ENGINE.get().has_value());
}

} // namespace
} // namespace talvine::test
