// The reporter the suites print through: plain console text, as scripts read the FIGURE lines
// after it, and one aggregate of each benchmark's repetitions kept by function name.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace talvine::bench {

class AggregateReporter : public benchmark::ConsoleReporter {
public:
    // aggregate: the statistic kept, "min" or "median" (or one added with ComputeStatistics).
    explicit AggregateReporter(std::string aggregate)
        : ConsoleReporter(OO_Tabular)
        , m_aggregate(std::move(aggregate))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == m_aggregate && !run.error_occurred)
                m_nanoseconds[run.run_name.function_name] = run.GetAdjustedRealTime() * nanoseconds_per(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Real time of one iteration; none when the benchmark did not run.
    [[nodiscard]] std::optional<double> nanoseconds(const std::string& name) const
    {
        const auto found = m_nanoseconds.find(name);
        if (found == m_nanoseconds.end())
            return std::nullopt;
        return found->second;
    }

    [[nodiscard]] std::optional<double> milliseconds(const std::string& name) const
    {
        const auto ns = nanoseconds(name);
        if (!ns)
            return std::nullopt;
        return *ns / 1e6;
    }

private:
    static double nanoseconds_per(benchmark::TimeUnit unit)
    {
        // clang-format off
        switch (unit) {
        case benchmark::kNanosecond: return 1.0;
        case benchmark::kMicrosecond: return 1e3;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kSecond: return 1e9;
        }
        // clang-format on
        return 1.0;
    }

    std::string m_aggregate;
    std::map<std::string, double> m_nanoseconds;
};

// The fastest repetition: on a loaded machine the slower ones measure the other work.
inline double fastest(const std::vector<double>& times)
{
    return *std::min_element(times.begin(), times.end());
}

// A suite's setting for a benchmark whose one iteration is a whole pass over its input: five
// passes, the fastest kept as "min".
inline void fastest_of_five_passes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->Iterations(1)
        ->ComputeStatistics("min", fastest)
        ->ReportAggregatesOnly(true);
}

inline void print_figure(const char* name, double value, const char* unit)
{
    std::printf("FIGURE %s %.3f %s\n", name, value, unit);
}

// Repetitions run in random order, so the runs a figure compares see the same machine however its
// load changes during the run.
inline void initialize_interleaved(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int arg_count = static_cast<int>(args.size());
    benchmark::Initialize(&arg_count, args.data());
}

} // namespace talvine::bench
