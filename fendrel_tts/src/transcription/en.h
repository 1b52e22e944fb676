// English phoneme symbols: ARPAbet (with its stress digits) to IPA, and letters to the IPA of
// their names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fendrel_tts::transcription::en {

// The IPA of an ARPAbet phoneme name ("AH", "SIL"); none for a name outside the table.
[[nodiscard]] std::optional<std::string_view> arpa_ipa(std::string_view name);
// The IPA of a letter's name; none for anything but an ASCII letter.
[[nodiscard]] std::optional<std::string_view> letter_ipa(char32_t letter);

// One ARPAbet symbol ("AH1") as its stress mark followed by its IPA. The symbol is the first run of
// [A-Z!] in the text with the decimal digits after it; a name outside the table is spelled out.
[[nodiscard]] std::string arpa_to_ipa(std::string_view symbol);
// The letter names of the text's letters, one after the other; other characters give nothing.
[[nodiscard]] std::string letters_to_ipa(std::string_view text);

} // namespace fendrel_tts::transcription::en
