// TRY(expr): propagate the error of a std::expected to the caller, or yield its value.
// TRY_CONTEXT(expr, context): the same, with the error's display text after a context prefix.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "util/error.h"

// A GNU statement expression: on error the enclosing function returns std::unexpected(error), which
// converts to its own std::expected if the error types are compatible. For expected<void, E> the
// whole expression is void. The operand must be a temporary (a call): TRY moves out of it, and a
// named result would be left moved-from behind the caller's back.
#define TRY(expr)                                                                       \
    ({                                                                                  \
        auto&& talvine_try_result_ = (expr);                                            \
        static_assert(!std::is_lvalue_reference_v<decltype(talvine_try_result_)>,       \
                      "TRY moves from its operand: pass the call, not a named result"); \
        if (!talvine_try_result_.has_value()) [[unlikely]]                              \
            return std::unexpected(std::move(talvine_try_result_).error());             \
        *std::move(talvine_try_result_);                                                \
    })

// On error the enclosing function returns std::unexpected(std::string(context) + the error's
// display text), for functions whose error is a text: "audio init: " + the device's own words.
#define TRY_CONTEXT(expr, context)                                                                                   \
    ({                                                                                                               \
        auto&& talvine_try_result_ = (expr);                                                                         \
        static_assert(!std::is_lvalue_reference_v<decltype(talvine_try_result_)>,                                    \
                      "TRY_CONTEXT moves from its operand: pass the call, not a named result");                      \
        if (!talvine_try_result_.has_value()) [[unlikely]]                                                           \
            return std::unexpected(std::string(context) + ::talvine::util::error_text(talvine_try_result_.error())); \
        *std::move(talvine_try_result_);                                                                             \
    })
