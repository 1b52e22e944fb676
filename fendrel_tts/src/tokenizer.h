// Phoneme text to the model's token ids, through the symbol table of the model version.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fendrel_tts::tokenizer {

enum class Vocab { V10, V11 };

// The id of one symbol in the version's table; none when the table lacks it.
[[nodiscard]] std::optional<std::int64_t> token_id(char32_t symbol, Vocab vocab);

// 0, the id of every known character in order, 0. Unknown characters are skipped and counted in
// one warning (the count only: the phonemes come from the text being read).
[[nodiscard]] std::vector<std::int64_t> get_token_ids(std::string_view phonemes, Vocab vocab);

} // namespace fendrel_tts::tokenizer
