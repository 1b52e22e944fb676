// Dictation's two costs that the user can feel. The capture callback, run on the audio system's
// thread for every hardware buffer (48 kHz stereo, 512 frames, f32 and i16, both paths): the very
// callback each capture thread builds, called as the audio system would call it, handing its
// blocks over to a consumer that waits as the session does, against a plain copy of the same buffer
// in the same run. And the time from the session's final text to the paste, beyond the session's
// own time: release, the finishing task, the store insert, the announcement and the paste, with the
// designed pauses (100 ms before the paste, 400 ms for the application to read it) taken out by a
// clock whose sleeps cost nothing. And the cloud transcript's fold of a long stream: thirty
// thousand turns, each a partial, a longer partial and a commit, the text read after every event
// as the receive task reads it. Ends with the FIGURE lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/dictation.h"
#include "app/startup.h"
#include "platform/memory/platform.h"
#include "reporter.h"
#include "stt/capture.h"
#include "stt/cloud.h"
#include "tests/support/temp_dir.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/oneshot.h"

namespace {

using namespace talvine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t channels = 2;
constexpr std::size_t frames = 512;
constexpr std::uint32_t decim = 3; // 48 kHz
constexpr int dictations = 40;

std::vector<float> f32_buffer()
{
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01) * 0.5);
    return out;
}

std::vector<std::int16_t> i16_buffer()
{
    std::vector<std::int16_t> out;
    for (const float sample : f32_buffer())
        out.push_back(static_cast<std::int16_t>(sample * 32767));
    return out;
}

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "dictation_bench: %s\n", what);
    std::exit(1);
}

// Callbacks between two looks of the consumer. A session looks about every 10 ms, when one or two
// buffers have come; here the callbacks come back to back, so the consumer takes the batch with
// the timer stopped, and the backlog stays that of a few seconds of audio (as while an engine
// loads) instead of growing for as long as the benchmark runs.
constexpr std::int64_t batch = 256;
constexpr std::int64_t batches = 40;

// A microphone whose data callback the benchmark calls itself, as the audio system's thread would:
// the callback is the one the capture thread builds, with its conversion and its hand-off.
class BenchInput final : public platform::AudioInput {
public:
    explicit BenchInput(platform::SampleFormat format)
        : m_config{channels, 48'000, format}
    {
    }

    std::expected<std::unique_ptr<platform::InputDevice>, std::string> default_device() override
    {
        return std::make_unique<Device>(*this);
    }

    // The live stream's data callback, set while the capture thread holds its stream.
    void deliver(platform::InputData data) const { (*m_callback)(data); }

private:
    struct Device final : platform::InputDevice {
        explicit Device(BenchInput& input)
            : input(input)
        {
        }
        std::string name() override { return "Bench Microphone"; }
        std::expected<platform::InputConfig, std::string> default_config() override { return input.m_config; }
        std::expected<std::unique_ptr<platform::InputStream>, std::string> build_stream(
            const platform::InputConfig&, std::function<void(platform::InputData)> on_data,
            std::function<void(std::string)>) override
        {
            return std::make_unique<Stream>(input, std::move(on_data));
        }
        BenchInput& input;
    };
    struct Stream final : platform::InputStream {
        Stream(BenchInput& input, std::function<void(platform::InputData)> callback)
            : input(input)
            , on_data(std::move(callback))
        {
            input.m_callback = &on_data;
        }
        ~Stream() override { input.m_callback = nullptr; }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        std::expected<void, std::string> play() override { return {}; }
        BenchInput& input;
        const std::function<void(platform::InputData)> on_data;
    };

    const platform::InputConfig m_config;
    const std::function<void(platform::InputData)>* m_callback = nullptr;
};

// One capture thread of either kind on the bench microphone, with the channel its session makes,
// emptied as the session thread (50 ms waits) or the cloud stream task (10 ms waits) empties it.
template <class Block>
class Capture {
public:
    static constexpr bool on_device = std::is_same_v<Block, stt::capture::Block>;

