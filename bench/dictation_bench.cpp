// Dictation's two costs that the user can feel. The capture callback, run on the audio system's
// thread for every hardware buffer (48 kHz stereo, 512 frames, f32 and i16, both paths), against
// a plain copy of the same buffer in the same run. And the time from the session's final text to
// the paste, beyond the session's own time: release, the finishing task, the store insert, the
// announcement and the paste, with the designed pauses (100 ms before the paste, 400 ms for the
// application to read it) taken out by a clock whose sleeps cost nothing. Ends with the FIGURE
// lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/dictation.h"
#include "app/startup.h"
#include "platform/memory/platform.h"
#include "reporter.h"
#include "stt/capture.h"
#include "util/channel.h"
#include "util/log.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace talvine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t channels = 2;
constexpr std::size_t frames = 512;
constexpr std::uint32_t decim = 3;  // 48 kHz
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

// The session's side of a channel, emptied as it fills, as a session thread would.
template <class Block>
class Consumer {
public:
    Consumer()
        : m_channel(util::channel<Block>())
        , m_thread([this] {
            while (m_channel.receiver.recv())
                ;
        })
    {
    }
    ~Consumer()
    {
        { auto gone = std::move(m_channel.sender); }
        m_thread.join();
    }
    const util::Sender<Block>& sender() const { return m_channel.sender; }

private:
    util::Channel<Block> m_channel;
    std::thread m_thread;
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

void BM_on_device_f32(benchmark::State& state)
{
    const std::vector<float> buffer = f32_buffer();
    Consumer<stt::capture::Block> session;
    for (auto _ : state)
        (void)session.sender().send(stt::capture::downmix_f32(buffer, channels, decim));
}

// The conversion alone, without the hand-off to the session's thread: what the callback costs
// beyond it is the channel, whose send wakes the waiting consumer.
void BM_conversion_only_f32(benchmark::State& state)
{
    const std::vector<float> buffer = f32_buffer();
    for (auto _ : state) {
        stt::capture::Block block = stt::capture::downmix_f32(buffer, channels, decim);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
}

void BM_on_device_i16(benchmark::State& state)
{
    const std::vector<std::int16_t> buffer = i16_buffer();
    Consumer<stt::capture::Block> session;
    for (auto _ : state)
        (void)session.sender().send(stt::capture::downmix_i16(buffer, channels, decim));
}

void BM_cloud_f32(benchmark::State& state)
{
    const std::vector<float> buffer = f32_buffer();
    Consumer<stt::cloud::PcmBlock> stream;
    for (auto _ : state)
        stt::cloud::push_f32_to_pcm(buffer, channels, decim, stream.sender());
}

void BM_cloud_i16(benchmark::State& state)
{
    const std::vector<std::int16_t> buffer = i16_buffer();
    Consumer<stt::cloud::PcmBlock> stream;
    for (auto _ : state)
        stt::cloud::push_i16_to_pcm(buffer, channels, decim, stream.sender());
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

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "dictation_bench: %s\n", what);
    std::exit(1);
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
    memory.shell->state().manage(std::make_shared<AppState>(AppState{.store = *store,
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

double fastest(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_copy_f32)->Repetitions(10)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_copy_i16)->Repetitions(10)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_on_device_f32)->Repetitions(10)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_conversion_only_f32)->Repetitions(10)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_on_device_i16)->Repetitions(10)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_cloud_f32)->Repetitions(10)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_cloud_i16)->Repetitions(10)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int arg_count = static_cast<int>(args.size());
    benchmark::Initialize(&arg_count, args.data());
    bench::AggregateReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto copy_f32 = reporter.nanoseconds("BM_copy_f32");
    const auto copy_i16 = reporter.nanoseconds("BM_copy_i16");
    std::optional<double> worst;
    const std::pair<const char*, const std::optional<double>*> callbacks[] = {
        {"BM_on_device_f32", &copy_f32}, {"BM_cloud_f32", &copy_f32}, {"BM_on_device_i16", &copy_i16},
        {"BM_cloud_i16", &copy_i16}};
    for (const auto& [name, copy] : callbacks) {
        const auto callback = reporter.nanoseconds(name);
        if (callback && *copy)
            worst = std::max(worst.value_or(0.0), *callback / **copy);
    }
    if (worst)
        std::printf("FIGURE capture_callback_vs_copy %.2f x\n", *worst);
    std::printf("FIGURE release_to_paste_extra_ms %.2f ms\n", release_to_paste_extra_ms());
    return 0;
}
