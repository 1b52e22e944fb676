// The PulseAudio microphone, a source remapped from a null sink's monitor that the test plays a
// tone into: the device's own format at 48 kHz whatever its rate, fragments that carry the tone,
// release, a server that goes, and a monitor, which is never taken for a microphone.
#include "platform/linux/audio_input.h"

#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "servers.h"
#include "support/expected.h"
#include "support/pulse_server.h"
#include "util/channel.h"

namespace talvine::platform::linux_desktop::e2e {
namespace {

using ::testing::HasSubstr;

constexpr double tone_hz = 440.0;

// One simulated device: how to create its sink with pactl, how to name its samples to pacat, and
// what the input must report for it.
struct DeviceCase {
    // Also the name of the null sink the case plays into.
    const char* name;
    // module-null-sink's arguments, and pacat's format name for the same samples.
    const char* sink_options;
    const char* pacat_format;
    InputConfig expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const DeviceCase& device, std::ostream* out)
{
    *out << device.name;
}

// The first case has a 44100 Hz device but expects 48000, so it shows that the rate is fixed while
// channels and sample format follow the device. In the second the device already runs at 48000.
const DeviceCase device_cases[] = {
    {"s16_stereo_44k1", "format=s16le channels=2 rate=44100", "s16le", {2, 48000, SampleFormat::I16}},
    {"f32_mono_48k", "format=float32le channels=1 rate=48000", "float32le", {1, 48000, SampleFormat::F32}},
};

// Runs pactl against the test server (whose address the harness put in the environment).
std::expected<Output, std::string> pactl(std::vector<std::string> args)
{
    args.insert(args.begin(), "pactl");
    return run(std::move(args));
}

// A sine at half scale in every channel, as raw samples in the device's format.
std::string tone(const InputConfig& config, double seconds)
{
    std::string bytes;
    // Thirty seconds at 48000 Hz, as play_tone asks for, are 1440000 frames; a fraction of a frame
    // is cut off.
    const auto frames = static_cast<std::size_t>(seconds * config.sample_rate);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const double value =
            0.5 * std::sin(2 * std::numbers::pi * tone_hz * static_cast<double>(frame) / config.sample_rate);
        // The same value is repeated for each channel, which gives interleaved frames and lets
        // Recording judge the first channel alone.
        for (std::uint16_t channel = 0; channel < config.channels; ++channel) {
            if (config.format == SampleFormat::I16) {
                // Scaling by 32767 keeps even a full-scale sine within 16 bits. The half-scale
                // peak is 16383.5 and rounds to 16384.
                const auto sample = static_cast<std::int16_t>(std::lround(value * 32767));
                bytes.append(reinterpret_cast<const char*>(&sample), sizeof sample);
            } else {
                const auto sample = static_cast<float>(value);
                bytes.append(reinterpret_cast<const char*>(&sample), sizeof sample);
            }
        }
    }
    return bytes;
}

// What the stream delivered: the first channel of every frame, and each block's sample count.
class Recording {
public:
    // The channel count must not be zero, because add() uses it as its step through a block.
    explicit Recording(std::uint16_t channels)
        : m_channels(channels)
    {
    }

    void add(InputData data)
    {
        // Blocks come from the stream's callback while the test polls from its own thread, so both
        // vectors are touched only under this lock.
        std::lock_guard lock(m_mutex);
        std::visit(
            [&](const auto& samples) {
                // Counts samples, not frames: a stereo block of 480 frames is stored as 960.
                m_block_sizes.push_back(samples.size());
                // Taking every m_channels-th sample, 0, 2, 4 and so on for stereo, is right only
                // if a block starts on a frame boundary; the format test checks that the sizes are
                // whole frames.
                for (std::size_t i = 0; i < samples.size(); i += m_channels)
                    m_first_channel.push_back(as_float(samples[i]));
            },
            data);
    }

    // Samples from the first loud one on; empty until there are count of them.
    std::vector<float> after_sound_starts(std::size_t count) const
    {
        std::lock_guard lock(m_mutex);
        // The threshold of 0.1 lies well below the tone's peak of 0.5 and skips the silence
        // recorded before playback starts.
        const auto loud = std::ranges::find_if(m_first_channel, [](float sample) { return std::fabs(sample) > 0.1f; });
        // With no loud sample the iterator is the end and the distance is 0, so any positive count
        // gives an empty result, which callers take as not yet.
        if (std::distance(loud, m_first_channel.end()) < static_cast<std::ptrdiff_t>(count))
            return {};
        return std::vector<float>(loud, loud + static_cast<std::ptrdiff_t>(count));
    }

