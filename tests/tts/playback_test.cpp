// The audio thread over the memory audio output, whose sink plays at the rate of a ManualClock:
// end of sound, pause, replacement, stop, decoding, tempo, and the refused inputs.
#include "tts/playback/playback.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory/audio.h"
#include "support/expected.h"
#include "support/tone.h"
#include "thread_clock.h"
#include "tts/codec/mp3.h"
#include "tts/codec/wav.h"
#include "tts/playback/tempo.h"
#include "util/log.h"

namespace talvine::tts::playback {

// Readable failures: gtest finds these by argument-dependent lookup.
void PrintTo(PlayResult result, std::ostream* out)
{
    switch (result) {
    case PlayResult::Finished:
        *out << "Finished";
        return;
    case PlayResult::Stopped:
        *out << "Stopped";
        return;
    case PlayResult::Failed:
        *out << "Failed";
        return;
    case PlayResult::NoOutput:
        *out << "NoOutput";
        return;
    case PlayResult::TooLong:
        *out << "TooLong";
        return;
    }
}

void PrintTo(const std::expected<PlayResult, util::OneShotError>& answer, std::ostream* out)
{
    if (answer) {
        PrintTo(*answer, out);
        return;
    }
    switch (answer.error()) {
    case util::OneShotError::Closed:
        *out << "closed";
        return;
    case util::OneShotError::Timeout:
        *out << "timeout";
        return;
    case util::OneShotError::Empty:
        *out << "empty";
        return;
    }
}

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Reply = util::OneShotReceiver<PlayResult>;

constexpr std::uint32_t rate = 24000;

std::vector<std::uint8_t> tone_wav(double seconds, double frequency = 440)
{
    return local::samples_to_wav(test::sine(frequency, rate, 1, seconds), rate);
}

std::vector<std::uint8_t> fixture(const std::string& name)
{
    std::ifstream in(std::string(TALVINE_FIXTURES) + "/" + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

util::Nanos seconds_of(std::size_t frames, std::uint32_t sample_rate)
{
    return util::Nanos(static_cast<util::Nanos::rep>(frames * 1'000'000'000ull / sample_rate));
}

class AudioThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto created = AudioPlayer::create(output, clock);
        ASSERT_OK(created);
        player.emplace(std::move(*created));
        clock.settle();
    }

    Reply play(std::vector<std::uint8_t> bytes, std::stop_token reading = {})
    {
        Reply reply = player->play(std::move(bytes), std::move(reading));
        clock.settle();
        return reply;
    }

    void send(AudioCmd command)
    {
        ASSERT_OK(player->send(std::move(command)));
        clock.settle();
    }

    platform::memory::MemoryAudioSink& sink() { return *output->sinks().at(0); }

    std::vector<platform::memory::AppendedBuffer> appended() { return sink().appended(); }

    struct Answer {
        std::expected<PlayResult, util::OneShotError> result;
        // Clock time from the call until the answer was there.
        util::Nanos after;
    };

    // Runs the clock wake-up by wake-up until the reply is answered, for at most `limit`.
    std::optional<Answer> answer_of(Reply& reply, util::Nanos limit)
    {
        const util::Nanos from = time.monotonic();
        std::optional<std::expected<PlayResult, util::OneShotError>> result;
        const auto take = [&] {
            auto got = reply.try_recv();
            if (!got && got.error() == util::OneShotError::Empty)
                return false;
            result = got;
            return true;
        };
        if (!take() && !clock.run_until(take, limit))
            return std::nullopt;
        return Answer{*result, time.monotonic() - from};
    }

    bool finishes(Reply& reply, util::Nanos limit)
    {
        const auto answer = answer_of(reply, limit);
        return answer && answer->result == PlayResult::Finished;
    }

    util::ManualClock time;
    test::ThreadClock clock{time};
    std::shared_ptr<platform::memory::Journal> journal = std::make_shared<platform::memory::Journal>(time);
    std::shared_ptr<platform::memory::MemoryAudioOutput> output =
        std::make_shared<platform::memory::MemoryAudioOutput>(journal, time);
    util::LogCapture log;
    // Last, so the thread is joined before what it uses goes.
    std::optional<AudioPlayer> player;
};

TEST_F(AudioThread, FinishedComesWithinFiftyMillisecondsOfTheSoundsEnd)
{
    // 1.01 s ends between two of the thread's 50 ms wake-ups.
    Reply reply = play(tone_wav(1.01));
    const auto answer = answer_of(reply, 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, PlayResult::Finished);
    EXPECT_GE(answer->after, 1010ms);
    EXPECT_LE(answer->after, 1060ms);
    EXPECT_EQ(log.lines().size(), 0u);
}

// The sound server goes away mid-sentence, as when it restarts: the sentence is tried again from
// its start until the server is back, each time it goes away, and fails only when it stays away.
TEST_F(AudioThread, ASentenceWhoseOutputWentAwayPlaysAgainFromItsStartOnceItIsBack)
{
    Reply reply = play(tone_wav(1.0));
    clock.run_for(400ms);
    sink().output_gone();
    EXPECT_FALSE(answer_of(reply, 4s).has_value());
    sink().output_back();
    clock.run_for(500ms);
    // Each time away has its own limit.
    sink().output_gone();
    EXPECT_FALSE(answer_of(reply, 4s).has_value());
    sink().output_back();

    const auto answer = answer_of(reply, 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, PlayResult::Finished);
    // The whole sentence once more, not what was left of it.
    EXPECT_GE(answer->after, 1000ms);
    EXPECT_LE(answer->after, 1100ms);
    const auto buffers = appended();
    ASSERT_GE(buffers.size(), 3u);
    EXPECT_EQ(buffers.back().samples, buffers.front().samples);
}

TEST_F(AudioThread, AnOutputGoneForFiveSecondsFailsTheSentenceAndTheNextPlaysOnceItIsBack)
{
    Reply reply = play(tone_wav(1.0));
    clock.run_for(400ms);
    sink().output_gone();
    const auto answer = answer_of(reply, 10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, PlayResult::Failed);
    EXPECT_GE(answer->after, output_lost_limit);
    EXPECT_LE(answer->after, output_lost_limit + 100ms);

    sink().output_back();
    Reply next = play(tone_wav(0.5));
    EXPECT_TRUE(finishes(next, 5s));
}

// The server takes the sound and stops answering: the sink stays full and nothing is heard. Only
// sound heard again ends the outage, and a pause is no outage.
TEST_F(AudioThread, AnOutputThatHoldsTheSentenceWithoutPlayingItFailsItAfterFiveSeconds)
{
    Reply reply = play(tone_wav(2.0));
    clock.run_for(400ms);
    sink().output_stalls();
    EXPECT_FALSE(answer_of(reply, 4s).has_value());
    send(audio_cmd::Pause{});
    EXPECT_FALSE(answer_of(reply, 10s).has_value());
    send(audio_cmd::Resume{});
    const auto answer = answer_of(reply, 10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, PlayResult::Failed);
    EXPECT_GE(answer->after, output_lost_limit);
    EXPECT_LE(answer->after, output_lost_limit + 100ms);
    // What it held of the failed sentence is not played when the server answers again.
    EXPECT_TRUE(sink().empty());

    sink().output_back();
    Reply next = play(tone_wav(0.5));
    EXPECT_TRUE(finishes(next, 5s));
}

TEST_F(AudioThread, APausedSentenceIsNotAnsweredUntilResumedAndPlayedOut)
{
    Reply reply = play(tone_wav(1.0));
    clock.run_for(300ms);
    send(audio_cmd::Pause{});
    EXPECT_TRUE(player->paused());
    EXPECT_FALSE(answer_of(reply, 10s).has_value());

    send(audio_cmd::Resume{});
    EXPECT_FALSE(player->paused());
    const auto answer = answer_of(reply, 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, PlayResult::Finished);
    EXPECT_GE(answer->after, 700ms);
    EXPECT_LE(answer->after, 750ms);
}

TEST_F(AudioThread, ANewPlayAnswersTheOldOneStoppedAndPlaysFromItsBeginning)
{
    const auto first = tone_wav(1.0, 440);
    const auto second = tone_wav(0.5, 660);
    Reply a = play(first);
    clock.run_for(200ms);
    Reply b = play(second);
    EXPECT_EQ(a.try_recv(), PlayResult::Stopped);

    const auto buffers = appended();
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers[1].samples.size(), 12000u);
    const auto answer = answer_of(b, 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, PlayResult::Finished);
    EXPECT_GE(answer->after, 500ms);
}

TEST_F(AudioThread, StopAnswersStoppedDropsTheSoundAndClearsThePause)
{
    Reply reply = play(tone_wav(1.0));
    send(audio_cmd::Pause{});
    send(audio_cmd::Stop{});
    EXPECT_EQ(reply.try_recv(), PlayResult::Stopped);
    EXPECT_FALSE(player->paused());
    EXPECT_TRUE(sink().empty());

    // With nothing pending a Stop answers nothing and still clears the pause.
    send(audio_cmd::Pause{});
    send(audio_cmd::Stop{});
    EXPECT_FALSE(player->paused());
}

struct Undecodable {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
};

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST_F(AudioThread, BytesThatCannotBePlayedPrintTheDecodeLineAndAnswerStopped)
{
    const auto tone = test::sine(440, rate, 1, 0.1);
    const std::vector<Undecodable> cases = {
        {"text", bytes_of("this is not audio at all"), "unrecognized format"},
        {"nothing", {}, "unrecognized format"},
        {"an empty RIFF", bytes_of(std::string("RIFF\x04\0\0\0WAVE", 12)), "WAV: no format chunk"},
        {"no channels", test::wav_file({.channels = 0}, tone), "WAV: 0 channels"},
        {"rate 0", test::wav_file({.sample_rate = 0}, tone), "WAV: sample rate 0"},
        {"8-bit samples", test::wav_file({.bits = 8}, tone), "16-bit PCM only"},
        {"float samples", test::wav_file({.format = 3, .bits = 32}, tone), "16-bit PCM only"},
        {"an ID3 tag and no frames", bytes_of(std::string("ID3\x04\0\0\0\0\0\x10 not an mp3 stream", 28)), "MP3: "},
    };
    for (const Undecodable& each : cases) {
        SCOPED_TRACE(each.name);
        const util::LogCapture lines;
        Reply reply = play(each.bytes);
        EXPECT_EQ(reply.try_recv(), PlayResult::Stopped);
        ASSERT_EQ(lines.lines().size(), 1u);
        EXPECT_EQ(lines.lines()[0].stream, util::Stream::Err);
        EXPECT_THAT(lines.err(), HasSubstr("[tts/audio] decode failed: "));
        EXPECT_THAT(lines.err(), HasSubstr(each.error));
    }
    EXPECT_TRUE(appended().empty());
}

TEST_F(AudioThread, MpThreeFromLameIsDecodedAtItsOwnRateAndChannels)
{
    struct Mp3Case {
        const char* file;
        double frequency;
        std::uint16_t channels;
        std::uint32_t sample_rate;
    };
    for (const Mp3Case& each :
         {Mp3Case{"tone_440_24k_mono.mp3", 440, 1, 24000}, Mp3Case{"tone_660_44k_stereo.mp3", 660, 2, 44100}}) {
        SCOPED_TRACE(each.file);
        const auto bytes = fixture(each.file);
        ASSERT_FALSE(bytes.empty()) << "missing fixture";
        Reply reply = play(bytes);
        const auto buffer = appended().back();
        EXPECT_EQ(buffer.channels, each.channels);
        EXPECT_EQ(buffer.sample_rate, each.sample_rate);
        const auto left = test::channel(buffer.samples, buffer.channels, 0);
        // The tone is one second long; the encoder's delay and padding are trimmed.
        EXPECT_NEAR(static_cast<double>(left.size()) / each.sample_rate, 1.0, 0.005);
        EXPECT_NEAR(test::zero_crossing_hz(left, each.sample_rate), each.frequency, each.frequency * 0.01);
        EXPECT_TRUE(finishes(reply, 5s));
    }
}

// An Info frame of LAME's whose frame count is short of the stream makes the decoder answer
// frames with no samples and no buffer at all: they add nothing (the buffer, null, went to
// memcpy, which UBSan reports).
TEST(Mp3, FramesTheDecoderAnswersWithoutABufferAddNothing)
{
    auto bytes = fixture("tone_440_24k_mono.mp3");
    const std::string_view tag = "Info";
    const auto info = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    ASSERT_NE(info, bytes.end());
    // The frame count follows the tag and its four bytes of flags, big-endian.
    const std::array<std::uint8_t, 4> two_frames = {0, 0, 0, 2};
    std::copy(two_frames.begin(), two_frames.end(), info + 8);

    const auto decoded = decode_mp3(bytes);
    ASSERT_OK(decoded);
    EXPECT_EQ(decoded->channels, 1);
    EXPECT_EQ(decoded->sample_rate, 24000u);
    EXPECT_FALSE(decoded->samples.empty());
}

// Tiny frames decode to a lot of audio: a 5 MB answer would be 22 minutes. One sentence holds at
// most ten minutes at 24 kHz, and the decoder stops at the frame that passes it.
TEST(Mp3, DecodesUpToTenMinutesAt24kHzAndNoFurther)
{
    constexpr std::size_t most = max_sentence_samples / test::silent_mp3_frame_samples;
    static_assert(most * test::silent_mp3_frame_samples == max_sentence_samples);
    const auto whole = decode_mp3(test::silent_mp3(most));
    ASSERT_OK(whole);
    EXPECT_EQ(whole->channels, 2);
    EXPECT_EQ(whole->sample_rate, 24000u);
    EXPECT_EQ(whole->samples.size(), max_sentence_samples);

    for (const std::size_t frames : {most + 1, 4 * most}) {
        SCOPED_TRACE(frames);
        const auto refused = decode_mp3(test::silent_mp3(frames));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, DecodeError::Kind::TooLong);
        EXPECT_EQ(refused.error().text(), "MP3: more than ten minutes of audio");
    }
}

TEST_F(AudioThread, ASentenceLongerThanTenMinutesIsRefusedAsTooLong)
{
    Reply reply = play(test::silent_mp3(max_sentence_samples / test::silent_mp3_frame_samples + 1));
    EXPECT_EQ(reply.try_recv(), PlayResult::TooLong);
    EXPECT_EQ(log.err(), "[tts/audio] decode failed: MP3: more than ten minutes of audio\n");
    EXPECT_TRUE(appended().empty());
}

struct SpeedCase {
    const char* name;
    std::vector<float> speeds;
    // The tempo the sentence is played at; 0 for untouched.
    double tempo;
};

TEST_F(AudioThread, SpeedChangesTheTempoAndKeepsThePitch)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::vector<SpeedCase> cases = {
        {"1.5", {1.5f}, 1.5},
        {"below the range", {0.4f}, 0.5},
        {"above the range", {7.0f}, 3.0},
        {"within 0.01 of 1", {1.005f}, 0.0},
        {"not finite, refused", {1.5f, nan, inf, -inf}, 1.5},
        {"NaN from the start", {nan}, 0.0},
    };
    const auto source = test::sine(440, rate, 1, 1.0);
    const auto wav = local::samples_to_wav(source, rate);
    const auto decoded = read_wav(wav);
    ASSERT_OK(decoded);
    for (const SpeedCase& each : cases) {
        SCOPED_TRACE(each.name);
        send(audio_cmd::SetSpeed{1.0f});
        for (float speed : each.speeds)
            send(audio_cmd::SetSpeed{speed});
        Reply reply = play(wav);
        const auto buffer = appended().back();
        EXPECT_EQ(buffer.channels, 1);
        EXPECT_EQ(buffer.sample_rate, rate);
        if (each.tempo == 0.0) {
            ASSERT_EQ(buffer.samples.size(), decoded->samples.size());
            for (std::size_t i = 0; i < buffer.samples.size(); ++i)
                ASSERT_EQ(buffer.samples[i], decoded->samples[i] / 32768.0f) << i;
        } else {
            // The tail the processor holds back is flushed out too.
            const double expected = static_cast<double>(source.size()) / each.tempo;
            EXPECT_NEAR(static_cast<double>(buffer.samples.size()), expected, expected * 0.01);
            EXPECT_NEAR(test::zero_crossing_hz(buffer.samples, rate), 440.0, 440.0 * 0.03);
        }
        const auto answer = answer_of(reply, 5s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->result, PlayResult::Finished);
        EXPECT_LE(answer->after, seconds_of(buffer.samples.size(), rate) + 50ms);
    }
}

