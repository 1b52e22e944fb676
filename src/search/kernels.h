// The scoring kernels behind search::score_rows, one per instruction set, for tests that check
// each against the scalar definition on any machine that can run it.
#pragma once

#include <span>

#include "search/search.h"

namespace talvine::search::internal {

enum class Kernel { Scalar, Sse2, Avx2 };

[[nodiscard]] bool kernel_supported(Kernel kernel);

// The widest supported kernel.
[[nodiscard]] Kernel best_kernel();

void score_rows_with(Kernel kernel, std::span<const float> query, const StoredVectors& rows, std::span<float> scores);

} // namespace talvine::search::internal
