// Semantic search: the score's exact definition, every SIMD kernel bit for bit against it, the
// ranking (stable ties, NaN, limits), the search over a real store, and the whole search with the
// tiny embedding model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "embed/embed.h"
#include "extensions/download.h"
#include "search/kernels.h"
#include "search/search.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "tests/embed/embed_fixture.h"
#include "util/oneshot.h"

namespace talvine::search {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::Globals;
using test::TempStore;
using db::RowKind;

// 1 + 2^-12: its square is 1 + 2^-11 + 2^-24, which a float cannot hold.
const float just_above_one = 1.0f + std::ldexp(1.0f, -12);

// Two NaNs count as equal whatever their payload; other values compare by bit pattern, so +0 and
// -0 differ here although == would call them equal.
bool same_bits(float a, float b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

TEST(Score, IsTheInOrderSumOfRoundedProducts)
{
    EXPECT_EQ(score(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5, 6}), 32.0f);

    // Rounded products: (1 + 2^-11) - (1 + 2^-11) = +0. A fused second step would keep -2^-24.
    const std::vector<float> query = {just_above_one, just_above_one};
    const std::vector<float> row = {just_above_one, -just_above_one};
    // The exact product 1 + 2^-11 + 2^-24 lies halfway between two floats and rounds to the even
    // one, 1 + 2^-11. Subtracting the rounded product again leaves +0, and the bit comparison also
    // rejects -0.
    EXPECT_TRUE(same_bits(score(query, row), 0.0f));

    // In order: (2^24 + 1) - 2^24 is 0 in floats, where the other order would give 1.
    EXPECT_EQ(score(std::vector<float>{16777216.0f, 1.0f, -16777216.0f}, std::vector<float>{1, 1, 1}), 0.0f);

    // The sum starts at -0, so an empty product is -0; a length mismatch is +0.
    EXPECT_TRUE(same_bits(score(std::vector<float>{}, std::vector<float>{}), -0.0f));
    // -1 * 0 is -0, and -0 + -0 stays -0. A sum started at +0 would turn it into +0.
    EXPECT_TRUE(same_bits(score(std::vector<float>{-1.0f}, std::vector<float>{0.0f}), -0.0f));
    // The shared two elements would give 1 + 4 = 5, so this shows that a mismatch is not cut down
    // to the shorter length.
    EXPECT_TRUE(same_bits(score(std::vector<float>{1, 2}, std::vector<float>{1, 2, 3}), 0.0f));
}

// Mixes plain values in [-1, 1) with exact zeros, the rounding-sensitive constant and extreme
// magnitudes. The generator comes by reference, so each call continues the sequence and successive
// vectors differ.
std::vector<float> random_vector(std::mt19937& random, std::size_t size)
{
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    // 2^-140 lies below the smallest normal float, 2^-126, so subnormals occur. At the top, two
    // values of at most 2^60 multiply to at most 2^120, which is still finite.
    std::uniform_int_distribution<int> exponent(-140, 60);
    std::uniform_int_distribution<int> shape(0, 9);
    std::vector<float> vector(size);
    for (float& value : vector) {
        // Of ten equally likely shapes, one gives zero, one the constant, one a scaled value and
        // the other seven a plain mantissa.
        switch (shape(random)) {
        case 0:
            value = 0.0f;
            break;
        case 1:
            value = just_above_one;
            break;
        case 2:
            value = std::ldexp(mantissa(random), exponent(random)); // subnormals and huge values too
            break;
        default:
            value = mantissa(random);
        }
    }
    return vector;
}

TEST(ScoreRows, EveryKernelMatchesTheScalarScoreBitForBit)
{
    using internal::Kernel;
    // The fixed seed makes a failure repeatable. The kernels share one generator, so the vectors a
    // kernel gets depend on which kernels ran before it.
    std::mt19937 random(20240611);
    // Sizes below, on and above multiples of 4 and 8, the floats in an SSE2 and an AVX2 register,
    // so full steps and leftovers both run. With dim 0 a matching row scores -0 and a mismatched
    // one +0.
    const std::vector<std::size_t> dims = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 384, 387};
    // Counts on both sides of multiples of 4, 8 and 16. The first row of another length has index
    // 5, so mixed lengths start at a count of 7, and 70 rows hold nine of them.
    const std::vector<std::size_t> row_counts = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 33, 70};
    for (const Kernel kernel : {Kernel::Scalar, Kernel::Sse2, Kernel::Avx2}) {
        // An unsupported kernel is passed over without a failure, so a pass on such a machine says
        // nothing about that kernel.
        if (!internal::kernel_supported(kernel))
            continue;
        for (const std::size_t dim : dims) {
            for (const std::size_t count : row_counts) {
                SCOPED_TRACE(::testing::Message()
                             << "kernel " << static_cast<int>(kernel) << ", dim " << dim << ", rows " << count);
                const std::vector<float> query = random_vector(random, dim);
                StoredVectors rows;
                for (std::size_t i = 0; i < count; ++i) {
                    // About one row in eight has another length and must score +0.
                    const std::size_t length = i % 8 == 5 ? dim + 1 : dim;
                    rows.emplace_back("row", random_vector(random, length));
                }
                // The scores are written in place and need one slot per row. Starting them at NaN
                // exposes a row the kernel leaves out; a start of 0 would hide a skipped row of
                // mismatched length.
                std::vector<float> scores(count, std::nanf(""));
                internal::score_rows_with(kernel, query, rows, scores);
                for (std::size_t i = 0; i < count; ++i)
                    EXPECT_TRUE(same_bits(scores[i], score(query, rows[i].second)))
                        << "row " << i << ": " << scores[i] << " vs " << score(query, rows[i].second);
            }
        }
    }
}