// SoundTouch's filter asserts fewer than 16 channels, so 16 would end the process.
TEST_F(AudioThread, MoreThanFifteenChannelsPlayUntouchedButAreRefusedATempoChange)
{
    const auto wav = test::wav_file({.channels = 16}, test::sine(440, rate, 16, 0.1));
    Reply untouched = play(wav);
    ASSERT_EQ(appended().size(), 1u);
    EXPECT_EQ(appended()[0].channels, 16);

    send(audio_cmd::SetSpeed{1.5f});
    Reply faster = play(wav);
    EXPECT_EQ(untouched.try_recv(), PlayResult::Stopped);
    EXPECT_EQ(faster.try_recv(), PlayResult::Stopped);
    EXPECT_THAT(log.err(), HasSubstr("[tts/audio] decode failed: tempo: 16 channels (1 to 15 supported)"));
    EXPECT_EQ(appended().size(), 1u);
}

TEST(Tempo, RefusesWhatSoundTouchCannotTakeBeforeItSeesIt)
{
    const auto samples = test::sine(440, rate, 1, 0.1);
    struct Refused {
        std::uint16_t channels;
        std::uint32_t sample_rate;
        double tempo;
    };
    for (const Refused& each : {Refused{0, rate, 1.5}, Refused{16, rate, 1.5}, Refused{17, rate, 1.5},
                                Refused{1, 0, 1.5}, Refused{1, rate, std::nan("")}, Refused{1, rate, 0.0},
                                Refused{1, rate, std::numeric_limits<double>::infinity()}}) {
        SCOPED_TRACE(::testing::Message() << each.channels << " ch, " << each.sample_rate << " Hz, " << each.tempo);
        const auto result = change_tempo(samples, each.channels, each.sample_rate, each.tempo);
        ASSERT_FALSE(result.has_value());
        EXPECT_THAT(result.error(), HasSubstr("tempo: "));
    }
    // Fifteen channels are the most its filter takes.
    EXPECT_OK(change_tempo(test::sine(440, rate, 15, 0.1), 15, rate, 1.5));
}