    // Returns a copy, so the caller can walk the sizes while blocks are still arriving.
    std::vector<std::size_t> block_sizes() const
    {
        std::lock_guard lock(m_mutex);
        return m_block_sizes;
    }

private:
    static float as_float(float sample) { return sample; }
    // Overload resolution in add() picks this for 16-bit blocks, so both formats end up on the
    // same scale: 16384 becomes 0.5.
    static float as_float(std::int16_t sample) { return static_cast<float>(sample) / 32768.0f; }

    const std::uint16_t m_channels;
    mutable std::mutex m_mutex;
    std::vector<float> m_first_channel;
    std::vector<std::size_t> m_block_sizes;
};

// The frequency of a sine, from the time between its first and last rising zero crossing.
double frequency(const std::vector<float>& samples, std::uint32_t rate)
{
    std::optional<std::size_t> first;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Zero counts as positive, so a sample that falls exactly on the axis makes one crossing
        // and not two.
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (!first)
                first = i;
            last = i;
            ++crossings;
        }
    }
    // A single crossing spans no period, and the division below would be by zero.
    if (!first || crossings < 2)
        return 0;
    // N crossings enclose N - 1 periods. At 48000 Hz, 220 crossings spread over 23891 samples give
    // 219 * 48000 / 23891, about 440 Hz.
    return (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - *first);
}

// Throws on failure because it runs from the fixture's constructor, where GoogleTest's fatal
// assertions cannot be used.
void load_module(std::vector<std::string> args)
{
    // Copied before args is moved into pactl(), since the error text still needs it.
    const std::string module = args.front();
    args.insert(args.begin(), "load-module");
    const auto loaded = pactl(std::move(args));
    if (!loaded || loaded->status != 0)
        throw std::runtime_error("pactl could not load " + module);
}

// The harness's server with a null sink of the case's format and a microphone remapped from its
// monitor, the default source.
class PulseInputTest : public ::testing::TestWithParam<DeviceCase> {
protected:
    // The members are initialised before this body runs, so the server is already up for pactl.
    // The order below is fixed: the remapped source needs the sink's monitor, and the default can
    // only name a source that exists.
    PulseInputTest()
    {
        const std::string sink = GetParam().name;
        load_module({"module-null-sink", "sink_name=" + sink, GetParam().sink_options});
        load_module({"module-remap-source", "source_name=" + sink + ".mic", "master=" + sink + ".monitor"});
        const auto chosen = pactl({"set-default-source", sink + ".mic"});
        if (!chosen || chosen->status != 0)
            throw std::runtime_error("pactl could not make " + sink + ".mic the default source");
    }

    // Plays at the stream's rate, not the sink's: for the 44100 Hz sink the server has to resample
    // the 48000 Hz file.
    Child play_tone(const InputConfig& config)
    {
        const std::filesystem::path file = dir.path() / "tone.raw";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before pacat opens it.
        std::ofstream(file, std::ios::binary) << tone(config, 30);
        return require(Child::start(Launch{
                           .argv = {"pacat", "--playback", "--raw", std::string("--format=") + GetParam().pacat_format,
                                    "--rate=" + std::to_string(config.sample_rate),
                                    "--channels=" + std::to_string(config.channels),
                                    std::string("--device=") + GetParam().name, file.string()},
                           .log = dir.path() / "pacat.log",
                       }),
                       "pacat");
    }

    // Members are destroyed in reverse order: the input goes first, then the server, and last the
    // directory.
    TempDir dir{"mic"};
    std::unique_ptr<test::PulseServer> server = require(test::PulseServer::start("talvine_default"), "pulseaudio");
    PulseAudioInput input{util::system_clock()};
};

