// TRY(expr): propagate the error of a std::expected to the caller, or yield its value.
#pragma once

#include <expected>
#include <utility>

// A GNU statement expression: on error the enclosing function returns std::unexpected(error), which
// converts to its own std::expected if the error types are compatible. For expected<void, E> the
// whole expression is void.
#define TRY(expr)                                                          \
    ({                                                                     \
        auto&& talvine_try_result_ = (expr);                               \
        if (!talvine_try_result_.has_value())                              \
            return std::unexpected(std::move(talvine_try_result_).error()); \
        *std::move(talvine_try_result_);                                   \
    })