TEST_F(AudioThread, APlayWhoseReadingWasStoppedIsNeverPlayed)
{
    // The reading's loop found its sentence ready, then lost the race: the reading was stopped
    // and its Stop reached the thread before the sentence did.
    std::stop_source reading;
    Reply current = play(tone_wav(1.0), reading.get_token());
    reading.request_stop();
    send(audio_cmd::Stop{});
    Reply stale = play(tone_wav(1.0), reading.get_token());
    EXPECT_EQ(current.try_recv(), PlayResult::Stopped);
    EXPECT_EQ(stale.try_recv(), PlayResult::Stopped);
    EXPECT_EQ(appended().size(), 1u);
    EXPECT_TRUE(sink().empty());

    // Nor does a stale sentence arriving later disturb the reading that replaced it.
    std::stop_source next;
    Reply fresh = play(tone_wav(0.5), next.get_token());
    journal->clear();
    Reply late = play(tone_wav(1.0), reading.get_token());
    EXPECT_EQ(late.try_recv(), PlayResult::Stopped);
    EXPECT_EQ(fresh.try_recv(), std::unexpected(util::OneShotError::Empty));
    EXPECT_EQ(journal->count("sink.stop"), 0u);
    EXPECT_EQ(appended().size(), 2u);
    EXPECT_TRUE(finishes(fresh, 5s));
}