    explicit Capture(platform::SampleFormat format)
        : m_input(std::make_shared<BenchInput>(format))
    {
        auto os = std::make_shared<platform::Platform>();
        os->audio_input = m_input;
        auto [init_tx, init_rx] = util::oneshot<stt::capture::InitResult>();
        auto [stop_tx, stop_rx] = util::oneshot<>();
        m_stop.emplace(std::move(stop_tx));
        auto blocks = util::polled_channel<Block>(stt::capture::hand_off_poll);
        m_capture = std::thread([app = platform::AppHandle(os), sender = std::move(blocks.sender),
                                 init_tx = std::move(init_tx), stop_rx = std::move(stop_rx)]() mutable {
            if constexpr (on_device) {
                std::vector<util::Sender<Block>> fan_out;
                fan_out.push_back(std::move(sender));
                stt::capture::run_mic(app, std::move(fan_out), std::move(init_tx), std::move(stop_rx));
            } else {
                stt::cloud::run_mic(app, std::move(sender), std::move(init_tx), std::move(stop_rx));
            }
        });
        const auto init = init_rx.recv();
        if (!init || !*init)
            die("the bench microphone did not open");
        m_consumer = std::thread([this, receiver = std::move(blocks.receiver)]() mutable {
            while (true) {
                auto block = receiver.recv_for(on_device ? 50ms : 10ms);
                if (block) {
                    if (m_taken.fetch_add(1) % batch == batch - 1)
                        m_taken.notify_all();
                } else if (block.error() == util::RecvTimeoutError::Closed) {
                    return;
                }
            }
        });
    }
    ~Capture()
    {
        m_stop.reset();
        m_capture.join();
        m_consumer.join();
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void deliver(platform::InputData data) const { m_input->deliver(data); }
    // Blocks until the consumer has taken count blocks in all, a multiple of batch.
    void wait_taken(std::int64_t count) const
    {
        for (std::int64_t taken = m_taken.load(); taken < count; taken = m_taken.load())
            m_taken.wait(taken);
    }

private:
    util::LogCapture m_quiet; // the capture thread's mic line
    std::shared_ptr<BenchInput> m_input;
    std::optional<util::OneShotSender<std::monostate>> m_stop;
    std::thread m_capture;
    std::atomic<std::int64_t> m_taken{0};
    std::thread m_consumer;
};

void BM_copy_f32(benchmark::State& state)
{
    const std::vector<float> buffer = f32_buffer();
    for (auto _ : state) {
        std::vector<float> copy(buffer.begin(), buffer.end());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

void BM_copy_i16(benchmark::State& state)
{
    const std::vector<std::int16_t> buffer = i16_buffer();
    for (auto _ : state) {
        std::vector<std::int16_t> copy(buffer.begin(), buffer.end());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

template <class Block, class Sample>
void capture_callbacks(benchmark::State& state, platform::SampleFormat format, const std::vector<Sample>& buffer)
{
    const Capture<Block> capture(format);
    const platform::InputData data = std::span<const Sample>(buffer);
    std::int64_t delivered = 0;
    for (auto _ : state) {
        capture.deliver(data);
        if (++delivered % batch == 0) {
            state.PauseTiming();
            capture.wait_taken(delivered);
            state.ResumeTiming();
        }
    }
}

void BM_on_device_f32(benchmark::State& state)
{
    capture_callbacks<stt::capture::Block>(state, platform::SampleFormat::F32, f32_buffer());
}

void BM_on_device_i16(benchmark::State& state)
{
    capture_callbacks<stt::capture::Block>(state, platform::SampleFormat::I16, i16_buffer());
}

void BM_cloud_f32(benchmark::State& state)
{
    capture_callbacks<stt::cloud::PcmBlock>(state, platform::SampleFormat::F32, f32_buffer());
}

void BM_cloud_i16(benchmark::State& state)
{
    capture_callbacks<stt::cloud::PcmBlock>(state, platform::SampleFormat::I16, i16_buffer());
}

// The conversion alone, without the hand-off to the session's thread.
void BM_conversion_only_f32(benchmark::State& state)
{
    const std::vector<float> buffer = f32_buffer();
    for (auto _ : state) {
        stt::capture::Block block = stt::capture::downmix_f32(buffer, channels, decim);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
}

// Real time, but every sleep returns at once and moves the clock's own time on instead.
class FreeSleepClock final : public util::Clock {
public:
    std::int64_t now_ms() override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(monotonic()).count() + 1'700'000'000'000;
    }
    util::Nanos monotonic() override { return real() + util::Nanos{m_slept.load()}; }
    void sleep_for(util::Nanos d) override { m_slept += d.count(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, util::Nanos deadline,
                    const std::function<bool()>& pred) override
    {
        const util::Nanos real_deadline = deadline - util::Nanos{m_slept.load()};
        return cv.wait_until(lock, std::chrono::steady_clock::time_point(real_deadline), pred);
    }

private:
    static util::Nanos real() { return std::chrono::steady_clock::now().time_since_epoch(); }
    std::atomic<util::Nanos::rep> m_slept{0};
};

// The receive task's work for one long stream: each event folded, then the text read.
void BM_cloud_fold_30000_turns(benchmark::State& state)
{
    using talvine::stt::cloud::NativeEvent;
    const std::pair<const char*, const char*> speech[] = {{"partial", "wor"}, {"partial", "word"}, {"commit", "word."}};
    for (auto _ : state) {
        talvine::stt::cloud::TranscriptState transcript;
        for (std::uint64_t turn = 0; turn < 30'000; ++turn) {
            for (const auto& [kind, text] : speech) {
                (void)transcript.update(NativeEvent{kind, turn, text, std::nullopt});
                benchmark::DoNotOptimize(transcript.full_text());
            }
        }
    }
}

// Milliseconds from each final text to its paste, the median of a run of dictations released on
// the memory platform with a real store.
double release_to_paste_extra_ms()
{
    const talvine::test::TempDir temp("dictation-bench");
    const fs::path& dir = temp.path();
    FreeSleepClock clock;
    auto memory = platform::memory::make_memory_platform({.data_dir = dir, .clock = &clock});
    auto store = db::Store::open(dir / "talvine.db", db::OpenDeps{*memory.keychain, *memory.random, clock});
    if (!store)
        die("the store did not open");
    memory.shell->state().manage(
        std::make_shared<AppState>(AppState{.store = *store,
                                            .clipboard_paused = std::make_shared<std::atomic<bool>>(false),
                                            .registry = std::make_shared<extensions::Registry>()}));
    std::mutex mutex;
    std::condition_variable pasted;
    std::optional<std::chrono::steady_clock::time_point> paste_at;
    memory.keys->on_paste([&] {
        std::lock_guard lock(mutex);
        paste_at = std::chrono::steady_clock::now();
        pasted.notify_all();
    });

    // The embedding worker finds no model here and says so; its lines are not the benchmark's.
    util::LogCapture quiet;
    std::vector<double> extra;
    for (int i = 0; i < dictations; ++i) {
        auto [stop_tx, stop_rx] = util::oneshot<>();
        auto [result_tx, result_rx] = util::oneshot<std::string>();
        (void)CURRENT_SESSION.replace(stt::Session{"cloud", std::move(stop_tx), std::move(result_rx)});
        on_dictate_release(memory.app);
        if (!stop_rx.recv_for(1s))
            die("the release sent no stop");
        std::unique_lock lock(mutex);
        paste_at.reset();
        const auto final_text_at = std::chrono::steady_clock::now();
        if (!std::move(result_tx).send(util::str_cat("dictated sentence number ", i)))
            die("the finishing task was not waiting");
        if (!pasted.wait_for(lock, 10s, [&] { return paste_at.has_value(); }))
            die("nothing was pasted");
        extra.push_back(std::chrono::duration<double, std::milli>(*paste_at - final_text_at).count());
    }
    std::sort(extra.begin(), extra.end());
    // Let the last paste restore and resume before the store goes.
    std::this_thread::sleep_for(200ms);
    return extra[extra.size() / 2];
}

using talvine::bench::fastest;

BENCHMARK(BM_cloud_fold_30000_turns)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_copy_f32)->Repetitions(10)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_copy_i16)->Repetitions(10)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_on_device_f32)
    ->Iterations(batch* batches)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_conversion_only_f32)->Repetitions(10)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_on_device_i16)
    ->Iterations(batch* batches)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_cloud_f32)
    ->Iterations(batch* batches)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_cloud_i16)
    ->Iterations(batch* batches)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    talvine::bench::initialize_interleaved(argc, argv);
    bench::AggregateReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto copy_f32 = reporter.nanoseconds("BM_copy_f32");
    const auto copy_i16 = reporter.nanoseconds("BM_copy_i16");
    std::optional<double> worst;
    const std::pair<const char*, const std::optional<double>*> callbacks[] = {{"BM_on_device_f32", &copy_f32},
                                                                              {"BM_cloud_f32", &copy_f32},
                                                                              {"BM_on_device_i16", &copy_i16},
                                                                              {"BM_cloud_i16", &copy_i16}};
    for (const auto& [name, copy] : callbacks) {
        const auto callback = reporter.nanoseconds(name);
        if (callback && *copy)
            worst = std::max(worst.value_or(0.0), *callback / **copy);
    }
    if (worst)
        std::printf("FIGURE capture_callback_vs_copy %.2f x\n", *worst);
    std::printf("FIGURE release_to_paste_extra_ms %.2f ms\n", release_to_paste_extra_ms());
    if (const auto fold = reporter.nanoseconds("BM_cloud_fold_30000_turns"))
        std::printf("FIGURE cloud_fold_30000_turns_ms %.1f ms\n", *fold / 1e6);
    return 0;
}
