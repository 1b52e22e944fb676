// Dense row-major arrays of the engine (features, caches, decoder states): a shape, outermost
// first, and exactly as many elements as the shape holds.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "util/try.h"

namespace osprine_asr {

namespace internal {

std::string shape_text(const std::vector<std::size_t>& shape);

} // namespace internal

template <class T>
class Array {
public:
    Array() = default;

    // The caller makes sure the element count cannot overflow (dimensions come checked).
    [[nodiscard]] static Array zeros(std::vector<std::size_t> shape)
    {
        const std::size_t count = element_count(shape);
        return Array(std::move(shape), std::vector<T>(count, T{}));
    }

    // Fails, with a text naming both, when data does not hold exactly as many elements as shape.
    [[nodiscard]] static std::expected<Array, std::string> from_shape(std::vector<std::size_t> shape,
                                                                      std::vector<T> data)
    {
        TRY(holds(shape, data.size()));
        return Array(std::move(shape), std::move(data));
    }

    // from_shape's check alone, for a caller that would rather not copy data it may refuse.
    [[nodiscard]] static std::expected<void, std::string> holds(const std::vector<std::size_t>& shape,
                                                                std::size_t count)
    {
        std::size_t product = 1;
        for (const std::size_t dim : shape) {
            if (__builtin_mul_overflow(product, dim, &product))
                return std::unexpected(mismatch(shape, count));
        }
        if (product != count)
            return std::unexpected(mismatch(shape, count));
        return {};
    }

    [[nodiscard]] const std::vector<std::size_t>& shape() const { return m_shape; }
    [[nodiscard]] std::size_t dim(std::size_t axis) const { return m_shape.at(axis); }
    [[nodiscard]] const std::vector<T>& data() const { return m_data; }
    [[nodiscard]] std::vector<T>& data() { return m_data; }
    [[nodiscard]] std::size_t size() const { return m_data.size(); }

    friend bool operator==(const Array&, const Array&) = default;

private:
    Array(std::vector<std::size_t> shape, std::vector<T> data)
        : m_shape(std::move(shape))
        , m_data(std::move(data))
    {
    }

    static std::size_t element_count(const std::vector<std::size_t>& shape)
    {
        return std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
    }

    static std::string mismatch(const std::vector<std::size_t>& shape, std::size_t count)
    {
        return "shape " + internal::shape_text(shape) + " does not hold " + std::to_string(count) + " elements";
    }

    std::vector<std::size_t> m_shape;
    std::vector<T> m_data;
};

} // namespace osprine_asr
