// The character-to-pinyin table: one reading per Chinese character in tone-number form, the tone
// digit 1 to 4 at the end (none for the neutral tone), ü and ê as they are.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace fendrel_tts::zh {

// The character's reading, or none.
[[nodiscard]] std::optional<std::string_view> reading(char32_t character);

// Every distinct reading of the table, for the data checks.
[[nodiscard]] std::size_t reading_count();
[[nodiscard]] std::string_view reading_at(std::size_t index);
// How many characters have a reading.
[[nodiscard]] std::size_t character_count();

} // namespace fendrel_tts::zh
