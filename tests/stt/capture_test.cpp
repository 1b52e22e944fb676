// Microphone capture on the memory microphone: the kept frames and the four conversions, every
// init failure text, and the capture threads' course from init to release.
#include "stt/capture.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory/platform.h"
#include "support/expected.h"
#include "util/log.h"

namespace talvine::stt {
namespace {

using namespace std::chrono_literals;
using capture::downmix_f32;
using capture::downmix_i16;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::InputConfig;
using platform::SampleFormat;

// Longest wait for something another thread has to deliver. A wait ends as soon as the value
// arrives, so a passing run does not spend it.
constexpr auto patience = 10s;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Joins each pair of bytes into one sample, low byte first, so the tests can compare numbers. The
// bytes 0xfe 0xff give 0xfffe, which the cast turns into -2.
std::vector<std::int16_t> pcm_values(const cloud::PcmBlock& bytes)
{
    std::vector<std::int16_t> values;
    // Testing i + 1 leaves out an odd last byte, and an empty block needs no subtraction from an
    // unsigned size of zero.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        values.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return values;
}

// The conversion hands over its block by sending it, so it gets a channel of its own here. The
// send has happened by the time the push returns, and try_recv therefore finds the block without
// waiting.
std::vector<std::int16_t> pcm_of_f32(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t decim)
{
    auto [sender, receiver] = util::channel<cloud::PcmBlock>();
    cloud::push_f32_to_pcm(samples, channels, decim, sender);
    return pcm_values(receiver.try_recv().value());
}

std::vector<std::int16_t> pcm_of_i16(const std::vector<std::int16_t>& samples, std::uint16_t channels,
                                     std::uint32_t decim)
{
    auto [sender, receiver] = util::channel<cloud::PcmBlock>();
    cloud::push_i16_to_pcm(samples, channels, decim, sender);
    return pcm_values(receiver.try_recv().value());
}

TEST(Decimation, IsTheWholeRatioToSixteenKilohertzAndAtLeastOne)
{
    // The division drops the remainder: 44100 / 16000 is 2.76 and gives 2, 22050 gives 1. Rates
    // below 16000 would give 0, which cannot serve as a step between kept frames, so they are
    // raised to 1, and so is a rate of 0.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{48000, 3}, {44100, 2}, {32000, 2}, {96000, 6},
                                                             {22050, 1}, {16000, 1}, {8000, 1},  {0, 1}};
    for (const auto& [rate, decim] : cases)
        EXPECT_EQ(capture::decimation(rate), decim) << rate;
}

TEST(Downmix, StereoAt48kKeepsEveryThirdFrameAsTheMeanOfItsChannels)
{
    std::vector<float> buffer(1024);
    // Left and right differ in sign and size, so the mean cannot be mistaken for one channel:
    // frame 3 holds 6 and -3.5 (over 2048), whose mean is 1.25. Dividing by a power of two keeps
    // each value exact, which allows the comparison with == below.
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = (i % 2 == 0 ? static_cast<float>(i) : -static_cast<float>(i) / 2) / 2048.0f;
    const capture::Block block = downmix_f32(buffer, 2, 3);
    // 1024 samples are 512 stereo frames. Frames 0, 3, 6 up to 510 are kept, which makes 171.
    ASSERT_EQ(block.size(), 171u);
    for (std::size_t k = 0; k < block.size(); ++k) {
        const std::size_t frame = 3 * k;
        const float expected = (buffer[2 * frame] + buffer[2 * frame + 1]) / 2.0f;
        ASSERT_EQ(block[k], expected) << "kept frame " << k << " is frame " << frame;
    }
    const std::vector<std::int16_t> pcm = pcm_of_f32(buffer, 2, 3);
    ASSERT_EQ(pcm.size(), 171u);
    // Kept frame 10 is frame 30, samples 60 and 61: (60 - 30.5) / 2 is 14.75, over 2048 and times
    // 32767 is 235.99. The cast truncates it to 235, where rounding would give 236.
    EXPECT_EQ(pcm[10], static_cast<std::int16_t>(block[10] * 32767.0f));
}

TEST(Downmix, KeptFramesFollowTheRateAndIgnoreATrailingPartialFrame)
{
    // Sixteenths, so every mean below is exact.
    std::vector<float> ramp;
    for (int i = 0; i < 9; ++i)
        ramp.push_back(static_cast<float>(i) / 16);
    struct Case {
        std::uint16_t channels;
        std::uint32_t decim;
        std::vector<float> kept; // in sixteenths
    };
    // The nine samples are split by the channel count first and thinned afterwards. With 3
    // channels and a step of 2, frames 0 and 2 remain: (0 + 1 + 2) / 3 is 1 and (6 + 7 + 8) / 3 is
    // 7. With 2 channels there are four whole frames, so a step of 5 leaves frame 0 alone.
    const Case cases[] = {
        {1, 2, {0, 2, 4, 6, 8}},             // mono 44.1 kHz: every second frame
        {1, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}}, // 16 or 22.05 kHz: every frame
        {2, 1, {0.5, 2.5, 4.5, 6.5}},        // the ninth sample is part of a frame, left out
        {3, 2, {1, 7}},                      // frames at samples 0 and 6
        {2, 5, {0.5}},                       // the frame at 10 does not exist
    };
    for (const Case& c : cases) {
        std::vector<float> expected;
        for (float v : c.kept)
            expected.push_back(v / 16);
        EXPECT_THAT(downmix_f32(ramp, c.channels, c.decim), ElementsAreArray(expected))
            << c.channels << " channels, decim " << c.decim;
    }
}

