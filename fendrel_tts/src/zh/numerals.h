// Numbers as Chinese numerals: traditional characters, lower-case digits and the low counting
// method, in which every power of ten up to 10^15 has its own unit (十, 百, 千, 萬, 億, 兆, ...);
// and Chinese numerals read back as integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel_tts::zh {

// The numerals of a value from 0 to below 10^16: the integer part, then for a fraction 點 and its
// digits one by one (as the shortest decimal that reads back as the value). None outside that range.
[[nodiscard]] std::optional<std::string> numerals(double value);

// The integer part alone, below 10^16.
[[nodiscard]] std::string integer_numerals(std::uint64_t value);

// Chinese numerals as everyday text writes them, read as an integer: an optional 负 (負), digits
// (一 to 九, 两, 〇 and 零, and the financial forms 壹 to 玖) with the units 十, 百 and 千 (拾, 佰,
// 仟) falling within a group, 万 (萬) and then 亿 (億) closing groups, as in 三亿零五万二千一百.
// A digit right after a unit counts a tenth of it (一百五 is 150). None for anything else, for
// instance 一一 or 第一.
[[nodiscard]] std::optional<std::int64_t> parse_integer(std::string_view text);

} // namespace fendrel_tts::zh
