// Reading provider manifests: a provider whose "params" object has from 10,000 to 80,000 members
// (80,000 make a manifest of about 0.9 MB, under the 1 MiB a manifest may have), and the same
// members as an unknown key, which the reader checks and drops. Ends with the FIGURE lines: the
// milliseconds of the 80,000-member manifest, and its time over the 10,000-member one's (about 8
// when reading is linear in the members).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "extensions/manifest.h"
#include "reporter.h"

namespace {

enum class Key { Params, Unknown };

std::string manifest_with(Key key, std::int64_t members)
{
    std::string object = "{";
    for (std::int64_t i = 0; i < members; ++i) {
        if (i > 0)
            object += ',';
        object += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10);
    }
    object += '}';
    const std::string name = key == Key::Params ? "params" : "unknown";
    return R"({"id":"wide","name":"Wide","contributes":{"providers":[{"capability":"stt","id":"wide",)"
           R"("runtime":"asr-transducer",")" +
           name + "\":" + object + "}]}}";
}

void read_manifest(benchmark::State& state, Key key, std::int64_t members)
{
    const std::string text = manifest_with(key, members);
    if (!talvine::extensions::manifest::read(text)) {
        state.SkipWithError("the manifest did not read");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(talvine::extensions::manifest::read(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void fastest_of_five(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ComputeStatistics("min", talvine::bench::fastest)
        ->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(read_manifest, params_10k, Key::Params, 10'000)->Apply(fastest_of_five);
BENCHMARK_CAPTURE(read_manifest, params_20k, Key::Params, 20'000)->Apply(fastest_of_five);
BENCHMARK_CAPTURE(read_manifest, params_40k, Key::Params, 40'000)->Apply(fastest_of_five);
BENCHMARK_CAPTURE(read_manifest, params_80k, Key::Params, 80'000)->Apply(fastest_of_five);
BENCHMARK_CAPTURE(read_manifest, unknown_80k, Key::Unknown, 80'000)->Apply(fastest_of_five);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    talvine::bench::AggregateReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto small = reporter.nanoseconds("read_manifest/params_10k");
    const auto large = reporter.nanoseconds("read_manifest/params_80k");
    if (!small || !large || *small <= 0) {
        std::fprintf(stderr, "manifest_bench: a run is missing, no figures\n");
        return 1;
    }
    std::printf("FIGURE manifest_params_80k_ms %.2f ms\n", *large / 1e6);
    std::printf("FIGURE manifest_params_growth_8x %.2f x\n", *large / *small);
    return 0;
}