// Each case is one frame with a step of 1, so either path must give exactly one value. The
// on-device path keeps floats and the cloud path makes 16-bit integers, which is why one frame has
// two expected results.
TEST(Downmix, ClampsAndScalesEachFormatAsItsPathRequires)
{
    struct F32Case {
        std::vector<float> frame;
        float on_device;
        std::int16_t cloud;
    };
    // Truncation goes toward zero on both sides: -0.125 × 32767 is -4095.875 and becomes -4095,
    // not -4096. The sum of inf and -inf is itself not a number, so silence is expected there too.
    const F32Case f32_cases[] = {
        {{1.5f}, 1.0f, 32767},
        {{-1.0f}, -1.0f, -32767}, // full scale -1.0 is -32767, not -32768
        {{-3.0f, -1.0f}, -1.0f, -32767},
        {{0.5f, -0.25f}, 0.125f, 4095}, // 0.125 × 32767 = 4095.875, truncated
        {{-0.5f, 0.25f}, -0.125f, -4095},
        {{inf}, 1.0f, 32767},
        {{nan}, 0.0f, 0}, // a sample that is not a number is silence, never an integer cast
        {{inf, -inf}, 0.0f, 0},
    };
    for (const F32Case& c : f32_cases) {
        const auto channels = static_cast<std::uint16_t>(c.frame.size());
        EXPECT_THAT(downmix_f32(c.frame, channels, 1), ElementsAre(c.on_device)) << c.frame[0];
        EXPECT_THAT(pcm_of_f32(c.frame, channels, 1), ElementsAre(c.cloud)) << c.frame[0];
    }

    struct I16Case {
        std::vector<std::int16_t> frame;
        float on_device;
        std::int16_t cloud;
    };
    // On the device the mean is taken in floats and divided by 32768, so {1, 2} keeps its half.
    // The cloud path stays in integers without scaling, so -32768 passes through, unlike a float
    // of -1.0. Two samples of -32768 add up to -65536, so the sum needs a type wider than 16 bits.
    const I16Case i16_cases[] = {
        {{-32768, -32768}, -1.0f, -32768},
        {{1, 2}, 1.5f / 32768.0f, 1},     // the integer mean truncates
        {{-1, -2}, -1.5f / 32768.0f, -1}, // toward zero: -3 / 2 is -1
        {{32767, 32767}, 32767.0f / 32768.0f, 32767},
        {{7}, 7.0f / 32768.0f, 7},
    };
    for (const I16Case& c : i16_cases) {
        const auto channels = static_cast<std::uint16_t>(c.frame.size());
        EXPECT_THAT(downmix_i16(c.frame, channels, 1), ElementsAre(c.on_device)) << c.frame[0];
        EXPECT_THAT(pcm_of_i16(c.frame, channels, 1), ElementsAre(c.cloud)) << c.frame[0];
    }
}

TEST(Downmix, ABufferShorterThanAFrameYieldsAnEmptyBlockThatIsStillSent)
{
    // One sample is half a stereo frame, and there is nothing to average it with.
    EXPECT_THAT(downmix_f32(std::vector<float>{0.5f}, 2, 3), IsEmpty());
    EXPECT_THAT(downmix_i16(std::vector<std::int16_t>{}, 1, 1), IsEmpty());
    auto [sender, receiver] = util::channel<cloud::PcmBlock>();
    cloud::push_i16_to_pcm(std::vector<std::int16_t>{5}, 2, 1, sender);
    // The receive must succeed with an empty block instead of reporting that nothing was sent: a
    // buffer gives one message even when it holds no whole frame.
    const auto sent = receiver.try_recv();
    ASSERT_OK(sent);
    EXPECT_THAT(*sent, IsEmpty());
}