TEST_F(AudioThread, APauseBetweenTwoSentencesOfAReadingHoldsForTheNext)
{
    std::stop_source reading;
    Reply first = play(tone_wav(0.2), reading.get_token());
    EXPECT_TRUE(finishes(first, 5s));

    // Paused while the next sentence is still being made.
    send(audio_cmd::Pause{});
    Reply second = play(tone_wav(0.5), reading.get_token());
    EXPECT_TRUE(player->paused());
    EXPECT_FALSE(sink().playing());
    EXPECT_EQ(appended().size(), 2u);
    EXPECT_FALSE(answer_of(second, 10s).has_value());

    send(audio_cmd::Resume{});
    const auto answer = answer_of(second, 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, PlayResult::Finished);
    EXPECT_GE(answer->after, 500ms);

    // A sentence of another reading starts playing: a new reading is not born paused.
    send(audio_cmd::Pause{});
    std::stop_source other;
    Reply third = play(tone_wav(0.2), other.get_token());
    EXPECT_FALSE(player->paused());
    EXPECT_TRUE(sink().playing());
    EXPECT_TRUE(finishes(third, 5s));
}

TEST_F(AudioThread, WhenEverySenderHasGoneThePendingReplyClosesAndTheThreadEnds)
{
    Reply reply = play(tone_wav(1.0));
    player.reset();
    EXPECT_EQ(reply.try_recv(), std::unexpected(util::OneShotError::Closed));
    EXPECT_TRUE(sink().released());
}

