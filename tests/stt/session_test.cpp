// On-device dictation sessions on the memory microphone with a scripted engine put into the
// cache, the cache's rules, load_engine's errors and warm-up.
#include "stt/stt.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/events.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "support/files.h"
#include "support/pulse_server.h"
#include "util/log.h"

namespace talvine::stt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::eventually;

// Upper limit for waits on a session's result or a log line, so a session that hangs fails its
// test instead of blocking the run.
constexpr auto patience = 20s;

// What a scripted engine was asked, shared with the test after the engine has moved on.
struct EngineLog {
    // Guards calls and samples, because the engine writes them while the test polls snapshot().
    std::mutex mutex;
    std::vector<std::string> calls;
    // Samples since the last reset: push adds to it, finish only reads it.
    std::size_t samples = 0;

    // Copies under the lock, so the test can compare the list while the engine goes on appending.
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Answers "heard N" (N samples this utterance) from each push of at least 100 samples; finish
// answers "final N."; reset starts counting again.
class ScriptedEngine final : public SttEngine {
public:
    explicit ScriptedEngine(std::shared_ptr<EngineLog> log)
        : m_log(std::move(log))
    {
    }

    std::optional<std::string> push(const std::vector<float>& samples) override
    {
        std::lock_guard lock(m_log->mutex);
        m_log->calls.push_back(util::str_cat("push ", samples.size()));
        m_log->samples += samples.size();
        // Checked after the push is logged and counted, so a short push still shows in the next
        // text: after 320 samples, a push of 10 gives nothing and a push of 200 then gives "heard
        // 530".
        if (samples.size() < 100)
            return std::nullopt;
        return util::str_cat("heard ", m_log->samples);
    }

    // Leaves the count as it is. An engine reused without a reset would therefore carry the
    // earlier utterance into its next text, which is how the tests notice a missing reset.
    std::string finish() override
    {
        std::lock_guard lock(m_log->mutex);
        m_log->calls.push_back("finish");
        return util::str_cat("final ", m_log->samples, ".");
    }

    void reset() override
    {
        std::lock_guard lock(m_log->mutex);
        m_log->calls.push_back("reset");
        m_log->samples = 0;
    }

private:
    std::shared_ptr<EngineLog> m_log;
};

// Leaves download unset, so an id that isn't in the cache fails with "provider has no download
// spec". A session that succeeds with this provider must have used the cached engine.
extensions::manifest::ProviderDef local_provider(std::string id)
{
    extensions::manifest::ProviderDef provider;
    provider.capability = "stt";
    provider.id = std::move(id);
    provider.runtime = "asr-transducer";
    provider.privacy = extensions::manifest::Privacy::Local;
    return provider;
}

std::optional<std::string> cached_id()
{
    // Looks at the slot in place and copies only the id, so the engine stays where it is.
    return ENGINE_CACHE.with([](std::optional<CachedEngine>& slot) -> std::optional<std::string> {
        if (!slot)
            return std::nullopt;
        return slot->provider_id;
    });
}

class OnDeviceSession : public ::testing::Test {
protected:
    // The cache outlives a single test, so it is emptied on both sides: no test starts with, or
    // leaves behind, another's engine.
    void SetUp() override { clear_cache(); }
    void TearDown() override { clear_cache(); }

    // Gives the engine away but keeps a share of its log, which stays readable while a session
    // owns the engine and after the engine is destroyed.
    std::shared_ptr<EngineLog> cache_engine(const std::string& id)
    {
        auto engine_log = std::make_shared<EngineLog>();
        return_engine(id, std::make_unique<ScriptedEngine>(engine_log));
        return engine_log;
    }

    std::vector<std::string> interim_texts() const
    {
        std::vector<std::string> texts;
        // Doubles as a check: any event other than dictation_interim, or a payload with more than
        // the text, fails the calling test.
        for (const auto& event : memory.shell->emitted()) {
            EXPECT_EQ(event.event, platform::events::dictation_interim);
            texts.push_back(event.payload.at("text").get<std::string>());
            EXPECT_EQ(event.payload.size(), 1u);
        }
        return texts;
    }