TEST(Downmix, PcmIsLittleEndian)
{
    auto [sender, receiver] = util::channel<cloud::PcmBlock>();
    // 0x1234 shows the order of the bytes, and -2, which is 0xfffe, shows that the sign survives
    // the split.
    cloud::push_i16_to_pcm(std::vector<std::int16_t>{0x1234, -2}, 1, 1, sender);
    EXPECT_THAT(receiver.try_recv().value(), ElementsAre(0x34, 0x12, 0xfe, 0xff));
}

// One capture thread on the memory microphone, with its channels.
class CaptureThread : public ::testing::Test {
protected:
    // The stop sender has to go before the join: a running capture thread ends on a stop or on the
    // loss of its sender, and the join would otherwise wait without end. The thread may never have
    // been started or may have been joined by the test, hence the check.
    ~CaptureThread() override
    {
        stop_tx.reset();
        if (thread.joinable())
            thread.join();
    }

    // Makes a new pair of one-shots for each start. The fixture keeps the init receiver and the
    // stop sender, and the thread takes the other ends. The block sender moves along with them, so
    // a second start needs a new channel in blocks first.
    void start_on_device()
    {
        auto [init, init_rx] = util::oneshot<capture::InitResult>();
        auto [stop, stop_rx] = util::oneshot<>();
        init_receiver.emplace(std::move(init_rx));
        stop_tx.emplace(std::move(stop));
        std::vector<util::Sender<capture::Block>> fan_out;
        fan_out.push_back(std::move(blocks.sender));
        // The thread owns what it captures, and the lambda is mutable because run_mic takes the
        // senders and receivers by move.
        thread = std::jthread([app = memory.app, fan_out = std::move(fan_out), init = std::move(init),
                               stop_rx = std::move(stop_rx)]() mutable {
            capture::run_mic(app, std::move(fan_out), std::move(init), std::move(stop_rx));
        });
    }

    // The same hand-over as on the device, except that the cloud path takes a single PCM sender
    // and no list of them.
    void start_cloud()
    {
        auto [init, init_rx] = util::oneshot<capture::InitResult>();
        auto [stop, stop_rx] = util::oneshot<>();
        init_receiver.emplace(std::move(init_rx));
        stop_tx.emplace(std::move(stop));
        thread = std::jthread([app = memory.app, pcm = std::move(pcm.sender), init = std::move(init),
                               stop_rx = std::move(stop_rx)]() mutable {
            cloud::run_mic(app, std::move(pcm), std::move(init), std::move(stop_rx));
        });
    }

    // Turns a missing report into an ordinary init error, so a test compares one value and a
    // thread that stays silent shows up as readable text.
    capture::InitResult init()
    {
        const auto result = init_receiver->recv_for(patience);
        if (!result)
            return std::unexpected(std::string("no init report"));
        return *result;
    }

    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({});
    util::LogCapture log;
    util::Channel<capture::Block> blocks = util::channel<capture::Block>();
    util::Channel<cloud::PcmBlock> pcm = util::channel<cloud::PcmBlock>();
    // Both are empty until a start fills them, and a later start replaces what the earlier one
    // left.
    std::optional<util::OneShotReceiver<capture::InitResult>> init_receiver;
    std::optional<util::OneShotSender<std::monostate>> stop_tx;
    std::jthread thread;
};

