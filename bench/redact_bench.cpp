// Redaction throughput: redact::classify on prose and on adversarial text (long digit runs with
// separators, long Base64-like runs, long white-space runs after near-miss names) from 1 MB to
// 10 MB. Ends with the FIGURE lines: MB/s at 10 MB for each text, and the adversarial time at
// 10 MB over the time at 1 MB (about 10 when the work is linear).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "redact/redact.h"

namespace {

using talvine::redact::classify;

constexpr std::size_t megabyte = 1'000'000;

enum class Text { Prose, Adversarial };

void fill(std::string& out, std::string_view unit, std::size_t bytes)
{
    const std::size_t end = out.size() + bytes;
    while (out.size() + unit.size() <= end)
        out += unit;
}

// Sentences of common words, short numbers, addresses and a few non-ASCII words: what a long
// copied document looks like, matching no rule. Numbers end in punctuation, so no two of them
// join into a run long enough for the card rule, which then reads the whole text.
std::string prose(std::size_t size)
{
    static const std::vector<std::string_view> words{
        "the",         "of",
        "and",         "history",
        "clipboard",   "report",
        "meeting",     "on",
        "Tuesday",     "at",
        "10:30,",      "in",
        "room",        "42,",
        "café",        "naïve",
        "Grüße",       "日本語",
        "order",       "#12345",
        "costs",       "$19.99,",
        "see",         "https://example.com/docs/page?id=7",
        "mail",        "jane.doe@example.org",
        "call",        "555-0134,",
        "2024-05-17;", "—",
        "résumé",      "with",
        "a",           "key",
        "idea",        "for",
        "the",         "next",
        "quarter",     "Zürich",
        "Ελληνικά",
    };
    std::mt19937 random(7);
    std::string out;
    out.reserve(size + 64);
    while (out.size() < size) {
        const std::size_t length = 6 + random() % 14;
        for (std::size_t i = 0; i < length; ++i) {
            out += words[random() % words.size()];
            out += i + 1 == length ? ". " : " ";
        }
        if (random() % 5 == 0)
            out += "\n\n";
    }
    out.resize(size);
    return out;
}

// Each part is a near-miss of one rule made as long as its share of the text, so a matcher that
// retries a run from every start inside it would take time growing with the square of the size.
std::string adversarial(std::size_t size)
{
    const std::size_t part = size / 10;
    std::string out;
    out.reserve(size);
    fill(out, "12345678901234567890 09876543210987654321-", part); // card: 20-digit groups
    fill(out, "1-1-1-1-1-1-1-1-1-1-1-1--", part);                  // card: 12-digit chains
    out += "\n";
    fill(out, "-eyJ", part); // jwt: openings, no dots
    out += "\n";
    fill(out, "-eyJabcdefgh.eyJabcdefgh.abcdefgh\u00E9", part); // jwt: third segment glued
    out += "\nsk-";
    fill(out, "-", part); // api-secret: no boundary
    out += "\nghp_";
    fill(out, "a", part); // api-secret: glued end
    out += "\u00E9\n";
    fill(out, "AKIA", part); // aws-key: run too long
    out += "\nkeeper";
    fill(out, " ", part); // manager: no colon
    out += "x\n";
    fill(out, "-----BEGIN ", part); // private-key: openings
    out += "\n";
    fill(out, "7", size - out.size()); // one long digit run
    return out;
}

std::string text_of(Text kind, std::size_t size)
{
    return kind == Text::Prose ? prose(size) : adversarial(size);
}

void classify_text(benchmark::State& state, Text kind)
{
    const std::string text = text_of(kind, static_cast<std::size_t>(state.range(0)) * megabyte);
    if (classify(text)) {
        state.SkipWithError("the text matched a rule, so not every rule read all of it");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(classify(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(classify_text, prose, Text::Prose)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(classify_text, adversarial, Text::Adversarial)
    ->Arg(1)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond);

// Keeps the seconds per classification of each run by name, beside the usual console table
// (without colour, so the FIGURE lines after it read the same in a log).
class FigureReporter : public benchmark::ConsoleReporter {
public:
    FigureReporter()
        : ConsoleReporter(OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.iterations > 0)
                m_seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    [[nodiscard]] double seconds(const std::string& name) const
    {
        const auto found = m_seconds.find(name);
        return found == m_seconds.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> m_seconds;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double prose_10 = reporter.seconds("classify_text/prose/10");
    const double adversarial_1 = reporter.seconds("classify_text/adversarial/1");
    const double adversarial_10 = reporter.seconds("classify_text/adversarial/10");
    if (prose_10 <= 0 || adversarial_1 <= 0 || adversarial_10 <= 0) {
        std::fprintf(stderr, "redact_bench: a run is missing, no figures\n");
        return 1;
    }
    std::printf("FIGURE redact_prose_mb_s %.1f MB/s\n", 10 / prose_10);
    std::printf("FIGURE redact_adversarial_mb_s %.1f MB/s\n", 10 / adversarial_10);
    std::printf("FIGURE redact_growth_10x %.2f x\n", adversarial_10 / adversarial_1);
    return 0;
}
