// Mean pooling and L2 normalisation, in 32-bit floats and element order, with products and sums
// kept apart (this file is built with -ffp-contract=off), so a vector is the same on every machine.
#include "embed/pooling.h"

#include <cmath>
#include <cstddef>

namespace talvine::embed::internal {

namespace {

std::vector<float> mean_of_rows(const HiddenStates& hidden)
{
    std::vector<float> mean(hidden.dim, 0.0f);
    for (std::size_t row = 0; row < hidden.rows; ++row) {
        const float* values = hidden.values.data() + row * hidden.dim;
        for (std::size_t j = 0; j < hidden.dim; ++j)
            mean[j] = mean[j] + values[j];
    }
    const float scale = 1.0f / static_cast<float>(hidden.rows);
    for (float& value : mean)
        value = value * scale;
    return mean;
}

void scale_to_unit_length(std::vector<float>& vector)
{
    float sum = 0.0f;
    for (const float value : vector)
        sum = sum + value * value;
    // An all-zero vector has no direction and is left as it is.
    if (!(sum > 0.0f))
        return;
    const float length = std::sqrt(sum);
    for (float& value : vector)
        value = value / length;
}

} // namespace

std::expected<std::vector<float>, std::string> pool(const HiddenStates& hidden)
{
    // With no rows the mean would be 0 × (1 / 0), a vector of NaN.
    if (hidden.rows == 0)
        return std::unexpected(std::string("the model gave no token rows"));
    std::vector<float> vector = mean_of_rows(hidden);
    for (const float value : vector) {
        if (!std::isfinite(value))
            return std::unexpected(std::string("the model gave a value that is not finite"));
    }
    scale_to_unit_length(vector);
    return vector;
}

} // namespace talvine::embed::internal