// Each failure goes through a thread of its own, and the text must come out of the init report,
// not just the log.
TEST_F(CaptureThread, InitFailuresAreReportedWithTheirTexts)
{
    struct Case {
        const char* name;
        std::function<void(platform::memory::MemoryPlatform&)> script;
        std::string text;
    };
    // The first two cases fail the same call. The text "no default input device" is passed on as
    // it is, while another error from that call gets it as a prefix, so the words do not appear
    // twice.
    const Case cases[] = {
        {"no device", [](auto& m) { m.journal->fail("mic.default_device", "no default input device"); },
         "no default input device"},
        {"no server", [](auto& m) { m.journal->fail("mic.default_device", "cannot connect"); },
         "no default input device: cannot connect"},
        {"config", [](auto& m) { m.journal->fail("mic.default_config", "busy"); }, "default_input_config: busy"},
        {"no channels",
         [](auto& m) {
             // The query itself succeeds here. Zero channels would leave frames of no samples,
             // with no mean to take.
             m.audio_input->set_device("Mic", InputConfig{0, 48000, SampleFormat::F32});
         },
         "default_input_config: the device reports 0 channels"},
        {"I32",
         [](auto& m) {
             // Reading the configuration works, but the conversions take f32 and i16 samples, so
             // the format has to be refused before a stream is built.
             m.audio_input->set_device("Mic", InputConfig{1, 48000, SampleFormat::I32});
         },
         "unsupported sample format: I32"},
        {"build", [](auto& m) { m.journal->fail("mic.build_stream", "device busy"); },
         "build_input_stream: device busy"},
        {"play", [](auto& m) { m.journal->fail("mic.play", "cannot start"); }, "stream play: cannot start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new platform per case keeps one case's scripted failure out of the next. The script
        // must run before the thread starts, as the thread goes straight to the device.
        memory = platform::memory::make_memory_platform({});
        c.script(memory);
        blocks = util::channel<capture::Block>();
        start_on_device();
        EXPECT_EQ(init(), std::unexpected(c.text));
        // No stop was sent, so the join also shows that a failed init ends the thread by itself.
        // Joining first makes the closed channel below a certainty and not a race.
        thread.join();
        // The thread ended and let its sender go; no stream was left open.
        EXPECT_EQ(blocks.receiver.try_recv().error(), util::TryRecvError::Closed);
        EXPECT_FALSE(memory.audio_input->streaming());
    }
}

TEST_F(CaptureThread, AnOnDeviceThreadDeliversOneBlockPerBufferUntilStopped)
{
    memory.audio_input->set_device("Mic", InputConfig{2, 48000, SampleFormat::I16});
    start_on_device();
    ASSERT_EQ(init(), capture::InitResult{});
    EXPECT_THAT(log.out(), HasSubstr("[stt] mic: 2ch @ 48000Hz, I16, decim=3\n"));

    // Four stereo frames at a step of 3 keep frames 0 and 3: 16384 / 32768 is 0.5, and the last
    // frame gives -0.5.
    ASSERT_TRUE(memory.audio_input->feed(std::vector<std::int16_t>{16384, 16384, 0, 0, 0, 0, -16384, -16384}));
    // Half a frame still counts as a buffer, so the session receives an empty block for it.
    ASSERT_TRUE(memory.audio_input->feed(std::vector<std::int16_t>{1}));
    EXPECT_THAT(blocks.receiver.recv_for(patience).value(), ElementsAre(0.5f, -0.5f));
    EXPECT_THAT(blocks.receiver.recv_for(patience).value(), IsEmpty());

    // The init report can be given only once and is used up by now, so an error of the running
    // stream goes to the log.
    ASSERT_TRUE(memory.audio_input->fail_stream("device unplugged"));
    EXPECT_THAT(log.err(), HasSubstr("[stt] audio input error: device unplugged\n"));

    (void)std::move(*stop_tx).send();
    // The release drops the callback's sender, which closes the channel for the session.
    EXPECT_EQ(blocks.receiver.recv_for(patience).error(), util::RecvTimeoutError::Closed);
    EXPECT_EQ(memory.journal->count("mic.release"), 1u);
}

TEST_F(CaptureThread, ACloudThreadDeliversPcmAndStopsWhenItsStopSenderGoes)
{
    // 44100 Hz gives a step of 2, so samples 0 and 2 of the buffer below are kept and 0.9 is
    // passed over. 0.5 × 32767 is 16383.5, truncated to 16383.
    memory.audio_input->set_device("Mic", InputConfig{1, 44100, SampleFormat::F32});
    start_cloud();
    ASSERT_EQ(init(), capture::InitResult{});
    EXPECT_THAT(log.out(), HasSubstr("[dictate] mic: 1ch @ 44100Hz, format=F32, decim=2\n"));

    ASSERT_TRUE(memory.audio_input->feed(std::vector<float>{0.5f, 0.9f, -0.5f}));
    EXPECT_THAT(pcm_values(pcm.receiver.recv_for(patience).value()), ElementsAre(16383, -16383));
    ASSERT_TRUE(memory.audio_input->fail_stream("overrun"));
    EXPECT_THAT(log.err(), HasSubstr("[dictate] stream error: overrun\n"));

    // Nothing is sent here. Losing the sender must end the thread just as a stop does, since an
    // owner that goes away may never send one.
    stop_tx.reset();
    EXPECT_EQ(pcm.receiver.recv_for(patience).error(), util::RecvTimeoutError::Closed);
    EXPECT_FALSE(memory.audio_input->streaming());
}

} // namespace
} // namespace talvine::stt
