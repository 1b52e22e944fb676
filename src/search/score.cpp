// The scoring kernels. A score is a dot product summed in element order, which leaves nothing to
// vectorise inside one row; instead each SIMD lane sums a row of its own, in the same order with
// the same float operations, so every score is bit for bit the scalar one. This file is built
// with -ffp-contract=off so that no product is ever fused into its addition. AVX2 is used only
// behind a run-time check; SSE2 is part of every x86-64 processor.
#include "search/kernels.h"

#include <cstddef>

#include <immintrin.h>

namespace talvine::search {

namespace {

using internal::Kernel;

float dot(const float* query, const float* row, std::size_t dim)
{
    float sum = -0.0f;
    for (std::size_t j = 0; j < dim; ++j)
        sum = sum + query[j] * row[j];
    return sum;
}

// Each kernel scores a group of rows at once: two blocks of one row per lane, summed side by
// side in two registers, so that one block's chain of additions does not wait on its own latency.

// ---- SSE2: blocks of four rows ----

constexpr std::size_t sse2_lanes = 4;

// Adds elements j to j + 3 of the block's four rows into their lanes, in element order.
[[gnu::always_inline]] inline __m128 sse2_step(__m128 sum, const float* const* rows, std::size_t j, __m128 q0,
                                               __m128 q1, __m128 q2, __m128 q3)
{
    // After the transpose e0 holds element j of the four rows, e1 element j + 1, and so on.
    __m128 e0 = _mm_loadu_ps(rows[0] + j);
    __m128 e1 = _mm_loadu_ps(rows[1] + j);
    __m128 e2 = _mm_loadu_ps(rows[2] + j);
    __m128 e3 = _mm_loadu_ps(rows[3] + j);
    _MM_TRANSPOSE4_PS(e0, e1, e2, e3);
    sum = _mm_add_ps(sum, _mm_mul_ps(e0, q0));
    sum = _mm_add_ps(sum, _mm_mul_ps(e1, q1));
    sum = _mm_add_ps(sum, _mm_mul_ps(e2, q2));
    return _mm_add_ps(sum, _mm_mul_ps(e3, q3));
}

[[gnu::always_inline]] inline __m128 sse2_tail_step(__m128 sum, const float* const* rows, std::size_t j, __m128 q)
{
    return _mm_add_ps(sum, _mm_mul_ps(_mm_setr_ps(rows[0][j], rows[1][j], rows[2][j], rows[3][j]), q));
}

struct Sse2 {
    static constexpr std::size_t group = 2 * sse2_lanes;

    static void score_group(const float* query, std::size_t dim, const float* const* rows, float* out)
    {
        __m128 sum0 = _mm_set1_ps(-0.0f);
        __m128 sum1 = sum0;
        std::size_t j = 0;
        for (; j + 4 <= dim; j += 4) {
            const __m128 q0 = _mm_set1_ps(query[j]);
            const __m128 q1 = _mm_set1_ps(query[j + 1]);
            const __m128 q2 = _mm_set1_ps(query[j + 2]);
            const __m128 q3 = _mm_set1_ps(query[j + 3]);
            sum0 = sse2_step(sum0, rows, j, q0, q1, q2, q3);
            sum1 = sse2_step(sum1, rows + sse2_lanes, j, q0, q1, q2, q3);
        }
        for (; j < dim; ++j) {
            const __m128 q = _mm_set1_ps(query[j]);
            sum0 = sse2_tail_step(sum0, rows, j, q);
            sum1 = sse2_tail_step(sum1, rows + sse2_lanes, j, q);
        }
        _mm_storeu_ps(out, sum0);
        _mm_storeu_ps(out + sse2_lanes, sum1);
    }
};

// ---- AVX2: blocks of eight rows, rows 0-3 in the low half of each register, 4-7 in the high ----

constexpr std::size_t avx2_lanes = 8;

[[gnu::always_inline, gnu::target("avx2")]] inline __m256 load_halves(const float* low, const float* high)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

// Adds elements j to j + 3 of the block's eight rows into their lanes, in element order: four
// elements of rows k and k + 4 per register, then a 4 × 4 transpose in each half, after which e0
// holds element j of all eight rows in lane order, e1 element j + 1, and so on.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256 avx2_step(__m256 sum, const float* const* rows, std::size_t j,
                                                                    __m256 q0, __m256 q1, __m256 q2, __m256 q3)
{
    const __m256 v0 = load_halves(rows[0] + j, rows[4] + j);
    const __m256 v1 = load_halves(rows[1] + j, rows[5] + j);
    const __m256 v2 = load_halves(rows[2] + j, rows[6] + j);
    const __m256 v3 = load_halves(rows[3] + j, rows[7] + j);
    const __m256 t0 = _mm256_unpacklo_ps(v0, v1);
    const __m256 t1 = _mm256_unpackhi_ps(v0, v1);
    const __m256 t2 = _mm256_unpacklo_ps(v2, v3);
    const __m256 t3 = _mm256_unpackhi_ps(v2, v3);
    const __m256 e0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 e1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 e2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 e3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(e0, q0));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(e1, q1));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(e2, q2));
    return _mm256_add_ps(sum, _mm256_mul_ps(e3, q3));
}