// Rows whose rounded products cancel exactly at element k, with zeros after: a multiply-add fused
// at k would leave -2^-24 instead of +0. Every k of the lanes' main loop and of their tail.
TEST(ScoreRows, NoKernelFusesAProductIntoItsSum)
{
    using internal::Kernel;
    for (const Kernel kernel : {Kernel::Scalar, Kernel::Sse2, Kernel::Avx2}) {
        if (!internal::kernel_supported(kernel))
            continue;
        // With registers of 4 and 8 floats these sizes give a part of a register, exactly one, and
        // one with a remainder: 7 is 4 + 3 and 11 is 8 + 3.
        for (const std::size_t dim : {2, 4, 7, 8, 11}) {
            const std::vector<float> query(dim, just_above_one);
            StoredVectors rows;
            // k starts at 1 because the cancelling pair needs an element before it. For dim 4 and
            // k = 2 the row is {0, a, -a, 0}, with a the constant. Fusing at k - 1 would not show,
            // as the sum there is still zero and the product is rounded once either way.
            for (std::size_t k = 1; k < dim; ++k) {
                std::vector<float> row(dim, 0.0f);
                row[k - 1] = just_above_one;
                row[k] = -just_above_one;
                // Enough copies that every kernel's blocks, not only its leftover rows, see it.
                for (int copy = 0; copy < 17; ++copy)
                    rows.emplace_back("cancels at " + std::to_string(k), row);
            }
            // There are 17 copies for each of the dim - 1 positions, so dim 11 makes 170 rows. NaN
            // marks the scores not yet written.
            std::vector<float> scores(rows.size(), std::nanf(""));
            internal::score_rows_with(kernel, query, rows, scores);
            for (std::size_t i = 0; i < rows.size(); ++i)
                EXPECT_TRUE(same_bits(scores[i], 0.0f)) << "kernel " << static_cast<int>(kernel) << ", dim " << dim
                                                        << ", " << rows[i].first << ": " << scores[i];
        }
    }
}

std::vector<ScoredRow> rows_of(const std::vector<std::pair<const char*, float>>& scored)
{
    std::vector<ScoredRow> rows;
    for (const auto& [id, value] : scored)
        rows.push_back(ScoredRow{id, value});
    return rows;
}

// Rankings are compared by id because a NaN score is unequal even to itself, so a comparison of
// scores could not match the NaN rows.
std::vector<std::string> ids_of(const std::vector<ScoredRow>& rows)
{
    std::vector<std::string> ids;
    for (const ScoredRow& row : rows)
        ids.push_back(row.id);
    return ids;
}

