// The tokenizer.json reader and encoder for BERT-style sentence encoders: added tokens, the BERT
// normaliser and pre-tokeniser, WordPiece, the [CLS] … [SEP] template, truncation and padding.
// Written here because no C++ library for the tokenizer.json format is packaged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvine::embed::internal {

// One encoded sequence: the token ids and the attention mask (0 for padding), equally long.
struct Encoding {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> attention_mask;

    friend bool operator==(const Encoding&, const Encoding&) = default;
};

// Loaded once and then only read: encode() is const and may run on several threads.
class Tokenizer {
public:
    // The largest tokenizer.json read; a larger one is refused before it is parsed.
    static constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;

    // Reads a tokenizer.json text. Only the BERT pipeline is accepted: a "BertNormalizer", a
    // "BertPreTokenizer", a "WordPiece" model and a "TemplateProcessing" or "BertProcessing"
    // post-processor. The file's own "truncation" is not read: callers set theirs.
    [[nodiscard]] static std::expected<Tokenizer, std::string> from_json(std::string_view text);
    [[nodiscard]] static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);

    // At most max_length tokens in all, the template's special tokens included; the text is cut
    // from its end. Fails when the special tokens alone fill max_length.
    [[nodiscard]] std::expected<void, std::string> set_truncation(std::size_t max_length);

    // One sequence with the template's special tokens, truncated, then padded as the file says.
    // Work stops once the truncation budget is full, so a huge text costs little past its start.
    [[nodiscard]] std::expected<Encoding, std::string> encode(std::string_view text) const;

    struct NormalizerOptions {
        bool clean_text = true;
        bool handle_chinese_chars = true;
        bool strip_accents = true;
        bool lowercase = true;
    };

private:
    // An added token is one id wherever its content occurs, matched before the model sees the text.
    struct AddedToken {
        std::string content;
        std::uint32_t id = 0;
        bool single_word = false;
    };

    // The added tokens of one kind (matched on raw or on normalised text): their bytes end to end
    // and one entry a token, sorted by content, so memory follows the tokens' own size.
    class AddedTokenMatcher {
    public:
        struct Match {
            std::size_t begin = 0;
            std::size_t end = 0;
            std::uint32_t id = 0;
        };

        AddedTokenMatcher() = default;
        // Contents are not empty; a later token with the same content takes an earlier one's place.
        explicit AddedTokenMatcher(std::vector<AddedToken> tokens);

        // The leftmost accepted match at or after from, the longest there. A single-word token
        // that touches a word is passed over whole, and the search goes on after it.
        [[nodiscard]] std::optional<Match> find(std::string_view text, std::size_t from) const;

    private:
        // 32 bits are ample: a file is at most 64 MiB, and normalisation grows no text twofold.
        struct Entry {
            std::uint32_t offset = 0; // into m_bytes
            std::uint32_t length = 0;
            std::uint32_t id = 0;
            bool single_word = false;
        };

        [[nodiscard]] std::string_view content(const Entry& entry) const;
        [[nodiscard]] const Entry* longest_at(std::string_view text, std::size_t at) const;

        std::string m_bytes;
        std::vector<Entry> m_entries;
        // The bytes some token starts with, so that a scan passes over every other byte at once.
        std::array<bool, 256> m_first_bytes{};
    };

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

    struct WordPiece {
        Vocab vocab;
        std::string unk_token = "[UNK]";
        std::string continuing_subword_prefix = "##";
        std::size_t max_input_chars_per_word = 100;
        // No vocabulary entry is longer, so no longer part of a word is ever looked up.
        std::size_t longest_entry_bytes = 0;
    };

    struct Padding {
        std::optional<std::size_t> fixed_length; // none: "BatchLongest", a lone sequence's own length
        std::size_t multiple_of = 0;
        bool left = false;
        std::uint32_t pad_id = 0;
    };

    class Sink;

    Tokenizer() = default;

    [[nodiscard]] std::expected<void, std::string> encode_raw(std::string_view text, Sink& sink) const;
    [[nodiscard]] std::expected<void, std::string> encode_normalized(std::string_view text, Sink& sink) const;
    [[nodiscard]] std::expected<void, std::string> encode_words(std::string_view text, Sink& sink) const;
    [[nodiscard]] std::expected<void, std::string> encode_word(std::string_view word, Sink& sink) const;
    [[nodiscard]] std::expected<std::uint32_t, std::string> unk_id() const;
    void pad(Encoding& encoding) const;

    NormalizerOptions m_normalizer;
    WordPiece m_model;
    AddedTokenMatcher m_raw_tokens;        // "normalized": false, matched on the text as given
    AddedTokenMatcher m_normalized_tokens; // "normalized": true, matched after normalisation
    std::vector<std::uint32_t> m_prefix;   // the template's special ids before the sequence
    std::vector<std::uint32_t> m_suffix;   // and after it
    std::optional<Padding> m_padding;
    std::optional<std::size_t> m_max_length;

    friend struct TokenizerReader;
};

// The BERT normaliser on its own: control characters dropped and white space made plain spaces
// (clean_text), spaces put around each CJK ideograph, accents stripped (NFD, then nonspacing
// marks dropped), lower case. Ill-formed UTF-8 is read as U+FFFD. Answers valid UTF-8, or ICU's
// error when its normalisation data cannot be loaded.
[[nodiscard]] std::expected<std::string, std::string> bert_normalize(std::string_view text,
                                                                     const Tokenizer::NormalizerOptions& options);

} // namespace talvine::embed::internal
