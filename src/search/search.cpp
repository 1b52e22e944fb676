// The search body: reading each table's vectors, scoring them, and the NaN-safe ranking.
#include "search/search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "embed/embed.h"
#include "util/batch_scheduling.h"
#include "util/try.h"

namespace talvine::search {

namespace {

struct Ranked {
    float score;
    std::size_t position;
};

// A strict total order: higher scores first, NaN after every number, then the original position,
// which makes any sort by it give what a stable sort by score gives.
bool ranks_before(const Ranked& a, const Ranked& b)
{
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan != b_nan)
        return b_nan;
    if (!a_nan && a.score != b.score)
        return a.score > b.score;
    return a.position < b.position;
}

} // namespace

std::vector<ScoredRow> rank(std::vector<ScoredRow> rows, std::optional<std::uint64_t> limit)
{
    std::vector<Ranked> order(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        order[i] = Ranked{rows[i].score, i};
    const std::size_t kept = limit && *limit < rows.size() ? static_cast<std::size_t>(*limit) : rows.size();
    // Only the kept rows need their final order; the order is total, so they are the same rows.
    if (kept == rows.size())
        std::sort(order.begin(), order.end(), ranks_before);
    else
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), ranks_before);
    std::vector<ScoredRow> ranked;
    ranked.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i)
        ranked.push_back(std::move(rows[order[i].position]));
    return ranked;
}

std::expected<std::vector<ScoredRow>, std::string> search_by_vector(db::Store& store, std::span<const float> query,
                                                                    std::optional<std::uint64_t> limit)
{
    const util::BatchScheduling batch;
    std::vector<ScoredRow> rows;
    std::vector<float> scores;
    // A page at a time: the whole table's vectors are never held at once.
    for (const db::RowKind kind : {db::RowKind::Clip, db::RowKind::Dictation}) {
        auto read = store.each_embedding_page(kind, [&](StoredVectors& page) {
            scores.resize(page.size());
            score_rows(query, page, scores);
            for (std::size_t i = 0; i < page.size(); ++i)
                rows.push_back(ScoredRow{std::move(page[i].first), scores[i]});
        });
        if (!read)
            return std::unexpected(read.error().text());
    }
    return rank(std::move(rows), limit);
}

std::expected<std::vector<ScoredRow>, std::string> semantic_search(db::Store& store, std::string_view query,
                                                                   std::optional<std::uint64_t> limit)
{
    const std::vector<float> vector = TRY(embed::embed_one(query, embed::Fetch::Background));
    return search_by_vector(store, vector, limit);
}

} // namespace talvine::search
