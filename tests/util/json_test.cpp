// Floats in JSON keep their own shortest text and never become invalid JSON.
#include "util/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/deep_json.h"
#include "support/expected.h"

namespace talvine::util {
namespace {

struct FloatCase {
    float value;
    std::string text;
    std::string json;
};

TEST(Json, FloatsSerialiseInTheirShortestForm)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::vector<FloatCase> cases{
        {0.1f, "0.1", "0.1"},
        {1.5f, "1.5", "1.5"},
        {-2.75f, "-2.75", "-2.75"},
        {1e-45f, "1e-45", "1e-45"},
        {3.4028235e38f, "3.4028235e+38", "3.4028235e+38"},
        {1.0f, "1", "1.0"},
        {-0.0f, "-0", "-0.0"},
        {std::numeric_limits<float>::quiet_NaN(), "nan", "null"},
        {inf, "inf", "null"},
        {-inf, "-inf", "null"},
    };
    for (const FloatCase& c : cases) {
        EXPECT_EQ(float_text(c.value), c.text) << c.text;
        EXPECT_EQ(float_json(c.value).dump(), c.json) << c.text;
    }
}

int significant_digits(std::string_view number)
{
    std::string digits;
    for (const char c : number.substr(0, number.find('e'))) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? 0 : static_cast<int>(digits.find_last_not_of('0') - first + 1);
}

// The JSON text reads back as the very same float and is never the 17-digit text of the float
// widened to double: at most 9 digits, or float_text's own digits for a whole number that
// float_text writes out in full (nlohmann cannot print every double shortest, so a few values
// take a digit or more beyond the float's shortest text).
void expect_short_and_exact(float value)
{
    const std::string dumped = float_json(value).dump();
    float back = 0.0f;
    const auto parsed = std::from_chars(dumped.data(), dumped.data() + dumped.size(), back);
    ASSERT_EQ(parsed.ptr, dumped.data() + dumped.size()) << dumped;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << dumped;
    const int bound = std::max(significant_digits(float_text(value)), std::numeric_limits<float>::max_digits10);
    EXPECT_LE(significant_digits(dumped), bound) << dumped;
}

TEST(Json, FloatJsonIsExactAndShortAcrossTheRange)
{
    // Values whose nearest double nlohmann prints with 17 digits.
    for (const float hard : {0.46628f, 7.967344e-38f, 1.0278967e-38f})
        expect_short_and_exact(hard);

    for (std::uint64_t bits = 0; bits <= 0xFFFF'FFFFu; bits += 65'521) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        if (std::isfinite(value))
            expect_short_and_exact(value);
        else
            EXPECT_EQ(float_json(value).dump(), "null");
    }
}

TEST(Json, ParseRefusesDocumentsNestedPastTheBound)
{
    using test::Nesting;
    for (const Nesting nesting : {Nesting::Arrays, Nesting::Objects}) {
        const auto at_bound = parse_json(test::deep_json(nesting, max_json_depth));
        ASSERT_OK(at_bound);
        EXPECT_EQ(at_bound->dump().size(), test::deep_json(nesting, max_json_depth).size());

        for (const std::size_t depth : {max_json_depth + 1, std::size_t{100'000}}) {
            const auto deep = parse_json(test::deep_json(nesting, depth));
            ASSERT_FALSE(deep.has_value()) << depth;
            EXPECT_EQ(deep.error(), "JSON nested deeper than 128 levels");
            EXPECT_FALSE(parse_json<nlohmann::ordered_json>(test::deep_json(nesting, depth)).has_value());
        }
    }
    EXPECT_OK(parse_json("[[1]]", 2));
    EXPECT_FALSE(parse_json("[[1]]", 1).has_value());
    EXPECT_OK(parse_json("7", 0));
}

TEST(Json, ParseReadsOneDocumentOrSaysWhyNot)
{
    const auto doc = parse_json<nlohmann::ordered_json>(R"( {"b":[1,2.5,"x"],"a":null} )");
    ASSERT_OK(doc);
    EXPECT_EQ(doc->dump(), R"({"b":[1,2.5,"x"],"a":null})");

    for (const std::string_view bad : {"", "{", "[1,]", "{} {}", "{\"a\":1e400}"}) {
        const auto refused = parse_json(bad);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_FALSE(refused.error().empty());
        EXPECT_FALSE(refused.error().starts_with("[json.exception")) << refused.error();
    }
}

} // namespace
} // namespace talvine::util