TEST(Rank, BestFirstWithStableTiesNaNLastAndLimit)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto rows = rows_of({{"a", 0.5f},
                               {"nan1", nan},
                               {"b", 0.9f},
                               {"c", 0.5f},
                               {"zero", 0.0f},
                               {"nan2", nan},
                               {"neg", -0.25f},
                               {"negzero", -0.0f},
                               {"d", 0.5f},
                               {"e", 0.9f}});
    // Ties keep their input order: b before e at 0.9, then a, c, d at 0.5. zero and negzero tie as
    // well, since 0.0 == -0.0. The NaN rows follow even the negative score, in input order too.
    const std::vector<std::string> order = {"b", "e", "a", "c", "d", "zero", "negzero", "neg", "nan1", "nan2"};
    EXPECT_EQ(ids_of(rank(rows, std::nullopt)), order);

    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t kept;
    };
    for (const Case& c : std::vector<Case>{{0, 0},
                                           {1, 1},
                                           {3, 3},
                                           {4, 4},
                                           {9, 9},
                                           {10, 10},
                                           {11, 10},
                                           {std::numeric_limits<std::uint64_t>::max(), 10}}) {
        SCOPED_TRACE(*c.limit);
        // Each limit must give a prefix of the full ranking, also where it cuts through a tie: 3
        // and 4 split a, c, d, and 9 splits the two NaNs. Limits above the ten rows, up to the
        // largest integer, keep all ten.
        EXPECT_EQ(ids_of(rank(rows, c.limit)), std::vector<std::string>(order.begin(), order.begin() + c.kept));
    }

    // Many NaNs among many ties: the order must stay a strict weak one for the sort to be sound.
    std::vector<ScoredRow> crowd;
    // Every third row, 334 in all, is NaN, and the other 666 share the scores 0 to 4. The id is
    // the input position, which lets the loop below check stability.
    for (int k = 0; k < 1000; ++k)
        crowd.push_back(ScoredRow{std::to_string(k), k % 3 == 0 ? nan : static_cast<float>(k % 5)});
    const std::vector<ScoredRow> ranked = rank(crowd, std::nullopt);
    // The check of neighbours below would not notice a lost row, so the size is settled first.
    ASSERT_EQ(ranked.size(), crowd.size());
    for (std::size_t k = 1; k < ranked.size(); ++k) {
        const ScoredRow& before = ranked[k - 1];
        const ScoredRow& after = ranked[k];
        // NaN == NaN is false, so two NaNs need their own test to count as a tie. A NaN followed
        // by a number is no tie and fails the last check, which keeps the NaNs at the end.
        const bool tie = (std::isnan(before.score) && std::isnan(after.score)) || before.score == after.score;
        // Ids are compared as numbers, because as strings "10" would sort before "9".
        if (tie)
            EXPECT_LT(std::stoi(before.id), std::stoi(after.id));
        else
            EXPECT_TRUE(std::isnan(after.score) || before.score > after.score) << before.id << " " << after.id;
    }
    EXPECT_THAT(rank({}, std::nullopt), IsEmpty());
}

