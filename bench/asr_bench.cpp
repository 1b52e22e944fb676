// The on-device recogniser's own cost, on one core. The whole log-mel path over 60 s of 16 kHz
// audio against only the KissFFT calls on the same frames; and one 560 ms chunk pushed into the
// on-device engine against the model runs it makes (one encoder step, seven decoder-joint steps of the
// quiet model from tests/osprine/make_transducer.py), the difference being the work outside the
// models. Ends with the FIGURE lines.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "generated_dir.h"
#include "osprine_asr/osprine_asr.h"
#include "reporter.h"
#include "stt/local.h"

namespace {

using namespace osprine_asr;

constexpr std::size_t minute = 60 * audio::sample_rate;

[[noreturn]] void fail(const std::string& why)
{
    talvine::bench::fail("asr_bench", why);
}

std::vector<float> noise(std::size_t length)
{
    std::vector<float> x(length);
    std::uint32_t seed = 20;
    for (float& sample : x) {
        seed = seed * 1664525u + 1013904223u;
        sample = (static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) - 0.5f) * 0.2f;
    }
    return x;
}

// Pins the process to the first CPU it may use, so the figures are those of one core.
void pin_to_one_core()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof(one), &one);
            return;
        }
    }
}

const std::vector<float>& minute_of_audio()
{
    static const std::vector<float> samples = noise(minute);
    return samples;
}

const audio::Matrix& filterbank()
{
    static const audio::Matrix fb = audio::create_mel_filterbank(audio::n_fft, audio::n_mels, audio::sample_rate);
    return fb;
}

void BM_log_mel_60s(benchmark::State& state)
{
    for (auto _ : state) {
        auto mel = audio::log_mel_spectrogram(filterbank(), minute_of_audio());
        benchmark::DoNotOptimize(mel);
    }
}

// The frames the log-mel path transforms, windowed in advance; only the transforms are timed.
void BM_fft_only_60s(benchmark::State& state)
{
    auto plan = audio::FftPlan::forward(audio::n_fft);
    if (!plan)
        fail(plan.error().display());
    const std::size_t frames = minute / audio::hop_length + 1;
    std::vector<float> windowed(frames * audio::n_fft);
    const std::vector<float>& x = minute_of_audio();
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t i = 0; i < audio::win_length; ++i) {
            const std::size_t at = t * audio::hop_length + i;
            if (at >= audio::n_fft / 2 && at - audio::n_fft / 2 < x.size())
                windowed[t * audio::n_fft + i] = x[at - audio::n_fft / 2] * 0.5f;
        }
    }
    std::vector<std::complex<float>> bins(audio::n_fft / 2 + 1);
    for (auto _ : state) {
        for (std::size_t t = 0; t < frames; ++t) {
            plan->transform(std::span<const float>(windowed).subspan(t * audio::n_fft, audio::n_fft), bins);
            benchmark::DoNotOptimize(bins.data());
        }
    }
}

std::optional<nemotron::NemotronHandle> quiet_model;

// One 560 ms block after another into the on-device engine, as a dictation session pushes them:
// the quiet test, features over the retained buffer, the chunk, one encoder step, decoding,
// trimming and the running text.
void BM_chunk_engine(benchmark::State& state)
{
    talvine::stt::local::TransducerEngine engine(*quiet_model);
    const std::vector<float> chunk = noise(talvine::stt::local::chunk_samples);
    for (int warm = 0; warm < 4; ++warm)
        (void)engine.push(chunk);
    for (auto _ : state) {
        auto text = engine.push(chunk);
        if (!text)
            fail("a chunk was not decoded");
        benchmark::DoNotOptimize(text);
    }
}

// The model runs of one chunk alone: one encoder step and a blank decision for each of its
// seven frames.
void BM_chunk_models(benchmark::State& state)
{
    model_nemotron::NemotronModel& model = quiet_model->model->model;
    const model_nemotron::NemotronDims& d = model.dims();
    const auto cache =
        model_nemotron::NemotronEncoderCache::with_dims(d.num_layers, d.channel_cache_len, d.d_model, d.time_cache_len);
    const auto chunk = Array<float>::zeros({1, audio::n_mels, 65});
    const auto states = Array<float>::zeros({d.decoder_layers, 1, d.decoder_hidden});
    for (auto _ : state) {
        auto step = model.run_encoder(chunk, 65, cache, false, 0);
        if (!step)
            fail(step.error().display());
        const std::size_t depth = step->encoded.dim(1), frames = step->encoded.dim(2);
        for (std::size_t t = 0; t < frames; ++t) {
            std::vector<float> values(depth);
            for (std::size_t k = 0; k < depth; ++k)
                values[k] = step->encoded.data()[k * frames + t];
            const auto frame = Array<float>::from_shape({1, depth, 1}, std::move(values));
            auto decoded = model.run_decoder(*frame, static_cast<std::int32_t>(d.blank_id), states, states);
            if (!decoded)
                fail(decoded.error().display());
            benchmark::DoNotOptimize(decoded);
        }
    }
}

using talvine::bench::fastest;

BENCHMARK(BM_log_mel_60s)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_fft_only_60s)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_chunk_engine)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_chunk_models)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    pin_to_one_core();
    const talvine::bench::GeneratedDir dir("asr-bench", "osprine/make_transducer.py");
    const std::filesystem::path folder = dir.path() / "quiet";
    std::ifstream tokenizer(folder / "tokenizer.model", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(tokenizer), std::istreambuf_iterator<char>()};
    auto vocab = nemotron::SentencePieceVocab::parse_sentencepiece_model(bytes);
    if (!vocab)
        fail(vocab.error().display());
    auto model = model_nemotron::NemotronModel::from_pretrained(folder, execution::ModelConfig{}, vocab->size());
    if (!model)
        fail(model.error().display());
    quiet_model = nemotron::NemotronHandle::create(std::move(*model), std::move(*vocab), filterbank(), {});

    talvine::bench::AggregateReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    quiet_model.reset();
    const auto mel = reporter.milliseconds("BM_log_mel_60s");
    const auto fft = reporter.milliseconds("BM_fft_only_60s");
    const auto chunk = reporter.milliseconds("BM_chunk_engine");
    const auto models_only = reporter.milliseconds("BM_chunk_models");
    if (mel && fft) {
        std::printf("FIGURE mel_vs_fft_only %.2f x\n", *mel / *fft);
        std::printf("FIGURE mel_realtime_x %.0f x\n", 60.0 / (*mel / 1000.0));
    }
    if (chunk && models_only)
        std::printf("FIGURE asr_chunk_overhead_ms %.3f ms\n", std::max(0.0, *chunk - *models_only));
    return 0;
}