    // Must stay above memory, whose initialiser uses this path. The reverse order of destruction
    // also keeps the directory until the platform is gone.
    test::TempDir dir{"stt"};
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({.data_dir = dir.path()});
    util::LogCapture log;
};

TEST_F(OnDeviceSession, StreamsTheMicrophoneIntoTheCachedEngineAndReturnsTheFinalText)
{
    auto engine = cache_engine("stt-local-en");
    // At 48 kHz one frame in three is kept, so the 960, 30 and 600 frames fed below reach the
    // engine as 320, 10 and 200 samples.
    memory.audio_input->set_device("Mic", platform::InputConfig{1, 48000, platform::SampleFormat::F32});
    Session session = start(memory.app, local_provider("stt-local-en"));
    EXPECT_EQ(session.model, "stt-local-en");
    // start returns before the microphone is necessarily open, and the feeds below are required to
    // succeed.
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }));

    ASSERT_TRUE(memory.audio_input->feed(std::vector<float>(960, 0.1f))); // 320 kept samples
    ASSERT_TRUE(eventually([&] { return interim_texts().size() == 1; }));
    ASSERT_TRUE(memory.audio_input->feed(std::vector<float>(30, 0.1f))); // 10: no model step, no text
    ASSERT_TRUE(memory.audio_input->feed(std::vector<float>(600, 0.1f)));
    // The second text shows that all three buffers have reached the engine, so the stop cannot cut
    // the count short of 530.
    ASSERT_TRUE(eventually([&] { return interim_texts().size() == 2; }));

    // Sending uses up the sender, hence the move: a session can be stopped this way once.
    ASSERT_OK(std::move(session.stop_tx).send());
    const auto text = session.result_rx.recv_for(patience);
    ASSERT_OK(text);
    EXPECT_EQ(*text, "final 530.");
    // The cached engine was reset before use; the final text is announced too.
    EXPECT_THAT(engine->snapshot(), ElementsAre("reset", "push 320", "push 10", "push 200", "finish"));
    EXPECT_THAT(interim_texts(), ElementsAre("heard 320", "heard 530", "final 530."));
    // Read without polling, so this relies on the engine being back in the cache before the result
    // is delivered.
    EXPECT_EQ(cached_id(), "stt-local-en");
    EXPECT_THAT(log.out(), HasSubstr("[stt] mic: 1ch @ 48000Hz, F32, decim=3\n"));
    // The words never reach the console, only their length.
    EXPECT_THAT(log.out(), HasSubstr("[stt] final transcript: 10 chars\n"));
    // The 10 characters logged are those of "final 530." with its full stop.
    EXPECT_THAT(log.out() + log.err(), ::testing::Not(HasSubstr("final 530")));
    // Polled because the result may arrive before the device has been let go.
    EXPECT_TRUE(eventually([&] { return memory.journal->count("mic.release") == 1; }));
}

TEST_F(OnDeviceSession, AStopRightAfterTheStartStillOpensTheMicrophoneAndFinishes)
{
    auto engine = cache_engine("stt-local-en");
    Session session = start(memory.app, local_provider("stt-local-en"));
    // Sent without waiting for the stream, so the stop may already be pending when the microphone
    // opens.
    ASSERT_OK(std::move(session.stop_tx).send());
    const auto text = session.result_rx.recv_for(patience);
    ASSERT_OK(text);
    EXPECT_EQ(*text, "final 0.");
    EXPECT_THAT(engine->snapshot(), ElementsAre("reset", "finish"));
    EXPECT_THAT(interim_texts(), ElementsAre("final 0."));
    EXPECT_EQ(memory.journal->count("mic.play"), 1u);
}

TEST_F(OnDeviceSession, DroppingTheSessionStopsItAsTheStopSignalDoes)
{
    auto engine = cache_engine("stt-local-en");
    {
        // Leaving this scope destroys the result receiver together with the stop sender, so the
        // test can follow the ending only through the engine's log and the cache.
        Session session = start(memory.app, local_provider("stt-local-en"));
        ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }));
    }
    // The engine comes back to the cache once the session has finished on its own.
    ASSERT_TRUE(eventually([&] {
        const auto calls = engine->snapshot();
        // Both are needed: "finish" is logged while the session still holds the engine, so the log
        // alone does not show that it was returned.
        return !calls.empty() && calls.back() == "finish" && cached_id() == "stt-local-en";
    }));
    EXPECT_TRUE(eventually([&] { return memory.journal->count("mic.release") == 1; }));
}

TEST_F(OnDeviceSession, TheSameProviderTwiceReusesTheEngineFromTheStartOfAnUtterance)
{
    auto engine = cache_engine("stt-local-en");
    for (int round = 0; round < 2; ++round) {
        Session session = start(memory.app, local_provider("stt-local-en"));
        ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }));
        ASSERT_TRUE(memory.audio_input->feed(std::vector<float>(round == 0 ? 900 : 450, 0.2f)));
        // The log runs on across rounds: reset and push make 2 calls in the first, and its 3 calls
        // plus another reset and push make 5 in the second.
        ASSERT_TRUE(eventually([&] { return engine->snapshot().size() >= (round == 0 ? 2u : 5u); }));
        ASSERT_OK(std::move(session.stop_tx).send());
        // 900 frames give 300 samples and 450 give 150. Without the second reset the last text
        // would be "final 450."
        EXPECT_EQ(session.result_rx.recv_for(patience).value(), round == 0 ? "final 300." : "final 150.");
        // Otherwise the next round could take this stream for its own and feed a session that is
        // already ending.
        ASSERT_TRUE(eventually([&] { return !memory.audio_input->streaming(); }));
    }
    EXPECT_THAT(engine->snapshot(), ElementsAre("reset", "push 300", "finish", "reset", "push 150", "finish"));
}

