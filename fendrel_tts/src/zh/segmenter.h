// The Chinese word segmenter, written here because no C++ one is packaged. It behaves as jieba does
// with its default dictionary (Debian's python3-jieba): a word graph over the dictionary's words
// and prefixes, the most probable route through it, and the hidden Markov model for runs of single
// characters that form no dictionary word. The dictionary and model are built-in tables, read
// once per process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fendrel_tts/src/data.h"
#include "fendrel_tts/src/text.h"

namespace fendrel_tts::zh {

class Segmenter {
public:
    // The built-in dictionary and model; the first call reads them.
    [[nodiscard]] static const Segmenter& builtin();

    // Words of the text in accurate mode with the hidden Markov model on, as views into the text.
    // Every byte of the text belongs to exactly one word.
    [[nodiscard]] std::vector<std::string_view> cut(std::string_view text) const;

    // A key's frequency: a word's count, 0 for a prefix of words that is no word itself; none for
    // anything else.
    [[nodiscard]] std::optional<std::uint32_t> frequency(std::string_view key) const;
    [[nodiscard]] std::uint64_t total() const { return m_total; }
    [[nodiscard]] std::size_t key_count() const { return m_keys.count; }

private:
    enum State { B, M, E, S, StateCount };

    Segmenter() = default;

    [[nodiscard]] std::optional<std::uint32_t> frequency(std::string_view key, std::uint64_t hash) const;
    void cut_block(std::string_view text, std::span<const internal::Scalar> block,
                   std::vector<std::string_view>& words) const;
    void cut_unknown(std::string_view text, std::span<const internal::Scalar> run,
                     std::vector<std::string_view>& words) const;
    void cut_hmm(std::string_view text, std::span<const internal::Scalar> run, std::vector<std::string_view>& words) const;
    [[nodiscard]] std::optional<std::array<double, 4>> emission(char32_t character) const;

    data::KeyTable m_keys;
    std::uint64_t m_total = 0;
    double m_log_total = 0;
    double m_start[StateCount]{};
    double m_trans[StateCount][StateCount]{};
    std::span<const unsigned char> m_emit_chars;
    std::span<const unsigned char> m_emit_values;
    std::size_t m_emit_count = 0;
};

} // namespace fendrel_tts::zh
