#include "fendrel_tts/src/zh/numerals.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace fendrel_tts::zh {

namespace {

constexpr std::array<std::string_view, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// The unit of each power of ten from 10^1 to 10^15.
constexpr std::array<std::string_view, 16> units = {"",   "十", "百", "千", "萬", "億", "兆", "京",
                                                    "垓", "秭", "穰", "溝", "澗", "正", "載", "極"};
constexpr double limit = 1e16;

} // namespace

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
    if (!(value >= 0 && value < limit))
        return std::nullopt;
    char buffer[64];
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

} // namespace fendrel_tts::zh
