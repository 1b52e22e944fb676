// Pooling of a model's token rows into one sentence vector: the mean of every row, then scaled to
// Euclidean length 1.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "embed/model.h"

namespace talvine::embed::internal {

// The mean of all rows (the attention mask is not consulted: padding rows count like any other),
// then divided by its length unless that is 0. Fails instead of answering a vector holding a NaN:
// when there are no rows, or when a value is not finite.
[[nodiscard]] std::expected<std::vector<float>, std::string> pool(const HiddenStates& hidden);

} // namespace talvine::embed::internal
