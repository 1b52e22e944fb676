// The recogniser's vocabulary: the piece texts of a SentencePiece tokenizer.model, by id. Written
// here because sentencepiece is packaged for Debian only as a Python module; a minimal protobuf
// reader keeps each piece's text and ignores every other field, and it is checked against the
// library in the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "osprine_asr/error.h"

namespace osprine_asr::nemotron {

using TokenId = std::size_t;

class SentencePieceVocab {
public:
    // The bytes of tokenizer.model. "Invalid varint" for a broken top-level field and "No tokens
    // found in model" without any piece (kind Tokenizer). A damaged piece record is dropped. The
    // vocabulary takes at most twice the file's size.
    [[nodiscard]] static Result<SentencePieceVocab> parse_sentencepiece_model(std::string_view bytes);

    // Every piece's text by id, invalid UTF-8 replaced with U+FFFD.
    [[nodiscard]] std::vector<std::string> pieces() const;
    [[nodiscard]] std::size_t size() const { return m_ends.size(); }

    // One piece's text, invalid UTF-8 replaced with U+FFFD; empty for an id outside the vocabulary.
    [[nodiscard]] std::string piece(TokenId id) const;

    // Ids of the pieces of the form <xx> or <xx-YY>, in increasing order.
    [[nodiscard]] std::vector<TokenId> lang_tag_ids() const;

    // The pieces of the ids inside the vocabulary, word marks as spaces, without leading white space.
    [[nodiscard]] std::string decode(std::span<const TokenId> ids) const;

    // The piece with every word mark (U+2581) as one space; empty for an id outside the vocabulary.
    [[nodiscard]] std::string piece_text(TokenId id) const;

private:
    SentencePieceVocab(std::string bytes, std::vector<std::uint32_t> ends)
        : m_bytes(std::move(bytes))
        , m_ends(std::move(ends))
    {
    }

    [[nodiscard]] std::string_view raw_piece(TokenId id) const;

    // The pieces' bytes as the file holds them, one after another, and where each ends: one
    // string per piece would make a file of empty pieces take some thirty times its size.
    std::string m_bytes;
    std::vector<std::uint32_t> m_ends;
};

// Drops leading Unicode White_Space from UTF-8 text.
[[nodiscard]] std::string_view trim_leading_white_space(std::string_view text);

} // namespace osprine_asr::nemotron
