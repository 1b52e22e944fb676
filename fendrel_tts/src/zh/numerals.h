// Numbers as Chinese numerals: traditional characters, lower-case digits and the low counting
// method, in which every power of ten up to 10^15 has its own unit (十, 百, 千, 萬, 億, 兆, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fendrel_tts::zh {

// The numerals of a value from 0 to below 10^16: the integer part, then for a fraction 點 and its
// digits one by one (as the shortest decimal that reads back as the value). None outside that range.
[[nodiscard]] std::optional<std::string> numerals(double value);

// The integer part alone, below 10^16.
[[nodiscard]] std::string integer_numerals(std::uint64_t value);

} // namespace fendrel_tts::zh
