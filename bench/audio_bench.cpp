// The audio thread's start of a sentence: from Play to the first samples queued on the sink, for
// an 8 s 24 kHz sentence as WAV and as MP3 (made by lame), at speeds 1.0, 1.5 and 3.0. The whole
// sentence is decoded and, off speed 1.0, tempo-processed before it is queued, so this is the
// cost of that work; the CPU it takes is given per second of the sentence's audio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "tests/support/temp_dir.h"
#include "tts/codec/wav.h"
#include "tts/playback/playback.h"
#include "util/channel.h"
#include "util/clock.h"

// Measures how long the audio player takes from a play request to its first queued samples. The
// program builds one sentence, encodes it in two formats and registers a benchmark for each
// pairing of format and speed. Each benchmark runs a real player on an output whose sink sends a
// clock reading back over a channel, and the benchmark thread subtracts its own start time.
// Results collect in a global map, which main reads only after the benchmarks have run. The MP3
// encoder must be on the PATH, or the program exits before measuring.
extern char** environ;

namespace {

using namespace talvine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t rate = 24000;
constexpr double sentence_seconds = 8.0;
// An odd count gives the median a true middle: of 15 sorted values it is the one at index 7.
constexpr int plays_per_case = 15;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "audio_bench: %s\n", what.c_str());
    std::exit(1);
}

// Voice-like test audio: a 140 Hz buzz with harmonics, its loudness rising and falling at
// syllable rate.
std::vector<float> sentence()
{
    const auto frames = static_cast<std::size_t>(sentence_seconds * rate);
    std::vector<float> out(frames);
    // The harmonics sum to at most 1 + 1/2 + ... + 1/8, about 2.72, and the loudness stays between
    // 0 and 1. Scaled by 0.2, a sample therefore never passes about 0.55, well inside full scale.
    // The whole sentence is 8 × 24,000 = 192,000 mono frames.
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        double buzz = 0;
        for (int harmonic = 1; harmonic <= 8; ++harmonic)
            buzz += std::sin(2 * std::numbers::pi * 140 * harmonic * t) / harmonic;
        const double syllables = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
        out[i] = static_cast<float>(0.2 * buzz * syllables);
    }
    return out;
}

