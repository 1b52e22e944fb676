// Embedding throughput: rows embedded per second by the embedder (tokenizer, one ONNX Runtime run,
// pooling) with a random-weight encoder of a real small sentence model's shape, generated here
// by tests/fixtures/make_bert_like.py. Rows are clipboard-sized texts of 8 to 64 words. Ends with
// the FIGURE line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "embed/embed.h"
#include "generated_dir.h"
#include "reporter.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using namespace talvine;

[[noreturn]] void fail(const std::string& why)
{
    bench::fail("embed_bench", why);
}

// Words of one to three syllables, all in the generated vocabulary, in sentences of 8 to 64 words.
std::vector<std::string> rows_of_text()
{
    std::mt19937 random(1536);
    const std::string consonants = "bcdfghjklmnprstvwz";
    const std::string vowels = "aeiou";
    std::uniform_int_distribution<std::size_t> consonant(0, consonants.size() - 1), vowel(0, vowels.size() - 1);
    std::uniform_int_distribution<int> syllables(1, 3), words(8, 64);
    std::vector<std::string> rows;
    for (int k = 0; k < 64; ++k) {
        std::string row;
        for (int w = words(random); w > 0; --w) {
            for (int s = syllables(random); s > 0; --s)
                row += std::string{consonants[consonant(random)], vowels[vowel(random)]};
            row += w % 9 == 0 ? ". " : " ";
        }
        rows.push_back(row);
    }
    return rows;
}

std::optional<embed::Embedder> embedder;
std::vector<std::string> rows;

void BM_embed_row(benchmark::State& state)
{
    std::size_t next = 0;
    for (auto _ : state) {
        auto vector = embedder->embed(rows[next]);
        benchmark::DoNotOptimize(vector);
        next = (next + 1) % rows.size();
    }
}

// Each repetition embeds every row at least once.
BENCHMARK(BM_embed_row)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& t) { return *std::min_element(t.begin(), t.end()); })
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const bench::GeneratedDir dir("embed-bench", "fixtures/make_bert_like.py");
    auto loaded = embed::Embedder::load(dir.path());
    if (!loaded)
        fail(loaded.error());
    embedder.emplace(std::move(*loaded));
    rows = rows_of_text();
    std::size_t tokens = 0;
    for (const std::string& row : rows) {
        const auto encoding = embedder->tokenizer.encode(row);
        const auto vector = embedder->embed(row);
        if (!encoding || !vector || vector->size() != 384)
            fail("a row could not be embedded");
        tokens += encoding->ids.size();
    }
    std::fprintf(stderr, "%zu rows of %zu tokens on average\n", rows.size(), tokens / rows.size());

    bench::AggregateReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    embedder.reset();
    if (const auto fastest_ms = reporter.milliseconds("BM_embed_row"))
        std::printf("FIGURE embed_rows_per_s %.1f rows/s\n", 1000.0 / *fastest_ms);
    return 0;
}