TEST(SearchByVector, ScoresEveryStoredVectorClipsFirst)
{
    TempStore store;
    const std::string clip_tie = store.clip("clip tie");
    const std::string clip_best = store.clip("clip best");
    // Its vector has three elements against the query's two. The row is not dropped: it scores +0
    // and so ranks above the dictation at -1.
    const std::string clip_other_model = store.clip("another model's vector");
    // Neither this clip nor the image gets an embedding, so both must be missing from the results.
    const std::string clip_none = store.clip("not embedded yet");
    const std::string image = store.image();
    const std::string dictation_tie = store.dictation("dictation tie");
    const std::string dictation_low = store.dictation("dictation low");
    ASSERT_OK(store->set_embedding(RowKind::Clip, clip_tie, std::vector<float>{0.5f, 0.5f}));
    ASSERT_OK(store->set_embedding(RowKind::Clip, clip_best, std::vector<float>{1.0f, 0.0f}));
    ASSERT_OK(store->set_embedding(RowKind::Clip, clip_other_model, std::vector<float>{1.0f, 1.0f, 1.0f}));
    ASSERT_OK(store->set_embedding(RowKind::Dictation, dictation_tie, std::vector<float>{0.5f, 0.5f}));
    ASSERT_OK(store->set_embedding(RowKind::Dictation, dictation_low, std::vector<float>{-1.0f, 0.0f}));

    // This query makes the score of a two-element vector its first element: {0.5, 0.5} gives 0.5 *
    // 1 + 0.5 * 0 = 0.5.
    const std::vector<float> query = {1.0f, 0.0f};
    const auto found = search_by_vector(*store, query, std::nullopt);
    ASSERT_OK(found);
    EXPECT_THAT(*found,
                ElementsAre(ScoredRow{clip_best, 1.0f}, ScoredRow{clip_tie, 0.5f}, ScoredRow{dictation_tie, 0.5f},
                            ScoredRow{clip_other_model, 0.0f}, ScoredRow{dictation_low, -1.0f}));

    // The limit falls inside the tie at 0.5, so the clip stays and the dictation with the same
    // score is cut.
    const auto limited = search_by_vector(*store, query, 2);
    ASSERT_OK(limited);
    EXPECT_THAT(ids_of(*limited), ElementsAre(clip_best, clip_tie));

    // A store without rows is a success with an empty result, not an error.
    TempStore empty;
    const auto nothing = search_by_vector(*empty, query, std::nullopt);
    ASSERT_OK(nothing);
    EXPECT_THAT(*nothing, IsEmpty());
}