std::vector<std::uint8_t> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> encode_mp3(const std::vector<std::uint8_t>& wav)
{
    const talvine::test::TempDir temp("audio-bench");
    const fs::path& dir = temp.path();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the encoder opens the file.
    std::ofstream(dir / "sentence.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    const std::string in = (dir / "sentence.wav").string();
    const std::string out = (dir / "sentence.mp3").string();
    std::vector<std::string> argv = {"lame", "--quiet", "-b", "64", in, out};
    // These pointers refer to the strings in argv, which must stay alive and unresized until the
    // spawn. The spawn also needs the closing null pointer to find the end of the list.
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // Returns an error number directly rather than through errno, so anything but zero means that
    // no child was started and there is nothing to wait for.
    if (posix_spawnp(&pid, "lame", nullptr, nullptr, args.data(), environ) != 0)
        die("cannot start lame");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("lame failed");
    return read_file(out);
}

// A sink that tells when its first samples arrive and plays nothing, so each sentence is
// finished as soon as it has been queued.
class TimingSink final : public platform::AudioSink {
public:
    explicit TimingSink(util::Sender<util::Nanos> queued)
        : m_queued(std::move(queued))
    {
    }
    // Runs on the player's side and reads the same monotonic clock as play_sentences, so the two
    // readings can be subtracted. The samples themselves are dropped.
    void append(std::vector<float>, std::uint16_t, std::uint32_t) override
    {
        (void)m_queued.send(util::system_clock().monotonic());
    }
    void pause() override {}
    void play() override {}
    void stop() override {}
    bool empty() override { return true; }
    util::Nanos played() override { return util::Nanos{0}; }

private:
    util::Sender<util::Nanos> m_queued;
};

class TimingOutput final : public platform::AudioOutput {
public:
    explicit TimingOutput(util::Sender<util::Nanos> queued)
        : m_queued(std::move(queued))
    {
    }
    std::expected<std::unique_ptr<platform::AudioSink>, std::string> open_default() override
    {
        // Copies the sender rather than moving it, so the output can open another sink that
        // reports to the same channel.
        return std::make_unique<TimingSink>(m_queued);
    }

private:
    util::Sender<util::Nanos> m_queued;
};

// User plus system time of the whole process, so decoding done on the player's own thread counts
// although the benchmark thread is the one asking.
double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Results {
    std::vector<double> first_ms;
    double cpu_per_audio_s = 0;
};

// Map nodes do not move when more are inserted, so the reference each registered benchmark keeps
// to its slot stays valid.
std::map<std::string, Results> results;

// Runs one case on a single player: the speed is sent once, before the first sentence, and player
// creation falls outside the CPU figure. Each pass waits for the sink's time, sends Stop and then
// waits for the reply, so one sentence is answered before the next begins.
void play_sentences(benchmark::State& state, const std::vector<std::uint8_t>& bytes, float speed, Results& out)
{
    auto [sender, queued] = util::channel<util::Nanos>();
    auto player =
        tts::playback::AudioPlayer::create(std::make_shared<TimingOutput>(std::move(sender)), util::system_clock());
    if (!player)
        die(player.error());
    (void)player->send(tts::playback::audio_cmd::SetSpeed{speed});
    util::Clock& clock = util::system_clock();
    const double cpu_before = cpu_seconds();
    for (auto _ : state) {
        const util::Nanos start = clock.monotonic();
        auto reply = player->play(bytes, {});
        const auto at = queued.recv();
        if (!at)
            die("the sink saw no samples");
        const double ms = std::chrono::duration<double, std::milli>(*at - start).count();
        // The library takes seconds here: 12.5 ms is passed as 0.0125. Only the wait for the first
        // samples is reported, not the stop that follows.
        state.SetIterationTime(ms / 1000.0);
        out.first_ms.push_back(ms);
        (void)player->send(tts::playback::audio_cmd::Stop{});
        if (reply.recv() != tts::playback::PlayResult::Stopped)
            die("the sentence was not answered");
    }
    // Divides by the sentence's own length, not the shorter playing time at higher speeds. Fifteen
    // plays are 120 s of audio, so 0.6 s of CPU gives 0.005. The CPU spent on stopping is
    // included.
    out.cpu_per_audio_s = (cpu_seconds() - cpu_before) / (static_cast<double>(state.iterations()) * sentence_seconds);
}

// Takes a copy, so the caller's order is kept. The list must not be empty, which main checks
// first; for an even count this picks the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const auto wav = tts::local::samples_to_wav(sentence(), rate);
    const auto mp3 = encode_mp3(wav);
    const std::vector<std::pair<std::string, const std::vector<std::uint8_t>*>> formats = {{"wav", &wav},
                                                                                           {"mp3", &mp3}};
    for (const auto& [format, bytes] : formats) {
        for (const float speed : {1.0f, 1.5f, 3.0f}) {
            // to_string gives six decimals, so 1.5 becomes "1.500000" and its first three
            // characters, "1.5", go into the name.
            const std::string name = "audio_first/" + format + "/" + std::to_string(speed).substr(0, 3);
            // The slot is created at registration, so a case left out by a command-line filter
            // still has one. It stays empty and is skipped in the report.
            Results& slot = results[name];
            benchmark::RegisterBenchmark(name.c_str(),
                                         [bytes = bytes, speed, &slot](benchmark::State& state) {
                                             // Starts from empty, so if the case is run more than
                                             // once the last run replaces the earlier ones instead
                                             // of mixing with them. The captured pointer refers to
                                             // wav or mp3 in main, which outlive the runs.
                                             slot = Results{};
                                             play_sentences(state, *bytes, speed, slot);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(plays_per_case);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    double worst_first = 0;
    double worst_cpu = 0;
    for (const auto& [name, each] : results) {
        if (each.first_ms.empty())
            continue;
        // The two maxima are taken separately, so the slowest start and the highest CPU cost may
        // come from different cases.
        worst_first = std::max(worst_first, median(each.first_ms));
        worst_cpu = std::max(worst_cpu, each.cpu_per_audio_s);
        std::printf("%s: median %.2f ms to first audio, %.4f CPU-s per audio-s\n", name.c_str(), median(each.first_ms),
                    each.cpu_per_audio_s);
    }
    std::printf("FIGURE audio_first_ms_max %.2f ms\n", worst_first);
    std::printf("FIGURE audio_cpu_per_audio_s %.4f s/s\n", worst_cpu);
    return 0;
}
