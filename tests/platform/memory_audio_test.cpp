// The memory audio backends: a sink that plays at the clock's rate, and the scripted microphone.
#include "platform/memory/audio.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory/platform.h"
#include "support/expected.h"

namespace talvine::platform::memory {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Counts in frames, while the result is in interleaved samples: 11025 frames of 2 channels make
// 22050 floats.
std::vector<float> silence(std::size_t frames, std::uint16_t channels)
{
    return std::vector<float>(frames * channels, 0.0f);
}

class Sink : public ::testing::Test {
protected:
    // Declared first because the journal and the sink are both built on it. Time moves only when a
    // test calls advance(), which is why the checks can be exact to the millisecond.
    util::ManualClock clock;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>(clock);
    MemoryAudioSink sink{journal, clock};
};

TEST_F(Sink, PlaysItsQueueAtTheClocksRateWhateverEachBuffersRateAndChannels)
{
    sink.append(silence(48000, 1), 1, 48000); // one second
    sink.append(silence(11025, 2), 2, 22050); // half a second
    // The queue lasts 48000/48000 + 11025/22050 = 1.5 seconds, so at 1499ms exactly 1ms must be
    // left. Counting samples instead of frames would make the stereo buffer last a full second.
    clock.advance(1499ms);
    EXPECT_FALSE(sink.empty());
    EXPECT_EQ(sink.queued(), 1ms);
    clock.advance(1ms);
    EXPECT_TRUE(sink.empty());

    const auto appended = sink.appended();
    ASSERT_EQ(appended.size(), 2u);
    EXPECT_EQ(appended[1].samples.size(), 22050u);
    EXPECT_EQ(appended[1].channels, 2);
    EXPECT_EQ(appended[1].sample_rate, 22050u);
    // The stamp is the time of the append and not of the first sound: this buffer starts playing
    // at 1000ms but was queued at 0.
    EXPECT_EQ(appended[1].at_ms, 0);
}

TEST_F(Sink, TimeWithNothingQueuedDoesNotCountTowardsTheNextBuffer)
{
    // The buffer lasts 4800/48000 = 100ms. If playback were measured from the sink's creation,
    // these five idle seconds would have used it up before it began.
    clock.advance(5s);
    sink.append(silence(4800, 1), 1, 48000);
    EXPECT_FALSE(sink.empty());
    clock.advance(100ms);
    EXPECT_TRUE(sink.empty());
}

TEST_F(Sink, PauseHoldsThePlaceAndStopDropsTheQueue)
{
    sink.append(silence(48000, 1), 1, 48000);
    clock.advance(400ms);
    sink.pause();
    clock.advance(10s);
    // 400ms of the second were heard before the pause, and the ten paused seconds take nothing
    // from the remaining 600ms.
    EXPECT_EQ(sink.queued(), 600ms);
    sink.play();
    clock.advance(599ms);
    EXPECT_FALSE(sink.empty());
    clock.advance(1ms);
    EXPECT_TRUE(sink.empty());

    sink.append(silence(48000, 1), 1, 48000);
    sink.stop();
    EXPECT_TRUE(sink.empty());
    EXPECT_TRUE(sink.playing()) << "stop leaves the sink playing what comes next";
    sink.append(silence(4800, 1), 1, 48000);
    EXPECT_FALSE(sink.empty());
    // A buffer with nothing playable is recorded and plays for no time.
    sink.stop();
    // No length can be worked out from zero channels or a zero rate, so both buffers must add
    // nothing to the queue.
    sink.append(silence(10, 1), 0, 48000);
    sink.append(silence(10, 1), 1, 0);
    EXPECT_TRUE(sink.empty());
    // Two one-second buffers, one of 100ms and the two unplayable ones. stop() empties the queue
    // but keeps this record.
    EXPECT_EQ(sink.appended().size(), 5u);
}

TEST_F(Sink, PlayedCountsTheSoundHeardAndNothingWhilePausedEmptyOrStalled)
{
    clock.advance(1s);
    EXPECT_EQ(sink.played(), 0ms);
    sink.append(silence(48000, 1), 1, 48000);
    clock.advance(300ms);
    EXPECT_EQ(sink.played(), 300ms);
    sink.pause();
    clock.advance(1s);
    EXPECT_EQ(sink.played(), 300ms);
    sink.play();
    // A stall is not a pause: play() has just been called, yet the two seconds add nothing to
    // played() and leave 1000 - 300 = 700ms queued.
    sink.output_stalls();
    clock.advance(2s);
    EXPECT_EQ(sink.played(), 300ms);
    EXPECT_EQ(sink.queued(), 700ms);
    sink.output_back();
    // The rest of the second, then nothing queued.
    clock.advance(1s);
    // Only 700ms of the last second had sound to play, so the count ends at 300 + 700 = 1000ms and
    // not at 1300ms.
    EXPECT_EQ(sink.played(), 1s);
    EXPECT_TRUE(sink.empty());
}

TEST(MemoryAudioOutput, TheOpenedSinkIsReleasedWhenTheApplicationDropsIt)
{
    util::ManualClock clock;
    auto memory = make_memory_platform({.data_dir = {}, .clock = &clock});
    // A scripted failure is used up by one call: the first open_default() fails and the next
    // succeeds. Both attempts appear in the journal.
    memory.journal->fail("audio.open_default", "no output device");
    EXPECT_FALSE(memory.audio_output->open_default().has_value());

    auto opened = memory.audio_output->open_default();
    ASSERT_OK(opened);
    (*opened)->append(silence(480, 1), 1, 48000);
    ASSERT_EQ(memory.audio_output->sinks().size(), 1u);
    // This handle is taken before the application's own is dropped, so the sink can still be
    // examined after opened->reset().
    const auto sink = memory.audio_output->sinks().front();
    EXPECT_FALSE(sink->empty());
    opened->reset();
    EXPECT_TRUE(sink->released());
    EXPECT_TRUE(sink->empty());
    EXPECT_THAT(memory.journal->calls(),
                ElementsAre("audio.open_default", "audio.open_default", "sink.append", "sink.release"));
}

// The microphone with one stream built in the given format.
class Microphone : public ::testing::Test {
protected:
    // Gives nullptr when either step fails, without saying which. The callbacks write into this
    // fixture, so a stream must not outlive the test that built it.
    std::unique_ptr<InputStream> build(SampleFormat format)
    {
        auto device = memory.audio_input->default_device();
        if (!device)
            return nullptr;
        // Mono at 16000, unlike the 2 channels at 44100 that the first test gives the device, so
        // that test can tell the stream's own config from the device's default.
        const InputConfig config{1, 16000, format};
        auto stream = (*device)->build_stream(
            config,
            [this](InputData data) {
                // Each buffer becomes one vector of doubles, whatever the stream's format. A
                // double holds every float and 16-bit value exactly, so tests can compare with
                // plain numbers.
                std::visit([this](auto samples) { received.emplace_back(samples.begin(), samples.end()); }, data);
            },
            [this](std::string text) { errors.push_back(std::move(text)); });
        if (!stream)
            return nullptr;
        return std::move(*stream);
    }