// Tables of several read pages whose vectors change length from row to row (a page's storage is
// reused for the next): every row scores as it would alone, none lost or repeated.
TEST(SearchByVector, ScoresEveryRowOfAManyPageTableWhateverItsVectorsLength)
{
    TempStore store;
    const std::vector<float> query = {0.25f, -1.0f, 2.0f};
    std::vector<ScoredRow> expected;
    for (int i = 0; i < 700; ++i) {
        // Every fifth row is a dictation, which gives 140 dictations and 560 clips, so both tables
        // are filled with changing lengths.
        const RowKind kind = i % 5 == 0 ? RowKind::Dictation : RowKind::Clip;
        const std::string id = kind == RowKind::Clip ? store.clip("clip " + std::to_string(i))
                                                     : store.dictation("dictation " + std::to_string(i));
        // Full vectors, empty ones, and a shorter and a longer one than the query.
        std::vector<float> vector(i % 3 == 0 ? 3 : static_cast<std::size_t>(i % 4) * 2,
                                  static_cast<float>(i % 11) - 5.0f);
        ASSERT_OK(store->set_embedding(kind, id, vector));
        // Rows of another length, empty ones included, are expected with +0. A full row filled
        // with v scores 0.25v - v + 2v = 1.25v: for i = 3, v is -2 and the score -2.5.
        expected.push_back(ScoredRow{id, score(query, vector)});
    }
    const auto found = search_by_vector(*store, query, std::nullopt);
    ASSERT_OK(found);
    // The order is left open because many rows tie and the clips come before the dictations,
    // unlike in creation order. The matcher pairs rows one to one, so a repeated or missing row
    // still fails.
    EXPECT_THAT(*found, ::testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(found->size(), expected.size());
}

TEST(SemanticSearch, RanksTheMatchingRowFirst)
{
    // The model has to be in place before the first text is embedded below.
    test::install_model(Globals::get().provider_dir());
    TempStore store;
    const std::string fox = store.clip("the quick brown fox");
    const std::string hello = store.clip("Hello world");
    const std::string cafe = store.clip("cafe");
    const std::string dog = store.dictation("lazy dog");
    for (const auto& [kind, id, text] :
         std::vector<std::tuple<RowKind, std::string, std::string>>{{RowKind::Clip, fox, "the quick brown fox"},
                                                                    {RowKind::Clip, hello, "Hello world"},
                                                                    {RowKind::Clip, cafe, "cafe"},
                                                                    {RowKind::Dictation, dog, "lazy dog"}})
        embed::embed_and_store(*store, kind, id, text);

    const auto found = semantic_search(*store, "HELLO World", std::nullopt);
    ASSERT_OK(found);
    // The outcome of embed_and_store is not checked above, so a row left without a vector shows up
    // here, before front() is called on a possibly empty list.
    ASSERT_EQ(found->size(), 4u);
    EXPECT_EQ(found->front().id, hello);
    // The query differs from the stored text in case alone and still scores 1, as equal vectors of
    // unit length do. The tolerance allows for float rounding.
    EXPECT_NEAR(found->front().score, 1.0f, 1e-6f);
    for (std::size_t k = 1; k < found->size(); ++k)
        EXPECT_LT((*found)[k].score, found->front().score);

    // The best match is a dictation here, so a limit of 1 must apply after both kinds are ranked,
    // not while the clips are read.
    const auto lazy = semantic_search(*store, "LAZY DOG", 1);
    ASSERT_OK(lazy);
    EXPECT_THAT(ids_of(*lazy), ElementsAre(dog));
}

TEST(SemanticSearch, UnavailableModelFailsWithTheWorkersText)
{
    // A separate process keeps out any model that another test has already loaded.
    test::in_fresh_process([] {
        (void)Globals::get();
        TempStore store;
        // The first load fails with the download; what follows answers that failure meanwhile.
        ASSERT_FALSE(embed::embed_one("hello"));
        const auto found = semantic_search(*store, "hello", std::nullopt);
        ASSERT_FALSE(found);
        // Asked again after the search, so that both answers come from the state after the failed
        // load and can be compared as they are.
        const auto expected = embed::embed_one("hello");
        ASSERT_FALSE(expected);
        EXPECT_EQ(found.error(), expected.error());
        EXPECT_THAT(found.error(), ::testing::StartsWith("mark complete: "));
    });
}

// A search never waits for the model's download: with none running it starts one in the
// background and answers at once, and while that one stalls it answers at once again, adding no
// request. After the download failed it answers what the embedding worker answers.
TEST(SemanticSearch, NeverWaitsForTheModelsDownload)
{
    test::in_fresh_process([] {
        auto server = test::HttpServer::start();
        ASSERT_NE(server, nullptr);
        // The reply is held back until release(), which keeps the download stalled for as long as
        // the test needs.
        server->route("/m/model.onnx", {{.status = 503, .hold = true}});
        extensions::manifest::DownloadSpec download = Globals::download();
        download.base_url = server->url("/m");
        download.files = {"model.onnx", "tokenizer.json"};
        // The registry is set before Globals::get() and the first search, so that the download
        // they lead to goes to the local server.
        Globals::set_registry({Globals::manifest("embed-test", {Globals::provider("embed-test", true, download)})});
        (void)Globals::get();
        TempStore store;
        // Bounded, so a search that waits fails the test instead of holding it.
        const auto search_now = [&] {
            auto [sender, receiver] = util::oneshot<std::string>();
            // The thread is detached and may outlive a timed-out wait, so it owns its sender and a
            // shared handle to the store instead of referring to locals. The lambda is mutable
            // because sending moves the sender out.
            std::thread([store = store.shared(), sender = std::move(sender)]() mutable {
                const auto found = semantic_search(*store, "hello", std::nullopt);
                (void)std::move(sender).send(found ? std::string("found") : found.error());
            }).detach();
            return receiver.recv_for(std::chrono::seconds(10), util::system_clock()).value_or("still waiting");
        };

        EXPECT_EQ(search_now(), "embedding model still downloading");
        // Waiting for the request to arrive makes sure the second search runs while the download
        // is stalled, not before it has reached the server.
        ASSERT_TRUE(server->wait_for_hits("/m/model.onnx", 1, std::chrono::seconds(10)));
        EXPECT_EQ(search_now(), "embedding model still downloading");
        EXPECT_EQ(server->hits("/m/model.onnx"), 1u);

        server->release();
        // Until the failure is recorded a search could still answer that the model is downloading,
        // so the test polls for it before asking again.
        ASSERT_TRUE(
            test::eventually([&] { return extensions::download::waiting_after_failure(download).has_value(); }));
        const std::string failed = search_now();
        EXPECT_THAT(failed,
                    ::testing::StartsWith("download " + server->url("/m/model.onnx") + " failed after 3 attempts"));
        EXPECT_EQ(failed, embed::embed_one("hello").error());
        // The held request counts as the first of the three attempts. The total stays at three
        // after the last search and embed_one, so neither started another download.
        EXPECT_EQ(server->hits("/m/model.onnx"), 3u);
    });
}

} // namespace
} // namespace talvine::search