TEST_P(PulseInputTest, TheDefaultSourceIsRecordedInItsOwnFormatAt48kHz)
{
    auto device = input.default_device();
    ASSERT_OK(device);
    const auto config = (*device)->default_config();
    ASSERT_OK(config);
    EXPECT_EQ(config->channels, GetParam().expected.channels);
    EXPECT_EQ(config->sample_rate, GetParam().expected.sample_rate);
    EXPECT_EQ(config->format, GetParam().expected.format);

    // The recording and the channel are declared before the stream, so they outlive the callbacks
    // that use them.
    Recording recording(config->channels);
    auto errors = util::channel<std::string>();
    auto stream = (*device)->build_stream(
        *config, [&](InputData data) { recording.add(data); },
        [sender = errors.sender](std::string text) { (void)sender.send(std::move(text)); });
    ASSERT_OK(stream);
    // Recording begins before the tone does, so the first samples are silence, which
    // after_sound_starts() skips.
    ASSERT_OK((*stream)->play());
    Child pacat = play_tone(*config);

    // Half a second of the tone, judged at the rate the device claims: a wrong rate shows as a
    // wrong pitch.
    const std::size_t wanted = config->sample_rate / 2;
    std::vector<float> heard;
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (heard.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        // Asks for a tenth of a second more than is judged, 24000 + 4800 samples at 48000 Hz; the
        // extra part is the onset, which is cut off after the loop.
        heard = recording.after_sound_starts(wanted + config->sample_rate / 10);
    }
    ASSERT_FALSE(heard.empty()) << "the tone never arrived";
    heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(config->sample_rate / 10));
    // Sound taken at 44100 Hz but labelled 48000 would measure about 479 Hz, far outside the 8.8
    // Hz allowed.
    EXPECT_NEAR(frequency(heard, config->sample_rate), tone_hz, tone_hz * 0.02);
    // The projection compares magnitudes but the sample itself is returned, possibly negative,
    // hence the second fabs below.
    const float peak = std::ranges::max(heard, {}, [](float sample) { return std::fabs(sample); });
    EXPECT_NEAR(std::fabs(peak), 0.5f, 0.05f);

    const std::vector<std::size_t> blocks = recording.block_sizes();
    EXPECT_GT(blocks.size(), 10u) << "the sound came in too few blocks to be fragments";
    for (const std::size_t size : blocks)
        ASSERT_EQ(size % config->channels, 0u) << "a block holds part of a frame";
    EXPECT_FALSE(errors.receiver.try_recv().has_value());

    // Seeing one recording first gives the zero after the reset its meaning.
    ASSERT_EQ(server->client_recordings(), 1u);
    stream->reset();
    EXPECT_EQ(server->client_recordings(), 0u) << "the stream still records after it was destroyed";
}

TEST_P(PulseInputTest, NothingArrivesBeforePlayAndAServerThatGoesIsReported)
{
    auto device = input.default_device();
    ASSERT_OK(device);
    // Uses the expected format directly, without asking the device for its default.
    const InputConfig config = GetParam().expected;
    Recording recording(config.channels);
    auto errors = util::channel<std::string>();
    auto stream = (*device)->build_stream(
        config, [&](InputData data) { recording.add(data); },
        [sender = errors.sender](std::string text) { (void)sender.send(std::move(text)); });
    ASSERT_OK(stream);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(recording.block_sizes().empty()) << "blocks came before play()";

    ASSERT_OK((*stream)->play());
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    // No tone is played here; the silence of the idle sink's monitor is enough to produce blocks.
    while (recording.block_sizes().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // Makes sure the stream was really running, so the error awaited below is about losing the
    // server and not about starting up.
    ASSERT_FALSE(recording.block_sizes().empty()) << "no block arrived";

    // The user's sound server crashing.
    kill(server->pid(), SIGKILL);
    // SIGKILL leaves the server no chance to say goodbye, so the stream must notice the lost
    // connection itself and send the text through its error callback.
    const auto error = errors.receiver.recv_for(start_timeout);
    ASSERT_OK(error) << "the stream's end was not reported";
    EXPECT_THAT(*error, HasSubstr("failed"));
}

// The case's name becomes the test's suffix, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(RemappedNullSinkMonitor, PulseInputTest, ::testing::ValuesIn(device_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PulseInputWithoutMicrophoneTest, TheSinksMonitorLeftAsTheDefaultSourceIsNoInputDevice)
{
    const auto server = require(test::PulseServer::start("talvine_speakers", test::Microphone::Gone), "pulseaudio");
    const auto default_source = pactl({"get-default-source"});
    ASSERT_OK(default_source);
    // Confirms the starting point: a default source does exist and is the monitor, so the refusal
    // below is not for want of one. pactl ends its output with a newline.
    ASSERT_EQ(default_source->out, server->monitor() + "\n");
    PulseAudioInput input(util::system_clock());
    const auto device = input.default_device();
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error(), "no default input device");
    // The monitor must be turned down without a recording being left open on it.
    EXPECT_EQ(server->client_recordings(), 0u);
}

TEST(PulseInputWithoutServerTest, NoServerIsAnError)
{
    const TempDir dir("no-pulse");
    // Names a socket in a fresh directory where nothing listens, and replaces the address of any
    // earlier server.
    setenv("PULSE_SERVER", ("unix:" + (dir.path() / "nothing").string()).c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir.path() / "client.conf").c_str(), 1);
    // Without this libpulse might start a server of its own, and the connection would succeed.
    std::ofstream(dir.path() / "client.conf") << "autospawn = no\n";
    PulseAudioInput input(util::system_clock());
    const auto device = input.default_device();
    ASSERT_FALSE(device.has_value());
    EXPECT_THAT(device.error(), HasSubstr("PulseAudio"));
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e