std::string current_thread_name()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Notes the name of the thread of each call, and passes it on.
class ThreadNotingSink final : public platform::AudioSink {
public:
    ThreadNotingSink(std::unique_ptr<platform::AudioSink> inner, std::function<void(std::string)> note)
        : m_inner(std::move(inner))
        , m_note(std::move(note))
    {
    }
    void append(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t sample_rate) override
    {
        m_note("append " + current_thread_name());
        m_inner->append(std::move(interleaved), channels, sample_rate);
    }
    void pause() override { m_inner->pause(); }
    void play() override { m_inner->play(); }
    void stop() override { m_inner->stop(); }
    bool empty() override { return m_inner->empty(); }
    util::Nanos played() override { return m_inner->played(); }

private:
    std::unique_ptr<platform::AudioSink> m_inner;
    std::function<void(std::string)> m_note;
};

class ThreadNotingOutput final : public platform::AudioOutput {
public:
    explicit ThreadNotingOutput(std::shared_ptr<platform::AudioOutput> inner)
        : m_inner(std::move(inner))
    {
    }
    std::expected<std::unique_ptr<platform::AudioSink>, std::string> open_default() override
    {
        note("open " + current_thread_name());
        auto sink = m_inner->open_default();
        if (!sink)
            return sink;
        return std::make_unique<ThreadNotingSink>(std::move(*sink),
                                                  [this](std::string call) { note(std::move(call)); });
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void note(std::string call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

    const std::shared_ptr<platform::AudioOutput> m_inner;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// The device is opened and fed on the audio thread, never on the thread that asks to play.
TEST_F(AudioThread, OpensAndFeedsTheDeviceOnAThreadNamedTalvineAudio)
{
    const std::string test_thread = current_thread_name();
    ASSERT_NE(test_thread, "talvine-audio");
    auto noting = std::make_shared<ThreadNotingOutput>(output);
    auto created = AudioPlayer::create(noting, clock);
    ASSERT_OK(created);
    AudioPlayer noted = std::move(*created);
    clock.settle();
    Reply reply = noted.play(tone_wav(0.1), {});
    clock.settle();
    EXPECT_THAT(noting->calls(), ::testing::ElementsAre("open talvine-audio", "append talvine-audio"));
}

// No sound server when the program starts, nor at the first sentences: each sentence tries to
// open the output once and says so when it cannot, and the first one after the server came plays.
TEST_F(AudioThread, TheOutputIsOpenedForTheFirstSentenceAndAgainForTheNextAfterItCouldNotBe)
{
    send(audio_cmd::Pause{});
    send(audio_cmd::Resume{});
    send(audio_cmd::Stop{});
    EXPECT_EQ(journal->count("audio.open_default"), 0u);
    journal->fail("audio.open_default", "no output device", 1, 2);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Reply reply = play(tone_wav(0.1));
        EXPECT_EQ(reply.try_recv(), PlayResult::NoOutput) << attempt;
    }
    EXPECT_EQ(log.err(), "[tts/audio] OutputStream init failed: no output device\n"
                         "[tts/audio] OutputStream init failed: no output device\n");

    for (int sentence = 0; sentence < 2; ++sentence) {
        Reply reply = play(tone_wav(0.3));
        EXPECT_TRUE(finishes(reply, 5s)) << sentence;
    }
    // Opened once it could be, and kept.
    EXPECT_EQ(journal->count("audio.open_default"), 3u);
    EXPECT_EQ(output->sinks().size(), 1u);
    EXPECT_EQ(appended().size(), 2u);
}

} // namespace
} // namespace talvine::tts::playback
