// Semantic search over 100,000 stored 384-dimension embeddings in a real encrypted store: our
// scoring against FAISS IndexFlatIP on the same vectors in the same run (every one of our scores
// checked bit for bit against the scalar definition first), the store's read of the vectors, and
// the whole search. Ends with the FIGURE lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <faiss/IndexFlat.h>

#include "db/store.h"
#include "platform/memory/journal.h"
#include "platform/memory/keychain.h"
#include "platform/memory/system.h"
#include "reporter.h"
#include "search/search.h"
#include "tests/support/temp_dir.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using namespace talvine;

// Sets how many clips are filled and how many results the whole search must return. The figure
// name search_total_ms_100k spells the count out, so a change here needs a new name there.
constexpr std::size_t row_count = 100'000;
// Length of each generated vector and the width given to FAISS, which steps through the flat
// matrix in strides of this many floats.
constexpr std::size_t dim = 384;
using FaissId = faiss::Index::idx_t;
// FAISS keeps the best few; finding them costs little beside scoring every row.
constexpr FaissId faiss_k = 10;

// Normal draws scaled to length 1, so an inner product of two such vectors is their cosine. With
// two values 3 and 4, sum is 25, length 5, and the result 0.6 and 0.8.
std::vector<float> unit_vector(std::mt19937& random)
{
    std::normal_distribution<float> normal;
    std::vector<float> vector(dim);
    // Summed in double, so adding 384 squares loses less precision than it would in float.
    double sum = 0;
    for (float& value : vector) {
        value = normal(random);
        sum += static_cast<double>(value) * value;
    }
    const auto length = static_cast<float>(std::sqrt(sum));
    for (float& value : vector)
        value /= length;
    return vector;
}

// A store of row_count embedded clips in a temp folder, its key in a memory keychain.
class BenchStore {
public:
    BenchStore()
    {
        auto opened = db::Store::open(m_dir / "talvine.db", db::OpenDeps{m_keychain, m_random, m_clock});
        if (!opened)
            fail(opened.error().text());
        m_store = *opened;
    }

    // Lets go of the store before the keychain, clock and temp folder it was opened with are
    // destroyed.
    ~BenchStore() { m_store.reset(); }

    // Numbered texts keep the clips distinct. The first failure ends the program, as timings over
    // fewer rows would not be comparable.
    void fill(std::mt19937& random)
    {
        for (std::size_t i = 0; i < row_count; ++i) {
            auto clip = m_store->insert_clip(util::str_cat("clip number ", i), std::nullopt, std::nullopt);
            if (!clip)
                fail(clip.error().text());
            if (auto stored = m_store->set_embedding(db::RowKind::Clip, clip->id, unit_vector(random)); !stored)
                fail(stored.error().text());
        }
    }

    db::Store& store() { return *m_store; }

    [[noreturn]] static void fail(const std::string& why)
    {
        std::fprintf(stderr, "search_bench: %s\n", why.c_str());
        std::exit(1);
    }

private:
    // Declaration order matters from here down: the path comes from the temp folder, the journal
    // takes the clock, and the keychain and random source take the journal.
    test::TempDir m_temp{"search-bench"};
    fs::path m_dir = m_temp.path();
    util::ManualClock m_clock;
    std::shared_ptr<platform::memory::Journal> m_journal = std::make_shared<platform::memory::Journal>(m_clock);
    platform::memory::MemoryKeychain m_keychain{m_journal};
    platform::memory::MemorySecureRandom m_random{m_journal};
    std::shared_ptr<db::Store> m_store;
};

// What the benchmarks share. rows is a copy in memory, so the scoring runs touch neither the
// database nor its encryption.
struct World {
    BenchStore store;
    std::vector<float> query;
    search::StoredVectors rows;
    std::unique_ptr<faiss::IndexFlatIP> faiss_index;
};

// Benchmark functions receive just their State, so they reach the data through this pointer. It
// owns nothing: main points it at a local before the first use.
World* world = nullptr;

search::StoredVectors read_rows(db::Store& store)
{
    auto rows = store.all_embeddings(db::RowKind::Clip);
    if (!rows)
        BenchStore::fail(rows.error().text());
    return std::move(*rows);
}

// Our scores must be the definition's, bit for bit, before their speed means anything.
void check_scores()
{
    std::vector<float> scores(world->rows.size());
    search::score_rows(world->query, world->rows, scores);
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const float expected = search::score(world->query, world->rows[i].second);
        // Compares bit patterns because == would accept 0.0 for -0.0 and would reject two
        // identical NaNs.
        if (std::bit_cast<std::uint32_t>(scores[i]) != std::bit_cast<std::uint32_t>(expected))
            BenchStore::fail(util::str_cat("score of row ", i, " is ", scores[i], ", not ", expected));
    }
}

