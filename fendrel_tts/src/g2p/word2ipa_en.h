// English words to IPA through the built-in CMU Pronouncing Dictionary; words it lacks are spelled
// out by their letter names.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel_tts/fendrel_tts.h"
#include "fendrel_tts/src/data.h"

namespace fendrel_tts::g2p {

// The built-in dictionary, read once per process at its first use.
class CmuDict {
public:
    // A word's pronunciations, each its ARPAbet symbols as indices into the symbol list.
    struct Entry {
        std::vector<std::span<const unsigned char>> pronunciations;
    };

    // The exact look-up: keys are lower case, so "Hello" is not found.
    [[nodiscard]] std::optional<Entry> find(std::string_view word) const;
    // The IPA of one pronunciation: its symbols' IPA one after the other.
    [[nodiscard]] std::string ipa(std::span<const unsigned char> pronunciation) const;
    [[nodiscard]] std::size_t word_count() const { return m_words.count; }

private:
    friend std::expected<const CmuDict*, G2PError> get_cmudict();

    data::KeyTable m_words;
    std::span<const unsigned char> m_prons;
    // Each ARPAbet symbol's IPA, converted once.
    std::vector<std::string> m_symbol_ipa;
};

// The dictionary, or Dictionary when the built-in table is damaged; the answer never changes.
[[nodiscard]] std::expected<const CmuDict*, G2PError> get_cmudict();

// One word as IPA: one of its pronunciations, picked by choose (or at random when it is empty),
// else its letter names.
[[nodiscard]] std::expected<std::string, G2PError> word2ipa_en(std::string_view word,
                                                               const PronunciationChooser& choose = {});

} // namespace fendrel_tts::g2p