    MemoryPlatform memory = make_memory_platform({});
    std::vector<std::vector<double>> received;
    std::vector<std::string> errors;
};

TEST_F(Microphone, DeliversFedBuffersInTheStreamsFormatOnlyWhilePlaying)
{
    memory.audio_input->set_device("Test Mic", InputConfig{2, 44100, SampleFormat::I16});
    auto device = memory.audio_input->default_device();
    ASSERT_OK(device);
    EXPECT_EQ((*device)->name(), "Test Mic");
    EXPECT_EQ((*device)->default_config()->sample_rate, 44100u);

    auto stream = build(SampleFormat::I16);
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(memory.audio_input->feed(std::vector<float>{0.5f})) << "nothing flows before play()";
    ASSERT_OK(stream->play());
    EXPECT_TRUE(memory.audio_input->streaming());
    EXPECT_EQ(memory.audio_input->stream_config()->sample_rate, 16000u);

    // Floats are scaled by 32767 and clamped, so 1.0 gives 32767, -1.0 gives -32767 and the
    // out-of-range 2.0 also gives 32767. The integers fed next already fit the stream and arrive
    // unchanged.
    EXPECT_TRUE(memory.audio_input->feed(std::vector<float>{0.0f, 1.0f, -1.0f, 2.0f}));
    EXPECT_TRUE(memory.audio_input->feed(std::vector<std::int16_t>{7, -7}));
    EXPECT_THAT(received, ElementsAre(ElementsAre(0, 32767, -32767, 32767), ElementsAre(7, -7)));

    EXPECT_TRUE(memory.audio_input->fail_stream("device unplugged"));
    EXPECT_THAT(errors, ElementsAre("device unplugged"));

    // Dropping the stream is what ends capture: later buffers are refused and the release is the
    // journal's last call.
    stream.reset();
    EXPECT_FALSE(memory.audio_input->streaming());
    EXPECT_FALSE(memory.audio_input->feed(std::vector<float>{0.5f}));
    EXPECT_EQ(memory.journal->calls().back(), "mic.release");
}

TEST_F(Microphone, ConvertsIntegerSamplesForAFloatStream)
{
    auto stream = build(SampleFormat::F32);
    ASSERT_NE(stream, nullptr);
    ASSERT_OK(stream->play());
    // In this direction the divisor is 32768, so -32768 becomes exactly -1.0 and 16384 becomes
    // 0.5. The float to integer direction scales by 32767 instead.
    EXPECT_TRUE(memory.audio_input->feed(std::vector<std::int16_t>{-32768, 16384, 0}));
    EXPECT_THAT(received, ElementsAre(ElementsAre(-1.0, 0.5, 0.0)));
}

TEST_F(Microphone, EachStepFailsThroughTheJournal)
{
    // Each scripted failure stops one build() at its own step and is then spent, which is why the
    // build after the loop succeeds.
    for (const char* call : {"mic.default_device", "mic.build_stream"}) {
        memory.journal->fail(call, "scripted");
        EXPECT_EQ(build(SampleFormat::F32), nullptr) << call;
    }
    // Set before the stream is built, but it takes effect only at play(): building succeeds, and
    // the failed play() leaves nothing streaming.
    memory.journal->fail("mic.play", "busy");
    auto stream = build(SampleFormat::F32);
    ASSERT_NE(stream, nullptr);
    const auto played = stream->play();
    ASSERT_FALSE(played.has_value());
    EXPECT_EQ(played.error(), "busy");
    EXPECT_FALSE(memory.audio_input->streaming());
    memory.journal->fail("mic.default_config", "no config");
    EXPECT_FALSE((*memory.audio_input->default_device())->default_config().has_value());
}

} // namespace
} // namespace talvine::platform::memory
