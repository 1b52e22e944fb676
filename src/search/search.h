// Semantic search: the query's vector scored against every stored vector of the clips, then the
// dictations, by dot product, best first. There is no index; every query reads every vector.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/store.h"

namespace talvine::search {

struct ScoredRow {
    std::string id;
    float score = 0;

    friend bool operator==(const ScoredRow&, const ScoredRow&) = default;
};

// What db::Store::all_embeddings answers: (row id, vector) in the store's order.
using StoredVectors = db::Store::EmbeddingPage;

// The score of one row. Vectors of the same length: the products of corresponding elements, each
// rounded to float, added first to last to a float sum that starts at -0 (no fused multiply-add).
// Vectors of different lengths: +0.
[[nodiscard]] float score(std::span<const float> query, std::span<const float> row);

// score(query, row) for every row, bit for bit, several rows at a time on the widest vector unit
// the processor has. scores.size() must equal rows.size().
void score_rows(std::span<const float> query, const StoredVectors& rows, std::span<float> scores);

// Best first, by a stable sort: equal scores keep their order. A NaN score ranks below every
// number, NaNs keeping their order too. Then cut to limit, when one is given.
[[nodiscard]] std::vector<ScoredRow> rank(std::vector<ScoredRow> rows, std::optional<std::uint64_t> limit);

// The search with a vector already made: clips first, then dictations, in the store's order, then
// ranked. A store failure answers its display text and drops what was gathered.
[[nodiscard]] std::expected<std::vector<ScoredRow>, std::string> search_by_vector(db::Store& store,
                                                                                  std::span<const float> query,
                                                                                  std::optional<std::uint64_t> limit);

// The body of the semantic_search command: the whole query embedded (not cut as stored rows are),
// then search_by_vector. The embedder's error text is answered unchanged. It never waits for the
// model's download, so the page can fall back to its keyword results at once.
[[nodiscard]] std::expected<std::vector<ScoredRow>, std::string> semantic_search(db::Store& store,
                                                                                 std::string_view query,
                                                                                 std::optional<std::uint64_t> limit);

} // namespace talvine::search