TEST_F(OnDeviceSession, NoMicrophoneAnswersEmptyWithoutTouchingTheEngine)
{
    auto engine = cache_engine("stt-local-en");
    // Set before start, so that opening the microphone meets the failure.
    memory.journal->fail("mic.default_device", "no default input device");
    Session session = start(memory.app, local_provider("stt-local-en"));
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "");
    EXPECT_THAT(log.err(), HasSubstr("[stt] mic init failed: \"no default input device\"\n"));
    // Not even a reset is logged, so the microphone must fail before the engine is prepared.
    EXPECT_THAT(engine->snapshot(), IsEmpty());
    EXPECT_THAT(interim_texts(), IsEmpty());
    EXPECT_EQ(cached_id(), "stt-local-en");
}

TEST_F(OnDeviceSession, AnotherProvidersEngineStaysCachedWhileThisOneFailsToLoad)
{
    auto english = cache_engine("stt-local-en");
    // The id differs from the cached one and there is nothing to download, so loading fails. The
    // caller sees only an empty text; the reason goes to the log.
    Session session = start(memory.app, local_provider("stt-local-multi"));
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "");
    EXPECT_THAT(log.err(), HasSubstr("[stt] stt-local-multi: provider has no download spec\n"));
    EXPECT_EQ(cached_id(), "stt-local-en");
    EXPECT_THAT(english->snapshot(), IsEmpty());
    // The capture was told to stop and let the device go.
    EXPECT_TRUE(eventually([&] { return memory.journal->count("mic.release") == 1; }));
}

TEST_F(OnDeviceSession, LoadEngineFailsWithThePartsTexts)
{
    extensions::manifest::ProviderDef provider = local_provider("stt-local-en");
    EXPECT_EQ(load_engine(provider, {memory.app, nullptr}).error(), "provider has no download spec");

    // Neither call below gets its answer from this host: the first lacks a data directory and the
    // second finds the download already marked complete.
    provider.download = extensions::manifest::DownloadSpec{.source = "url",
                                                           .dir = "stt-en",
                                                           .base_url = "http://127.0.0.1:9/",
                                                           .files = {"a.onnx"}};
    // Without a data directory the downloader's own text comes back.
    EXPECT_EQ(load_engine(provider, {nullptr, nullptr}).error(), "no data dir");

    // Files present: the runtime decides, after the download step.
    std::filesystem::create_directories(dir.path() / "models" / "stt-en");
    // The empty marker alone satisfies the download step, although a.onnx does not exist. The
    // temporary stream closes at the end of the statement, so the marker is on disk before the
    // load.
    std::ofstream(dir.path() / "models" / "stt-en" / ".complete") << "";
    provider.runtime = "asr-cloud";
    EXPECT_EQ(load_engine(provider, {memory.app, nullptr}).error(), "unknown runtime 'asr-cloud'");
}

TEST_F(OnDeviceSession, WarmUpLeavesACachedEngineAloneAndReportsAFailedLoad)
{
    auto engine = cache_engine("stt-local-en");
    warm(local_provider("stt-local-en"));
    warm(local_provider("stt-local-multi"));
    // Warm-up returns nothing, so its log line is the only sign that the failed load is over; the
    // cache is checked after it.
    ASSERT_TRUE(log.wait_for_line("[stt] warm stt-local-multi: provider has no download spec", patience));
    EXPECT_EQ(cached_id(), "stt-local-en");
    EXPECT_THAT(log.out(), ::testing::Not(HasSubstr("warmed")));

    clear_cache();
    EXPECT_EQ(cached_id(), std::nullopt);
}

TEST(EngineCache, TheLaterReturnWins)
{
    // This test has no fixture, so it clears the cache itself at both ends.
    clear_cache();
    auto first = std::make_shared<EngineLog>();
    auto second = std::make_shared<EngineLog>();
    return_engine("stt-local-en", std::make_unique<ScriptedEngine>(first));
    return_engine("stt-local-multi", std::make_unique<ScriptedEngine>(second));
    // The cache has a single slot, so the second return replaces the first engine even though the
    // ids differ.
    EXPECT_EQ(cached_id(), "stt-local-multi");
    // The first engine was dropped: only the test still holds its log.
    EXPECT_EQ(first.use_count(), 1);
    clear_cache();
    EXPECT_EQ(second.use_count(), 1);
}

} // namespace
} // namespace talvine::stt
