/*
 * Turns numbers into Chinese numerals and reads such numerals back, with no state kept between
 * calls. Writing prints the double as fixed decimal text, spells its whole part by powers of ten
 * and its fraction digit by digit. Reading makes one pass over the characters, gathering a section
 * below 万 that 万 and 亿 then multiply and close. The two directions disagree on large units: 100000
 * is written 一億, but 一億 reads back as 100000000.
 */
#include "fendrel_tts/src/zh/numerals.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "fendrel_tts/src/text.h"

namespace fendrel_tts::zh {

namespace {

constexpr std::array<std::string_view, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// The unit of each power of ten from 10^1 to 10^15.
constexpr std::array<std::string_view, 16> units = {"",   "十", "百", "千", "萬", "億", "兆", "京",
                                                    "垓", "秭", "穰", "溝", "澗", "正", "載", "極"};
// Exclusive, so a whole part has at most 16 digits, one for each entry of units.
constexpr double limit = 1e16;

// 零 and 〇 are absent because parse_integer handles them apart: they never wait for a unit.
std::optional<int> digit_value(char32_t c)
{
    // clang-format off
    switch (c) {
    case U'一': case U'壹': return 1;
    case U'二': case U'两': case U'兩': case U'贰': case U'貳': return 2;
    case U'三': case U'叁': case U'參': return 3;
    case U'四': case U'肆': return 4;
    case U'五': case U'伍': return 5;
    case U'六': case U'陆': case U'陸': return 6;
    case U'七': case U'柒': return 7;
    case U'八': case U'捌': return 8;
    case U'九': case U'玖': return 9;
    default: return std::nullopt;
    }
    // clang-format on
}

std::optional<std::int64_t> unit_value(char32_t c)
{
    // clang-format off
    switch (c) {
    case U'十': case U'拾': return 10;
    case U'百': case U'佰': return 100;
    case U'千': case U'仟': return 1000;
    case U'万': case U'萬': return 10'000;
    case U'亿': case U'億': return 100'000'000;
    default: return std::nullopt;
    }
    // clang-format on
}

} // namespace

// Collects the digits by power of ten, then writes them from the highest down. A run of zeros
// between digits gives one 零 and trailing zeros give none: 10200 becomes 一萬零二百.
std::string integer_numerals(std::uint64_t value)
{
    if (value == 0)
        return std::string(digits[0]);
    std::array<int, 16> digit{};
    int top = 0;
    for (int k = 0; value > 0 && k < 16; ++k, value /= 10) {
        digit[k] = static_cast<int>(value % 10);
        if (digit[k] != 0)
            top = k;
    }
    std::string out;
    bool zero_pending = false;
    for (int k = top; k >= 0; --k) {
        if (digit[k] == 0) {
            zero_pending = !out.empty();
            continue;
        }
        if (zero_pending)
            out += digits[0];
        zero_pending = false;
        // Ten to nineteen standing alone read 十, 十一, ...; inside a larger number the 一 stays.
        if (!(k == 1 && k == top && digit[k] == 1))
            out += digits[digit[k]];
        out += units[k];
    }
    return out;
}

std::optional<std::string> numerals(double value)
{
    // Negated so that NaN, which fails both comparisons, is refused too.
    if (!(value >= 0 && value < limit))
        return std::nullopt;
    char buffer[64];
    // Tiny fractions such as 1e-70 need more than 64 characters and end as nullopt.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc())
        return std::nullopt;
    const std::string_view text(buffer, end);
    const std::size_t point = text.find('.');
    std::uint64_t whole = 0;
    std::from_chars(text.data(), text.data() + (point == std::string_view::npos ? text.size() : point), whole);
    std::string out = integer_numerals(whole);
    if (point != std::string_view::npos) {
        out += "點";
        for (const char d : text.substr(point + 1))
            out += digits[static_cast<std::size_t>(d - '0')];
    }
    return out;
}

std::optional<std::int64_t> parse_integer(std::string_view text)
{
    const std::vector<internal::Scalar> chars = internal::scalars(text);
    std::size_t i = 0;
    const bool negative = !chars.empty() && (chars[0].value == U'负' || chars[0].value == U'負');
    if (negative)
        ++i;
    if (i == chars.size())
        return std::nullopt;
    std::int64_t above_yi = 0;  // closed by 亿
    std::int64_t above_wan = 0; // closed by 万, since the last 亿
    std::int64_t section = 0;   // below 万
    int pending = -1;           // a digit waiting for its unit, or -1
    // Small units must fall strictly within a group; starting at 10,000 lets 千 come first.
    std::int64_t last_small_unit = 10'000;
    std::int64_t last_unit = 0; // the unit just read, 0 after a digit or a zero
    for (; i < chars.size(); ++i) {
        const char32_t c = chars[i].value;
        if (const auto digit = digit_value(c)) {
            if (pending >= 0)
                return std::nullopt;
            pending = *digit;
            continue;
        }
        if (c == U'零' || c == U'〇') {
            if (pending >= 0)
                return std::nullopt;
            // Keeps a digit after the zero at face value: 一百零五 is 105, while 一百五 is 150.
            last_unit = 0;
            continue;
        }
        const auto unit = unit_value(c);
        if (!unit)
            return std::nullopt;
        if (*unit < 10'000) {
            // Only 十 may stand without its digit; units fall within a group.
            if ((pending < 0 && *unit != 10) || *unit >= last_small_unit)
                return std::nullopt;
            section += (pending < 0 ? 1 : pending) * *unit;
            last_small_unit = *unit;
        } else {
            // A digit right before 万 or 亿 is the group's ones: 二十五万 gives 25 times 10,000.
            section += std::max(pending, 0);
            if (*unit == 10'000) {
                if (section == 0 || above_wan != 0)
                    return std::nullopt;
                above_wan = section * *unit;
            } else {
                if (above_wan + section == 0 || above_yi != 0)
                    return std::nullopt;
                // 亿 multiplies all that was read before it, so 一万亿 is 10^12. Clearing above_wan
                // lets 万 appear once more afterwards.
                above_yi = (above_wan + section) * *unit;
                above_wan = 0;
            }
            section = 0;
            last_small_unit = 10'000;
        }
        pending = -1;
        last_unit = *unit;
    }
    // A digit does not clear last_unit, so 一万五 adds 5 times 1,000 and gives 15,000, while 十五 adds
    // a plain 5.
    if (pending >= 0)
        section += pending * (last_unit >= 100 ? last_unit / 10 : 1);
    // The group rules keep the size below 10^16, so neither the sum nor its negation overflows.
    const std::int64_t value = above_yi + above_wan + section;
    return negative ? -value : value;
}

} // namespace fendrel_tts::zh
