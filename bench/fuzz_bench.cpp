// The fuzz targets' speed: each target's entry run over its checked-in corpus in this process,
// every input once an iteration, timed in real time (the download targets' servers work on
// threads of their own). Ends with FIGURE fuzz_execs_per_s_min, the inputs per second of the
// slowest target, for information: afl-fuzz's own rate also counts its forks and mutations, and
// its inputs are not the corpus.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#define FUZZ_ENTRY(name) int fuzz_one_##name(const std::uint8_t*, std::size_t);
#include "fuzz_entries.h"
#undef FUZZ_ENTRY

namespace {

namespace fs = std::filesystem;

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
    const char* name;
    Entry entry;
};

constexpr Target targets[] = {
#define FUZZ_ENTRY(name) {#name, fuzz_one_##name},
#include "fuzz_entries.h"
#undef FUZZ_ENTRY
};

std::vector<std::vector<std::uint8_t>> corpus(const char* name)
{
    std::vector<fs::path> files;
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(TALVINE_SOURCE_DIR) / "tests/fuzz/corpus" / name))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const fs::path& path : files) {
        std::ifstream file(path, std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return inputs;
}

void run_target(benchmark::State& state, const Target& target)
{
    const auto inputs = corpus(target.name);
    if (inputs.empty()) {
        state.SkipWithError("empty corpus");
        return;
    }
    // The first pass starts what a target keeps for the process (its servers), as afl-fuzz's
    // first input does.
    for (const auto& input : inputs)
        target.entry(input.data(), input.size());
    for (auto _ : state)
        for (const auto& input : inputs)
            benchmark::DoNotOptimize(target.entry(input.data(), input.size()));
    state.counters["execs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * inputs.size()), benchmark::Counter::kIsRate);
}

// Keeps each target's inputs per second beside the usual console table.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    FigureReporter()
        : ConsoleReporter(OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const auto rate = run.counters.find("execs_per_s");
            if (!run.error_occurred && rate != run.counters.end())
                m_rates[run.benchmark_name()] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    [[nodiscard]] const std::map<std::string, double>& rates() const { return m_rates; }

private:
    std::map<std::string, double> m_rates;
};

} // namespace

int main(int argc, char** argv)
{
    for (const Target& target : targets)
        benchmark::RegisterBenchmark((std::string("fuzz/") + target.name).c_str(), run_target, target)
            ->MinTime(1.0)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (reporter.rates().size() != std::size(targets)) {
        std::fprintf(stderr, "fuzz_bench: a target did not run, no figure\n");
        return 1;
    }
    double slowest = std::numeric_limits<double>::infinity();
    for (const auto& [name, rate] : reporter.rates())
        slowest = std::min(slowest, rate);
    std::printf("FIGURE fuzz_execs_per_s_min %.0f execs/s\n", slowest);
    return 0;
}
