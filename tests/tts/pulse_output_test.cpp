// The PulseAudio sink against a real server the test starts: what it plays is recorded from the
// null sink's monitor and read back as sound.
#include "platform/linux/pulse_output.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stop_token>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected.h"
#include "support/pulse_server.h"
#include "support/tone.h"
#include "tts/codec/wav.h"
#include "tts/playback/playback.h"
#include "util/log.h"

namespace talvine::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;

// What the monitor is recorded at; the server converts whatever the streams play.
constexpr std::uint32_t record_rate = 48000;

struct Heard {
    double seconds;
    double hz;
};

// The audible part of one channel of a recording: how long it lasts and its pitch.
Heard hear(std::span<const float> mono)
{
    const test::Span span = test::audible(mono);
    const auto part = mono.subspan(span.begin, span.frames());
    return Heard{static_cast<double>(span.frames()) / record_rate, test::zero_crossing_hz(part, record_rate)};
}

class PulseSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = test::PulseServer::start("talvine_test");
        ASSERT_OK(started);
        server = std::move(*started);
    }

    std::unique_ptr<AudioSink> open()
    {
        auto sink = PulseOutput(util::system_clock()).open_default();
        EXPECT_OK(sink);
        return sink ? std::move(*sink) : nullptr;
    }

    test::Recording record(std::uint16_t channels = 1)
    {
        auto recording = test::Recording::start(server->monitor(), channels, record_rate);
        EXPECT_OK(recording);
        return std::move(*recording);
    }

    std::unique_ptr<test::PulseServer> server;
};

TEST_F(PulseSinkTest, PlaysAToneIntoTheDefaultSinkAndIsEmptyOnceItHasPlayed)
{
    auto sink = open();
    ASSERT_TRUE(sink);
    EXPECT_TRUE(sink->empty());
    auto recording = record();
    sink->append(test::sine(440, 24000, 1, 1.0), 1, 24000);
    EXPECT_FALSE(sink->empty());
    ASSERT_TRUE(test::eventually([&] { return sink->empty(); }));
    const auto samples = recording.stop();
    ASSERT_OK(samples);

    const Heard heard = hear(*samples);
    EXPECT_NEAR(heard.seconds, 1.0, 0.05);
    EXPECT_NEAR(heard.hz, 440, 440 * 0.03);
}

TEST_F(PulseSinkTest, BuffersOfAnotherRateOrChannelCountPlayAfterTheEarlierOnesInOrder)
{
    auto sink = open();
    ASSERT_TRUE(sink);
    auto recording = record(2);
    sink->append(test::sine(440, 24000, 1, 0.5), 1, 24000);
    sink->append(test::sine(660, 48000, 2, 0.5), 2, 48000);
    sink->append(test::sine(880, 48000, 2, 0.5), 2, 48000);
    ASSERT_TRUE(test::eventually([&] { return sink->empty(); }));
    const auto samples = recording.stop();
    ASSERT_OK(samples);

    const auto tones = test::tones_in_order(test::channel(*samples, 2, 0), record_rate, {440, 660, 880});
    ASSERT_EQ(tones.size(), 3u);
    for (std::size_t i = 0; i < tones.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tones[i].hz, std::vector<double>({440, 660, 880})[i]);
        EXPECT_NEAR(tones[i].seconds, 0.5, 0.1);
    }
}

TEST_F(PulseSinkTest, PauseHoldsTheRestAndStopDropsEverythingQueued)
{
    auto sink = open();
    ASSERT_TRUE(sink);
    auto recording = record();
    sink->pause();
    sink->append(test::sine(440, 24000, 1, 0.3), 1, 24000);
    // Paused for far longer than the sound: it is still all there.
    util::system_clock().sleep_for(1s);
    EXPECT_FALSE(sink->empty());
    sink->play();
    ASSERT_TRUE(test::eventually([&] { return sink->empty(); }));

    util::Clock& clock = util::system_clock();
    const util::Nanos long_start = clock.monotonic();
    sink->append(test::sine(440, 24000, 1, 10.0), 1, 24000);
    clock.sleep_for(200ms);
    sink->stop();
    const double long_seconds = std::chrono::duration<double>(clock.monotonic() - long_start).count();
    EXPECT_TRUE(sink->empty());
    // A sink stopped while playing plays what comes next.
    sink->append(test::sine(440, 24000, 1, 0.2), 1, 24000);
    ASSERT_TRUE(test::eventually([&] { return sink->empty(); }));
    const auto samples = recording.stop();
    ASSERT_OK(samples);

    // 0.3 s, the long tone for as long as it was let play, then 0.2 s. What the server had
    // buffered ahead of the long tone (a quarter of a second here) was dropped, not played.
    const double audible = test::audible_seconds(*samples, record_rate);
    EXPECT_GT(audible, 0.5 + 0.1);
    EXPECT_LT(audible, 0.5 + long_seconds + 0.12);
}

