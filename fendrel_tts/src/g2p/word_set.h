// A fixed set of words, sorted when the program is compiled and searched by halves.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace fendrel_tts::g2p {

template <std::size_t N>
class WordSet {
public:
    consteval explicit WordSet(std::array<std::string_view, N> words)
        : m_words(words)
    {
        std::sort(m_words.begin(), m_words.end());
    }

    [[nodiscard]] bool contains(std::string_view word) const
    {
        return std::binary_search(m_words.begin(), m_words.end(), word);
    }

private:
    std::array<std::string_view, N> m_words;
};

} // namespace fendrel_tts::g2p