[[gnu::always_inline, gnu::target("avx2")]] inline __m256 avx2_tail_step(__m256 sum, const float* const* rows,
                                                                         std::size_t j, __m256 q)
{
    const __m256 e =
        _mm256_setr_ps(rows[0][j], rows[1][j], rows[2][j], rows[3][j], rows[4][j], rows[5][j], rows[6][j], rows[7][j]);
    return _mm256_add_ps(sum, _mm256_mul_ps(e, q));
}

constexpr std::size_t floats_per_line = 64 / sizeof(float);
constexpr std::size_t prefetch_distance = 2 * floats_per_line;

// Sixteen rows read side by side are more streams than the hardware prefetcher follows well, so
// once per cache line of each row the line two ahead is asked for; never past the row's end.
[[gnu::always_inline]] inline void prefetch_ahead(const float* const* rows, std::size_t count, std::size_t j,
                                                  std::size_t dim)
{
    if (j % floats_per_line != 0 || j + prefetch_distance >= dim)
        return;
    for (std::size_t k = 0; k < count; ++k)
        _mm_prefetch(reinterpret_cast<const char*>(rows[k] + j + prefetch_distance), _MM_HINT_T0);
}

struct Avx2 {
    static constexpr std::size_t group = 2 * avx2_lanes;

    [[gnu::target("avx2")]] static void score_group(const float* query, std::size_t dim, const float* const* rows,
                                                    float* out)
    {
        __m256 sum0 = _mm256_set1_ps(-0.0f);
        __m256 sum1 = sum0;
        std::size_t j = 0;
        for (; j + 4 <= dim; j += 4) {
            prefetch_ahead(rows, group, j, dim);
            const __m256 q0 = _mm256_set1_ps(query[j]);
            const __m256 q1 = _mm256_set1_ps(query[j + 1]);
            const __m256 q2 = _mm256_set1_ps(query[j + 2]);
            const __m256 q3 = _mm256_set1_ps(query[j + 3]);
            sum0 = avx2_step(sum0, rows, j, q0, q1, q2, q3);
            sum1 = avx2_step(sum1, rows + avx2_lanes, j, q0, q1, q2, q3);
        }
        for (; j < dim; ++j) {
            const __m256 q = _mm256_set1_ps(query[j]);
            sum0 = avx2_tail_step(sum0, rows, j, q);
            sum1 = avx2_tail_step(sum1, rows + avx2_lanes, j, q);
        }
        _mm256_storeu_ps(out, sum0);
        _mm256_storeu_ps(out + avx2_lanes, sum1);
    }
};

// One pass over the rows: a row of another length scores +0 at once; the others are collected
// into groups for the kernel, and the last few that fill no group are scored one by one.
template <class Simd>
void score_in_groups(std::span<const float> query, const StoredVectors& rows, std::span<float> scores)
{
    const float* group[Simd::group];
    std::size_t positions[Simd::group];
    float results[Simd::group];
    std::size_t count = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<float>& row = rows[i].second;
        if (row.size() != query.size()) {
            scores[i] = 0.0f;
            continue;
        }
        group[count] = row.data();
        positions[count] = i;
        if (++count < Simd::group)
            continue;
        Simd::score_group(query.data(), query.size(), group, results);
        for (std::size_t k = 0; k < count; ++k)
            scores[positions[k]] = results[k];
        count = 0;
    }
    for (std::size_t k = 0; k < count; ++k)
        scores[positions[k]] = dot(query.data(), group[k], query.size());
}

} // namespace

float score(std::span<const float> query, std::span<const float> row)
{
    if (query.size() != row.size())
        return 0.0f;
    return dot(query.data(), row.data(), query.size());
}

void score_rows(std::span<const float> query, const StoredVectors& rows, std::span<float> scores)
{
    internal::score_rows_with(internal::best_kernel(), query, rows, scores);
}

namespace internal {

bool kernel_supported(Kernel kernel)
{
    switch (kernel) {
    case Kernel::Scalar:
    case Kernel::Sse2:
        return true;
    case Kernel::Avx2:
        return __builtin_cpu_supports("avx2");
    }
    return false;
}

Kernel best_kernel()
{
    static const Kernel best = kernel_supported(Kernel::Avx2) ? Kernel::Avx2 : Kernel::Sse2;
    return best;
}

void score_rows_with(Kernel kernel, std::span<const float> query, const StoredVectors& rows, std::span<float> scores)
{
    switch (kernel) {
    case Kernel::Scalar:
        for (std::size_t i = 0; i < rows.size(); ++i)
            scores[i] = score(query, rows[i].second);
        return;
    case Kernel::Sse2:
        return score_in_groups<Sse2>(query, rows, scores);
    case Kernel::Avx2:
        return score_in_groups<Avx2>(query, rows, scores);
    }
}

} // namespace internal

} // namespace talvine::search
