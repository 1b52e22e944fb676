// ASSERT_OK(result) and EXPECT_OK(result): a std::expected holds a value, and a failure shows the
// error's display text. The result is evaluated once.
#pragma once

#include <expected>

#include <gtest/gtest.h>

#include "src/util/error.h"

namespace talvine::test {

template <class T, class E>
::testing::AssertionResult is_ok(const std::expected<T, E>& result)
{
    if (result.has_value())
        return ::testing::AssertionSuccess();
    if constexpr (requires { util::error_text(result.error()); })
        return ::testing::AssertionFailure() << util::error_text(result.error());
    else
        return ::testing::AssertionFailure() << ::testing::PrintToString(result.error());
}

} // namespace talvine::test

#define ASSERT_OK(result) ASSERT_TRUE(::talvine::test::is_ok(result))
#define EXPECT_OK(result) EXPECT_TRUE(::talvine::test::is_ok(result))