TEST_F(PulseSinkTest, TheAudioThreadPlaysASentenceThroughItAndAnswersFinished)
{
    auto recording = record();
    auto player =
        tts::playback::AudioPlayer::create(std::make_shared<PulseOutput>(util::system_clock()), util::system_clock());
    ASSERT_OK(player);
    (void)player->send(tts::playback::audio_cmd::SetSpeed{1.5f});
    auto reply = player->play(tts::local::samples_to_wav(test::sine(440, 24000, 1, 1.5), 24000), {});
    EXPECT_EQ(reply.recv_for(30s, util::system_clock()), tts::playback::PlayResult::Finished);
    const auto samples = recording.stop();
    ASSERT_OK(samples);

    const Heard heard = hear(*samples);
    EXPECT_NEAR(heard.seconds, 1.0, 0.08);
    EXPECT_NEAR(heard.hz, 440, 440 * 0.03);
}

// What it has played is the server's own play position: it grows while the server plays, and
// stands still while the stream is paused or the server stops answering.
TEST_F(PulseSinkTest, PlayedFollowsTheServersPlayPosition)
{
    auto sink = open();
    ASSERT_TRUE(sink);
    util::Clock& clock = util::system_clock();
    // Stands still from the first look that comes a moment after it stopped.
    auto stands_still = [&] {
        clock.sleep_for(300ms);
        const util::Nanos before = sink->played();
        clock.sleep_for(1s);
        return sink->played() == before;
    };
    EXPECT_EQ(sink->played(), 0ms);
    sink->append(test::sine(440, 24000, 1, 3.0), 1, 24000);
    ASSERT_TRUE(test::eventually([&] { return sink->played() >= 500ms; }));
    sink->pause();
    EXPECT_TRUE(stands_still());
    sink->play();
    const util::Nanos resumed = sink->played();
    ASSERT_TRUE(test::eventually([&] { return sink->played() > resumed; }));

    server->freeze();
    EXPECT_TRUE(stands_still());
    EXPECT_FALSE(sink->empty());
    server->thaw();
    ASSERT_TRUE(test::eventually([&] { return sink->empty(); }));
    // All of it, once.
    EXPECT_TRUE(test::eventually([&] { return sink->played() >= 2900ms; }));
    EXPECT_LE(sink->played(), 3100ms);
}

// They are lines of the read-aloud output, whatever went wrong.
TEST_F(PulseSinkTest, ItsConsoleLinesAreTaggedAsReadAloudOutput)
{
    auto sink = open();
    ASSERT_TRUE(sink);
    const util::LogCapture log;
    sink->append(test::sine(440, 24000, 40, 0.1), 40, 24000);
    ASSERT_OK(server->kill_server());
    ASSERT_TRUE(test::eventually([&] {
        sink->append(test::sine(440, 24000, 1, 0.1), 1, 24000);
        return log.err().find("cannot reconnect: ") != std::string::npos;
    }));

    using ::testing::Field;
    const auto lines = log.lines();
    EXPECT_THAT(lines, ::testing::Each(Field(&util::LogLine::tag, "tts/audio")));
    EXPECT_THAT(lines, ::testing::Each(Field(&util::LogLine::stream, util::Stream::Err)));
    EXPECT_THAT(log.err(), ::testing::StartsWith("[tts/audio] cannot play 40 channels at 24000 Hz\n"));
}

TEST(PulseOutputWithoutServer, OpeningFailsWithTheServersError)
{
    auto server = test::PulseServer::start("talvine_gone");
    ASSERT_OK(server);
    kill((*server)->pid(), SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return !PulseOutput(util::system_clock()).open_default().has_value(); }));
    const auto sink = PulseOutput(util::system_clock()).open_default();
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().rfind("PulseAudio: ", 0), 0u) << sink.error();
}

} // namespace
} // namespace talvine::platform::linux_desktop