void BM_score_ours(benchmark::State& state)
{
    // Allocated before the loop, so the time is that of scoring alone.
    std::vector<float> scores(world->rows.size());
    for (auto _ : state) {
        search::score_rows(world->query, world->rows, scores);
        benchmark::DoNotOptimize(scores.data());
    }
}

using talvine::bench::fastest;

// The same rows through one score call each, as a yardstick for score_rows in the console table;
// no FIGURE line uses it.
void BM_score_scalar(benchmark::State& state)
{
    std::vector<float> scores(world->rows.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < world->rows.size(); ++i)
            scores[i] = search::score(world->query, world->rows[i].second);
        benchmark::DoNotOptimize(scores.data());
    }
}

void BM_score_faiss(benchmark::State& state)
{
    // One query with faiss_k results needs exactly faiss_k slots in each buffer.
    std::vector<float> distances(faiss_k);
    std::vector<FaissId> labels(faiss_k);
    for (auto _ : state) {
        world->faiss_index->search(1, world->query.data(), faiss_k, distances.data(), labels.data());
        benchmark::DoNotOptimize(distances.data());
    }
}

void BM_store_read(benchmark::State& state)
{
    for (auto _ : state) {
        auto clips = world->store.store().all_embeddings(db::RowKind::Clip);
        // The fill makes clips and no dictations, so this read adds a query but no vectors. Both
        // results die inside the loop body, so freeing them is timed too.
        auto dictations = world->store.store().all_embeddings(db::RowKind::Dictation);
        benchmark::DoNotOptimize(clips);
        benchmark::DoNotOptimize(dictations);
    }
}

void BM_search_total(benchmark::State& state)
{
    for (auto _ : state) {
        auto found = search::search_by_vector(world->store.store(), world->query, std::nullopt);
        // The search has to return all the rows, not a best few; a shorter result would make the
        // time meaningless.
        if (!found || found->size() != row_count)
            BenchStore::fail("the search did not find every row");
        benchmark::DoNotOptimize(found);
    }
}

// The name "min" must match the one main gives AggregateReporter, or the lookups find nothing and
// the figures are left out. The unit affects the table alone, since the reporter converts to
// nanoseconds.
BENCHMARK(BM_score_ours)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(20)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_score_scalar)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_score_faiss)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(20)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_store_read)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_search_total)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true);

using talvine::bench::print_figure;

} // namespace

int main(int argc, char** argv)
{
    talvine::bench::initialize_interleaved(argc, argv);
    // A fixed seed repeats the same vectors from run to run. The query is drawn after the rows,
    // from the same sequence.
    std::mt19937 random(7);
    World setup;
    world = &setup;
    std::fprintf(stderr, "filling a store with %zu embedded clips...\n", row_count);
    setup.store.fill(random);
    setup.query = unit_vector(random);
    // Read back from the store, so both scorers work on the vectors as stored.
    setup.rows = read_rows(setup.store.store());
    setup.faiss_index = std::make_unique<faiss::IndexFlatIP>(static_cast<FaissId>(dim));
    std::vector<float> matrix;
    matrix.reserve(row_count * dim);
    // Lays the rows end to end, as FAISS expects: row i starts at float i * 384, so row 2 starts
    // at 768.
    for (const auto& row : setup.rows)
        matrix.insert(matrix.end(), row.second.begin(), row.second.end());
    setup.faiss_index->add(static_cast<FaissId>(setup.rows.size()), matrix.data());
    // Needs world, the query and the rows in place, and runs before any timing.
    check_scores();

    bench::AggregateReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // A figure is printed only when the benchmarks it needs ran (a --benchmark_filter may skip some).
    const auto ours = reporter.milliseconds("BM_score_ours");
    const auto faiss = reporter.milliseconds("BM_score_faiss");
    const auto read = reporter.milliseconds("BM_store_read");
    const auto total = reporter.milliseconds("BM_search_total");
    // Below 1 means our scoring is faster: 4 ms against 5 ms prints 0.800.
    if (ours && faiss)
        print_figure("search_score_vs_faiss", *ours / *faiss, "x");
    // Shows what the search spends beyond reading and scoring: 66 ms against 50 + 10 prints 1.100.
    if (total && read && ours)
        print_figure("search_total_vs_parts", *total / (*read + *ours), "x");
    if (total)
        print_figure("search_total_ms_100k", *total, "ms");
    world = nullptr;
    return 0;
}
