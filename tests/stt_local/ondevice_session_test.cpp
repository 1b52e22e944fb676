// On-device dictation sessions with the real engine: the provider's files (the scripted transducer
// of tests/osprine/make_transducer.py) are downloaded from a loopback host by the first session,
// the memory microphone's 48 kHz audio is decimated into the recogniser, the running text arrives
// as dictation:interim and the final text, punctuated, on the session's result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "osprine/transducer_fixture.h"
#include "platform/events.h"
#include "platform/memory/platform.h"
#include "scripted_model.h"
#include "stt/stt.h"
#include "support/expected.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/pulse_server.h"
#include "util/log.h"

namespace talvine::stt {
namespace {

using namespace std::chrono_literals;
using test::chunk_frames;
using test::model_files;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::eventually;

// Longer waits than for a scripted engine, since a session here may first download and load the
// model.
constexpr auto patience = 30s;

class OnDeviceDictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With an empty cache the first session of each test has to download and load the model
        // itself.
        clear_cache();
        models = test::serve_scripted_model();
        // Stops the test here, because provider() dereferences the server to build its download
        // address.
        ASSERT_NE(models, nullptr);
        memory.audio_input->set_device("Mic", platform::InputConfig{1, 48000, platform::SampleFormat::F32});
    }

    void TearDown() override { clear_cache(); }

    extensions::manifest::ProviderDef provider() const { return test::scripted_provider(*models); }

    std::vector<std::string> interim_texts() const
    {
        std::vector<std::string> texts;
        for (const auto& event : memory.shell->emitted()) {
            // Passes over other events. The final text is announced under the same name, so it is
            // in this list too.
            if (event.event == platform::events::dictation_interim)
                texts.push_back(event.payload.at("text").get<std::string>());
        }
        return texts;
    }

    // One dictation of the given microphone buffers, stopped once `running` texts have arrived.
    std::string dictate(const std::vector<std::size_t>& buffers, std::size_t running)
    {
        // Emitted events pile up over the whole test, so the wait counts from here. If an earlier
        // dictation left 2 texts, a second one expecting 2 waits for 4.
        const std::size_t before = interim_texts().size();
        Session session = start(memory.app, provider());
        EXPECT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
        for (const std::size_t frames : buffers)
            EXPECT_TRUE(memory.audio_input->feed(test::noise(frames)));
        // Stopping only now makes sure the running texts come from whole chunks, while the rest is
        // left for the end of the session.
        EXPECT_TRUE(eventually([&] { return interim_texts().size() >= before + running; }, patience));
        EXPECT_OK(std::move(session.stop_tx).send());
        const auto text = session.result_rx.recv_for(patience);
        EXPECT_OK(text);
        // Lets the old stream end first, so that a following dictation cannot mistake it for its
        // own.
        EXPECT_TRUE(eventually([&] { return !memory.audio_input->streaming(); }));
        // Keeps a result that never came apart from an empty text, which is what a failed session
        // answers.
        return text.value_or("<none>");
    }

    test::TempDir dir{"stt-local"};
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({.data_dir = dir.path()});
    std::unique_ptr<test::HttpServer> models;
    util::LogCapture log;
};

TEST_F(OnDeviceDictation, TheFirstSessionDownloadsTheModelAndRecognisesTheMicrophone)
{
    // One chunk decodes the script's first step; the 1000 samples left are padded into the second.
    EXPECT_EQ(dictate({chunk_frames / 2, chunk_frames / 2, 3000}, 1), "hello worlds r4 how<EN>.");
    // The running text has no full stop; punctuation comes with the final text, which is announced
    // last.
    EXPECT_THAT(interim_texts(), ElementsAre("hello worlds", "hello worlds r4 how<EN>."));
    for (const std::string& file : model_files)
        EXPECT_EQ(models->hits("/stt-en/" + file), 1u) << file;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "models" / "stt-en" / ".complete"));
    EXPECT_THAT(log.out(), HasSubstr("[stt] mic: 1ch @ 48000Hz, F32, decim=3\n"));
    EXPECT_EQ(log.err(), "");
}

TEST_F(OnDeviceDictation, TheNextSessionTakesTheCachedEngineAndStartsAFreshUtterance)
{
    EXPECT_EQ(dictate({chunk_frames}, 1), "hello worlds.");
    // Two whole chunks decode while the microphone runs, so the full text appears first without
    // its full stop. Starting again at "hello worlds" shows that nothing of the first utterance
    // was kept.
    EXPECT_EQ(dictate({chunk_frames, chunk_frames}, 2), "hello worlds r4 how<EN>.");
    EXPECT_THAT(interim_texts(), ElementsAre("hello worlds", "hello worlds.", "hello worlds", "hello worlds r4 how<EN>",
                                             "hello worlds r4 how<EN>."));
    // Still one request after two sessions, so the second did not download again.
    EXPECT_EQ(models->hits("/stt-en/encoder.onnx"), 1u);
}

TEST_F(OnDeviceDictation, AModelThatCannotLoadEndsTheSessionWithItsLine)
{
    // Replaces the good tokenizer before the session starts. The download itself still succeeds,
    // and the fault shows only when the model is loaded.
    models->route("/stt-en/tokenizer.model", {test::Reply{.body = "junk"}});
    Session session = start(memory.app, provider());
    EXPECT_EQ(session.result_rx.recv_for(patience).value_or("<none>"), "");
    EXPECT_THAT(log.err(),
                HasSubstr("[stt] stt-local-en: transducer load (" + (dir.path() / "models" / "stt-en").string() +
                          "): Tokenizer error: No tokens found in model\n"));
    // The microphone has to be let go even though no engine ever took its audio.
    EXPECT_TRUE(eventually([&] { return memory.journal->count("mic.release") == 1; }));
}

} // namespace
} // namespace talvine::stt
