// The Chinese word segmenter, written here because no C++ one is packaged. It behaves as jieba does
// with its default dictionary (Debian's python3-jieba): a word graph over the dictionary's words
// and prefixes, the most probable route through it, and hidden Markov models for runs of single
// characters that form no dictionary word (one that finds words, one that finds and tags them).
// The dictionaries and models are built-in tables, read in place once per process; words added to
// a copy sit in front of its dictionary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel_tts/src/data.h"
#include "fendrel_tts/src/text.h"

namespace fendrel_tts::zh {

struct SegmenterDictionary;
struct SegmenterModels;

// A word and its part-of-speech tag ("n", "v", "x", "eng", "m", ...), as views into the text and
// the tables.
struct TaggedWord {
    std::string_view word;
    std::string_view tag;

    bool operator==(const TaggedWord&) const = default;
};

class Segmenter {
public:
    // The built-in dictionary and models; the first call reads them.
    [[nodiscard]] static const Segmenter& builtin();
    // The built-in models and dictionary with the newer model's phrase list added: every phrase in
    // the list's order with the tag "x", as add_word adds it. Added at build time, so that the
    // first call only reads the table.
    [[nodiscard]] static const Segmenter& with_phrases();

    // Words of the text in accurate mode with the hidden Markov model on, as views into the text.
    // Every byte of the text belongs to exactly one word.
    [[nodiscard]] std::vector<std::string_view> cut(std::string_view text) const;
    // Search mode: every word of cut, each preceded by the dictionary words of two and then three
    // characters inside it (for words longer than those).
    [[nodiscard]] std::vector<std::string_view> cut_for_search(std::string_view text) const;
    // Words with their tags, the hidden Markov model on; the words cover the text as cut's do.
    [[nodiscard]] std::vector<TaggedWord> tag(std::string_view text) const;

    // Adds a word with a tag and no frequency, as jieba's add_word does: the frequency is the one
    // the segmenter suggests (enough for the word to be cut out whole) and the total grows by it.
    // A word the dictionary already has takes the new frequency, and the tag unless it is empty.
    void add_word(std::string_view word, std::string_view tag);

    // A key's frequency: a word's count, 0 for a prefix of words that is no word itself; none for
    // anything else.
    [[nodiscard]] std::optional<std::uint32_t> frequency(std::string_view key) const;
    [[nodiscard]] std::uint64_t total() const { return m_total; }

private:
    friend struct SegmenterDictionary;

    // What the segmenter knows of one key, a node of the dictionary's trie: the count's logarithm
    // the route adds up, its count (0 for a prefix of words that is no word itself) and its tag (0
    // none, then the table's tags and then the added ones). The tables' records have this layout.
    struct Entry {
        double log_count = 0;
        std::uint32_t frequency = 0;
        std::uint32_t tag = 0;
    };
    static_assert(sizeof(Entry) == 16);
    // An edge from a node to a key the tables lack, hashed by (node, character); child 0 marks a
    // free slot, as the root is no one's child.
    struct AddedEdge {
        std::uint64_t key = 0;
        std::uint32_t child = 0;
    };
    using Chars = std::span<const internal::Scalar>;
    struct CutState;

    Segmenter(const SegmenterDictionary& dictionary, const SegmenterModels& models);

    [[nodiscard]] Entry entry(std::uint32_t node) const;
    [[nodiscard]] std::uint32_t child(std::uint32_t node, std::uint32_t character) const;
    [[nodiscard]] std::uint32_t added_child(std::uint32_t node, std::uint32_t character) const;
    void put_added_child(std::uint32_t node, std::uint32_t character, std::uint32_t child);
    // The node of a key given as the characters of a text; 0 (the root) when the key is unknown.
    [[nodiscard]] std::uint32_t find(std::string_view text, Chars key) const;
    [[nodiscard]] std::optional<std::uint32_t> frequency(std::string_view text, Chars key) const;
    [[nodiscard]] std::string_view word_tag(std::string_view text, Chars word) const;
    [[nodiscard]] std::uint32_t tag_index(std::string_view tag);
    [[nodiscard]] std::uint32_t suggest_frequency(std::string_view word) const;

    // For each character of a block, the character after the last of its word on the best route.
    [[nodiscard]] std::span<const std::size_t> route(Chars block, CutState& state) const;
    void cut_block(std::string_view text, Chars block, CutState& state, std::vector<std::string_view>& words) const;
    void cut_block_without_model(std::string_view text, Chars block, CutState& state,
                                 std::vector<std::string_view>& words) const;
    [[nodiscard]] std::vector<std::string_view> cut_without_model(std::string_view text) const;
    void cut_unknown(std::string_view text, Chars run, CutState& state, std::vector<std::string_view>& words) const;
    void cut_hmm(std::string_view text, Chars run, CutState& state, std::vector<std::string_view>& words) const;
    void tag_block(std::string_view text, Chars block, CutState& state, std::vector<TaggedWord>& words) const;
    void tag_unknown(std::string_view text, Chars run, std::vector<TaggedWord>& words) const;
    void tag_hmm(std::string_view text, Chars run, std::vector<TaggedWord>& words) const;

    const SegmenterDictionary* m_dictionary;
    const SegmenterModels* m_models;
    std::uint64_t m_total = 0;
    double m_log_total = 0;
    // None while the table's records serve; once a word is added, one entry per node, the
    // table's nodes first, then the added ones, and whether added keys hang off each.
    std::vector<Entry> m_entries;
    std::vector<bool> m_has_added_children;
    std::vector<std::string> m_added_tags;
    std::vector<AddedEdge> m_added_edges;
    std::size_t m_added_edge_count = 0;
};

} // namespace fendrel_tts::zh
