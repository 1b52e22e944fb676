// TRY: yields the value, or returns the error from the enclosing function.
#include "util/try.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Exercises TRY and TRY_CONTEXT through small functions that return std::expected, some failing on
// request and others passing the failure on. TRY unwraps a value in the middle of an expression or
// returns the error from the enclosing function, and TRY_CONTEXT also puts a prefix before the
// error's text. The int& steps counters show how far a function got before it returned.
std::expected<int, std::string> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return std::unexpected(std::string("not a digit: ") + c);
    return c - '0';
}

// steps rises after each TRY that let execution continue: "42" gives 2, "4y" gives 1 and "x2"
// gives 0.
std::expected<int, std::string> two_digits(const char* text, int& steps)
{
    const int tens = TRY(parse_digit(text[0]));
    ++steps;
    const int ones = TRY(parse_digit(text[1]));
    ++steps;
    return tens * 10 + ones;
}

std::expected<void, std::string> check(bool ok)
{
    if (!ok)
        return std::unexpected(std::string("refused"));
    return {};
}

std::expected<int, std::string> checked_answer(bool ok)
{
    // With a void result there is no value to take, so TRY stands as a statement.
    TRY(check(ok));
    return 42;
}

std::expected<std::unique_ptr<int>, std::string> boxed(int v)
{
    return std::make_unique<int>(v);
}

std::expected<int, std::string> unboxed(int v)
{
    // The pointer must be moved out of the result, as a unique_ptr cannot be copied.
    std::unique_ptr<int> box = TRY(boxed(v));
    return *box;
}

// An error type with its own display text, as the store's and the engines' are.
struct CodedError {
    int code;
    // The display text that error_text returns for this type; a plain string stands for itself.
    [[nodiscard]] std::string text() const { return "code " + std::to_string(code); }
};

std::expected<int, CodedError> coded(bool ok)
{
    if (!ok)
        return std::unexpected(CodedError{7});
    return 3;
}

std::expected<int, std::string> doubled(bool ok, int& steps)
{
    // The error changes type here, from CodedError to string, so the prefix is joined to its text:
    // "decode: " and "code 7".
    const int value = TRY_CONTEXT(coded(ok), "decode: ");
    ++steps;
    // coded yields 3, which becomes the character '3', is parsed back to 3 and doubled to 6.
    return 2 * TRY_CONTEXT(parse_digit(static_cast<char>('0' + value)), "digit: ");
}

TEST(Try, YieldsTheValueOrReturnsTheErrorAtOnce)
{
    int steps = 0;
    EXPECT_EQ(two_digits("42", steps), 42);
    EXPECT_EQ(steps, 2);

    steps = 0;
    EXPECT_EQ(two_digits("x2", steps), std::unexpected(std::string("not a digit: x")));
    EXPECT_EQ(steps, 0);

    steps = 0;
    EXPECT_EQ(two_digits("4y", steps), std::unexpected(std::string("not a digit: y")));
    EXPECT_EQ(steps, 1);
}

TEST(Try, WorksOnVoidResultsAndMoveOnlyValues)
{
    EXPECT_EQ(checked_answer(true), 42);
    EXPECT_EQ(checked_answer(false), std::unexpected(std::string("refused")));
    EXPECT_EQ(unboxed(5), 5);
}

TEST(Try, TheContextFormPrefixesTheErrorsDisplayTextWhateverItsType)
{
    int steps = 0;
    EXPECT_EQ(doubled(true, steps), 6);
    EXPECT_EQ(steps, 1);

    steps = 0;
    EXPECT_EQ(doubled(false, steps), std::unexpected(std::string("decode: code 7")));
    EXPECT_EQ(steps, 0);

    EXPECT_EQ(talvine::util::error_text(std::string("plain")), "plain");
    EXPECT_EQ(talvine::util::error_text(CodedError{2}), "code 2");
}

} // namespace
