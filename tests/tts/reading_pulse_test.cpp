// A whole reading through the cloud path into a PulseAudio null sink: the task started as at
// start-up, each sentence answered as MP3 by the loopback speech endpoint with a tone of its own,
// the sink's monitor recorded, and the tones heard in the order of the sentences; a reading after
// the server restarted, heard on the new server; a restart in the middle of a sentence, which is
// heard again whole on the new server before the reading goes on; a server that stays away, and
// one that hangs, which end the reading as failed; and a server that comes up after the start.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "platform/events.h"
#include "platform/linux/pulse_output.h"
#include "platform/memory/platform.h"
#include "reader.h"
#include "support/expected.h"
#include "support/pulse_server.h"
#include "support/speech_endpoint.h"
#include "support/tone.h"
#include "tts/codec/wav.h"
#include "tts/reading/task.h"
#include "util/log.h"

namespace talvine::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t record_rate = 48000;
constexpr double tone_seconds = 0.6;

// A tone encoded by lame, as the cloud answers a sentence.
std::expected<std::string, std::string> mp3_tone(const fs::path& dir, double hz, double seconds)
{
    const fs::path wav = dir / util::str_cat("tone_", static_cast<int>(hz), ".wav");
    const fs::path mp3 = dir / util::str_cat("tone_", static_cast<int>(hz), ".mp3");
    const auto bytes = tts::local::samples_to_wav(sine(hz, 24000, 1, seconds), 24000);
    std::ofstream(wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string command = util::str_cat("lame --quiet -b 64 '", wav.string(), "' '", mp3.string(), "'");
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(util::str_cat("lame failed: ", status));
    std::ifstream in(mp3, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ReadingIntoPulse : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = PulseServer::start("talvine_reading");
        ASSERT_OK(started);
        pulse = std::move(*started);
        speech = test::start_speech_endpoint();
        ASSERT_NE(speech, nullptr);
        auth::override_cloud_base(speech->base());
        dir = fs::temp_directory_path() / util::str_cat("talvine-reading-", ::getpid());
        fs::create_directories(dir);
    }

    void TearDown() override
    {
        auth::override_cloud_base(std::nullopt);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The speech endpoint answers each sentence with its tone.
    void answer_with_tones(const std::vector<std::pair<std::string, double>>& sentences, double seconds = tone_seconds)
    {
        for (const auto& [text, hz] : sentences) {
            auto body = mp3_tone(dir, hz, seconds);
            ASSERT_OK(body);
            speech->route(text, {test::Reply{.body = std::move(*body)}});
        }
    }

    // The memory platform with PulseAudio as its audio output.
    platform::AppHandle with_pulse_output()
    {
        auto os = std::make_shared<platform::Platform>(*memory.app);
        os->audio_output = std::make_shared<platform::linux_desktop::PulseOutput>(util::system_clock());
        return os;
    }

    // "tts:state" events so far, each as "<state> <index>/<total> <text>".
    std::vector<std::string> states() const
    {
        std::vector<std::string> lines;
        for (const auto& event : memory.shell->emitted()) {
            if (event.event == platform::events::tts_state)
                lines.push_back(state_line(event.payload));
        }
        return lines;
    }

    bool wait_for_state(const std::string& state) const
    {
        return eventually(
            [&] {
                const std::vector<std::string> seen = states();
                return std::ranges::find(seen, state) != seen.end();
            },
            60s);
    }

    std::size_t readings_done() const
    {
        std::size_t count = 0;
        for (const util::LogLine& line : logs.lines())
            count += line.text == "\u23F9 done" ? 1 : 0;
        return count;
    }

    std::size_t aborted() const
    {
        return static_cast<std::size_t>(std::ranges::count_if(
            logs.lines(), [](const util::LogLine& line) { return line.text.starts_with("aborting session"); }));
    }

    // Has the task read text aloud and answers the one tone heard meanwhile, 0 Hz for none.
    double heard(const tts::Engine& engine, const std::string& text, double hz) const
    {
        auto recording = Recording::start(pulse->monitor(), 1, record_rate);
        EXPECT_OK(recording);
        const std::size_t before = readings_done();
        EXPECT_OK(engine.tx.send(tts::cmd::Speak{text}));
        EXPECT_TRUE(eventually([&] { return readings_done() > before; }, 60s));
        const auto samples = recording ? recording->stop() : std::unexpected(std::string("no recording"));
        EXPECT_OK(samples);
        const auto tones = tones_in_order(samples.value_or(std::vector<float>{}), record_rate, {hz});
        return tones.size() == 1 ? tones.front().hz : 0.0;
    }

    // Starts the task on PulseAudio reading three sentences of two seconds each, and returns 0.7 s
    // into the second; none when it did not get there.
    std::optional<tts::Engine> read_three_long_sentences_into_the_second()
    {
        answer_with_tones({{"One.", 440}, {"Two.", 660}, {"Three.", 990}}, long_tone_seconds);
        auto engine = tts::start(with_pulse_output(), [] { return std::optional<std::string>("tok-pulse"); });
        EXPECT_OK(engine);
        if (!engine || !engine->tx.send(tts::cmd::Speak{"One. Two. Three."}))
            return std::nullopt;
        if (!wait_for_state("Playing 1/3 Two.")) {
            ADD_FAILURE() << "the second sentence never began: " << logs.err();
            return std::nullopt;
        }
        util::system_clock().sleep_for(700ms);
        return std::move(*engine);
    }

    static constexpr double long_tone_seconds = 2.0;

    util::LogCapture logs;
    std::unique_ptr<PulseServer> pulse;
    std::unique_ptr<test::HttpServer> speech;
    fs::path dir;
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({});
};

TEST_F(ReadingIntoPulse, ThreeSentencesPlayInOrderWithTheirStatesThroughTheCloudPath)
{
    const std::vector<std::pair<std::string, double>> sentences = {{"The first sentence.", 440},
                                                                   {"Then a second one!", 660},
                                                                   {"And the third?", 990}};
    answer_with_tones(sentences);
    const platform::AppHandle app = with_pulse_output();

    auto recording = Recording::start(pulse->monitor(), 1, record_rate);
    ASSERT_OK(recording);
    {
        auto engine = tts::start(app, [] { return std::optional<std::string>("tok-pulse"); });
        ASSERT_OK(engine);
        ASSERT_OK(engine->tx.send(tts::cmd::Speak{"The first sentence. Then a second one! And the third?"}));
        ASSERT_TRUE(logs.wait_for_line("\u23F9 done", 60s)) << logs.err();
    }
    const auto samples = recording->stop();
    ASSERT_OK(samples);

    const auto tones = tones_in_order(*samples, record_rate, {440, 660, 990});
    ASSERT_EQ(tones.size(), 3u);
    for (std::size_t i = 0; i < tones.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tones[i].hz, sentences[i].second);
        EXPECT_NEAR(tones[i].seconds, tone_seconds, 0.15);
    }

    std::vector<std::string> states;
    ASSERT_TRUE(eventually([&] {
        states.clear();
        for (const auto& event : memory.shell->emitted()) {
            if (event.event == platform::events::tts_state)
                states.push_back(state_line(event.payload));
        }
        return states.size() >= 6;
    }));
    EXPECT_THAT(states, ElementsAre("Idle 0/0 ", "Loading 0/3 The first sentence.", "Playing 0/3 The first sentence.",
                                    "Playing 1/3 Then a second one!", "Playing 2/3 And the third?", "Idle 0/0 "));
    EXPECT_EQ(logs.err(), "");
}

TEST_F(ReadingIntoPulse, AReadingAfterTheServerRestartedIsHeard)
{
    answer_with_tones({{"Before.", 440}, {"After.", 660}});
    auto engine = tts::start(with_pulse_output(), [] { return std::optional<std::string>("tok-pulse"); });
    ASSERT_OK(engine);

    EXPECT_EQ(heard(*engine, "Before.", 440), 440);
    ASSERT_OK(pulse->restart());
    EXPECT_EQ(heard(*engine, "After.", 660), 660) << logs.err();
}

TEST_F(ReadingIntoPulse, ARestartMidSentencePlaysThatSentenceAgainWholeOnTheNewServerAndTheReadingGoesOn)
{
    const auto engine = read_three_long_sentences_into_the_second();
    ASSERT_TRUE(engine);

    ASSERT_OK(pulse->kill_server());
    auto recording = pulse->come_back_recorded(1, record_rate);
    ASSERT_OK(recording);
    ASSERT_TRUE(logs.wait_for_line("\u23F9 done", 60s)) << logs.err();
    const auto samples = recording->stop();
    ASSERT_OK(samples);

    const auto tones = tones_in_order(*samples, record_rate, {660, 990});
    ASSERT_EQ(tones.size(), 2u) << logs.err();
    EXPECT_EQ(tones[0].hz, 660);
    EXPECT_NEAR(tones[0].seconds, long_tone_seconds, 0.15) << "the interrupted sentence was not heard whole";
    EXPECT_EQ(tones[1].hz, 990);
    EXPECT_NEAR(tones[1].seconds, long_tone_seconds, 0.15);
    EXPECT_THAT(states(), ElementsAre("Idle 0/0 ", "Loading 0/3 One.", "Playing 0/3 One.", "Playing 1/3 Two.",
                                      "Playing 2/3 Three.", "Idle 0/0 "));
    EXPECT_THAT(logs.err(), Not(HasSubstr("aborting")));
}

TEST_F(ReadingIntoPulse, AServerThatStaysAwayEndsTheReadingAsFailedAfterFiveSeconds)
{
    const auto engine = read_three_long_sentences_into_the_second();
    ASSERT_TRUE(engine);

    const util::Nanos killed = util::system_clock().monotonic();
    ASSERT_OK(pulse->kill_server());
    const std::string failed = "aborting session \u2014 sentence 1 playback failed: the audio output has gone away";
    ASSERT_TRUE(logs.wait_for_line(failed, 30s)) << logs.err();
    EXPECT_GE(util::system_clock().monotonic() - killed, tts::playback::output_lost_limit);
    ASSERT_TRUE(eventually([&] { return states().size() == 5; }, 20s));
    EXPECT_THAT(states(),
                ElementsAre("Idle 0/0 ", "Loading 0/3 One.", "Playing 0/3 One.", "Playing 1/3 Two.", "Idle 0/0 "));
    EXPECT_THAT(logs.out(), Not(HasSubstr("\u23F9 done")));
}

// The server takes the sound and stops answering, its connection open: the reading does not stay
// "Playing" while nothing is heard, and once the server answers again the next reading plays.
TEST_F(ReadingIntoPulse, AServerThatHangsMidReadingEndsItAsFailedAfterFiveSecondsAndTheNextReadingPlays)
{
    const auto engine = read_three_long_sentences_into_the_second();
    ASSERT_TRUE(engine);
    answer_with_tones({{"Again.", 550}});

    util::Clock& clock = util::system_clock();
    const util::Nanos frozen = clock.monotonic();
    pulse->freeze();
    const std::string failed = "aborting session \u2014 sentence 1 playback failed: the audio output has gone away";
    ASSERT_TRUE(logs.wait_for_line(failed, 8s)) << logs.err();
    const util::Nanos failed_after = clock.monotonic() - frozen;
    // From the last look that heard it, at most one quiet interval before the server hung.
    EXPECT_GE(failed_after, tts::playback::output_lost_limit - 100ms);
    EXPECT_LE(failed_after, tts::playback::output_lost_limit + 1s);
    ASSERT_TRUE(eventually([&] { return states().size() == 5; }, 5s));
    EXPECT_THAT(states(),
                ElementsAre("Idle 0/0 ", "Loading 0/3 One.", "Playing 0/3 One.", "Playing 1/3 Two.", "Idle 0/0 "));

    clock.sleep_for(8s - (clock.monotonic() - frozen));
    pulse->thaw();
    EXPECT_EQ(heard(*engine, "Again.", 550), 550) << logs.err();
}

// A hang longer than the outage limit fails the reading it cuts, as any hang does; once the
// server answers again, the play position moves with what is heard, so readings longer than the
// limit play to their end.
TEST_F(ReadingIntoPulse, AfterTheServerHungFifteenSecondsTheNextReadingsPlayToTheirEnd)
{
    const auto engine = read_three_long_sentences_into_the_second();
    ASSERT_TRUE(engine);
    constexpr double reading_seconds = 8.0;
    answer_with_tones({{"After the hang.", 550}, {"And once more.", 770}}, reading_seconds);

    util::Clock& clock = util::system_clock();
    const util::Nanos frozen = clock.monotonic();
    pulse->freeze();
    const std::string failed = "aborting session \u2014 sentence 1 playback failed: the audio output has gone away";
    ASSERT_TRUE(logs.wait_for_line(failed, 8s)) << logs.err();
    EXPECT_GE(clock.monotonic() - frozen, tts::playback::output_lost_limit - 100ms);
    clock.sleep_for(15s - (clock.monotonic() - frozen));
    pulse->thaw();

    for (const auto& [text, hz] : {std::pair{"After the hang.", 550.0}, std::pair{"And once more.", 770.0}}) {
        SCOPED_TRACE(text);
        auto recording = Recording::start(pulse->monitor(), 1, record_rate);
        ASSERT_OK(recording);
        const std::size_t before = readings_done();
        ASSERT_OK(engine->tx.send(tts::cmd::Speak{text}));
        ASSERT_TRUE(eventually([&] { return readings_done() > before || aborted() > 1; }, 60s)) << logs.err();
        ASSERT_EQ(aborted(), 1u) << logs.err();
        const auto samples = recording->stop();
        ASSERT_OK(samples);
        const auto tones = tones_in_order(*samples, record_rate, {hz});
        ASSERT_EQ(tones.size(), 1u);
        EXPECT_NEAR(tones[0].seconds, reading_seconds, 0.15);
    }
}

// The program starts before the sound server, as it may in a session: a reading meanwhile fails
// with one line of the audio output, and once the server is there the next reading is heard.
TEST_F(ReadingIntoPulse, AServerThatComesUpAfterTheStartIsUsedByTheNextReading)
{
    answer_with_tones({{"Nobody hears this.", 440}, {"Now it is heard.", 660}});
    ASSERT_OK(pulse->kill_server());
    const auto engine = tts::start(with_pulse_output(), [] { return std::optional<std::string>("tok-pulse"); });
    ASSERT_OK(engine);

    ASSERT_OK(engine->tx.send(tts::cmd::Speak{"Nobody hears this."}));
    const std::string failed = "aborting session \u2014 sentence 0 playback failed: the audio output cannot be opened";
    ASSERT_TRUE(logs.wait_for_line(failed, 30s)) << logs.err();
    std::vector<util::LogLine> audio_lines;
    std::ranges::copy_if(logs.lines(), std::back_inserter(audio_lines),
                         [](const util::LogLine& line) { return line.tag == tts::playback::audio_tag; });
    ASSERT_EQ(audio_lines.size(), 1u) << logs.err();
    EXPECT_THAT(audio_lines[0].text, ::testing::StartsWith("OutputStream init failed: PulseAudio"));
    ASSERT_TRUE(eventually([&] { return states().size() == 4; }, 5s));
    EXPECT_THAT(states(), ElementsAre("Idle 0/0 ", "Loading 0/1 Nobody hears this.", "Playing 0/1 Nobody hears this.",
                                      "Idle 0/0 "));

    ASSERT_OK(pulse->come_back());
    EXPECT_EQ(heard(*engine, "Now it is heard.", 660), 660) << logs.err();
}

} // namespace
} // namespace talvine::test
