// ASSERT_OK(result) and EXPECT_OK(result): a std::expected holds a value, and a failure shows the
// error's display text. The result is evaluated once.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <gtest/gtest.h>

#include "src/util/error.h"

namespace talvine::test {

template <class E>
std::string type_name()
{
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(E).name(), nullptr, nullptr, &status), &std::free);
    return status == 0 ? std::string(name.get()) : std::string(typeid(E).name());
}

// Errors without a text say what they are by their type: an enum with its value, an empty struct
// (a closed channel) by its name alone; gtest would show their bytes.
template <class E>
std::string error_display(const E& error)
{
    if constexpr (requires { util::error_text(error); })
        return util::error_text(error);
    else if constexpr (std::is_enum_v<E>)
        return type_name<E>() + "(" + std::to_string(std::to_underlying(error)) + ")";
    else if constexpr (std::is_empty_v<E>)
        return type_name<E>();
    else
        return ::testing::PrintToString(error);
}

template <class T, class E>
::testing::AssertionResult is_ok(const std::expected<T, E>& result)
{
    if (result.has_value())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error_display(result.error());
}

} // namespace talvine::test

#define ASSERT_OK(result) ASSERT_TRUE(::talvine::test::is_ok(result))
#define EXPECT_OK(result) EXPECT_TRUE(::talvine::test::is_ok(result))
