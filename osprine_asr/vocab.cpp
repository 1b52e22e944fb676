// The tokenizer.model reader: a protobuf scan that keeps the text of each piece record (field 1
// of the model, field 1 of the piece). Every varint and length is checked against the bytes that
// remain in its scope, so a truncated or hostile file can only end the scan or fail it.
#include "osprine_asr/vocab.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace osprine_asr::nemotron {

namespace {

constexpr std::uint64_t piece_tag = 10; // field 1, length-delimited
constexpr std::size_t max_varint_bytes = 10;
constexpr std::string_view word_mark = "\u2581";

enum WireType : std::uint64_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

// A cursor over one scope (the whole file, or one piece record).
class Scope {
public:
    explicit Scope(std::string_view bytes)
        : m_bytes(bytes)
    {
    }

    [[nodiscard]] bool at_end() const { return m_pos >= m_bytes.size(); }
    [[nodiscard]] std::size_t remaining() const { return at_end() ? 0 : m_bytes.size() - m_pos; }

    // None unless the varint ends within 10 bytes and within the scope.
    std::optional<std::uint64_t> varint()
    {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < max_varint_bytes && m_pos + i < m_bytes.size(); ++i) {
            const auto byte = static_cast<std::uint8_t>(m_bytes[m_pos + i]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
            if ((byte & 0x80) == 0) {
                m_pos += i + 1;
                return value;
            }
        }
        return std::nullopt;
    }

    // Moves on by count bytes, or to the end of the scope.
    void skip(std::uint64_t count) { m_pos += static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining())); }

    // The next count bytes, or none when fewer remain.
    std::optional<std::string_view> take(std::uint64_t count)
    {
        if (count > remaining())
            return std::nullopt;
        const std::string_view taken = m_bytes.substr(m_pos, static_cast<std::size_t>(count));
        m_pos += taken.size();
        return taken;
    }

private:
    std::string_view m_bytes;
    std::size_t m_pos = 0;
};

enum class Skipped { Done, Stop, BadVarint };

// Steps over one field's value by its wire type; the groups and unknown types end the scan.
Skipped skip_field(Scope& scope, std::uint64_t tag)
{
    switch (tag & 7) {
    case Varint:
        return scope.varint() ? Skipped::Done : Skipped::BadVarint;
    case Fixed64:
        scope.skip(8);
        return Skipped::Done;
    case LengthDelimited: {
        const auto length = scope.varint();
        if (!length)
            return Skipped::BadVarint;
        scope.skip(*length);
        return Skipped::Done;
    }
    case Fixed32:
        scope.skip(4);
        return Skipped::Done;
    default:
        return Skipped::Stop;
    }
}

// The character at byte start of UTF-8 text, negative for an ill-formed sequence (its maximal
// subpart), and the byte after it.
struct Decoded {
    UChar32 c;
    std::size_t end;
};

Decoded decode_at(std::string_view text, std::size_t start)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int64_t>(start);
    UChar32 c = 0;
    U8_NEXT(data, i, static_cast<std::int64_t>(text.size()), c);
    return {c, static_cast<std::size_t>(i)};
}

// Invalid sequences become U+FFFD, one per maximal subpart, as sentencepiece's own readers do.
std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Decoded next = decode_at(bytes, i);
        if (next.c < 0)
            out += "\uFFFD";
        else
            out.append(bytes.substr(i, next.end - i));
        i = next.end;
    }
    return out;
}

// The bytes of one piece record's text; none when a varint in it is broken, which drops the record.
std::optional<std::string_view> piece_record(std::string_view record)
{
    Scope scope(record);
    std::string_view text;
    while (!scope.at_end()) {
        const auto tag = scope.varint();
        if (!tag)
            return std::nullopt;
        if (*tag == piece_tag) {
            const auto length = scope.varint();
            if (!length)
                return std::nullopt;
            const auto bytes = scope.take(*length);
            if (!bytes)
                return text;
            text = *bytes;
            continue;
        }
        switch (skip_field(scope, *tag)) {
        case Skipped::Done:
            break;
        case Skipped::Stop:
            return text;
        case Skipped::BadVarint:
            return std::nullopt;
        }
    }
    return text;
}

bool is_lower(char c)
{
    return c >= 'a' && c <= 'z';
}

bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}

bool is_lang_tag(std::string_view piece)
{
    if (piece.size() == 4)
        return piece[0] == '<' && is_lower(piece[1]) && is_lower(piece[2]) && piece[3] == '>';
    if (piece.size() == 7)
        return piece[0] == '<' && is_lower(piece[1]) && is_lower(piece[2]) && piece[3] == '-' && is_upper(piece[4]) &&
               is_upper(piece[5]) && piece[6] == '>';
    return false;
}

Result<SentencePieceVocab> no_tokens()
{
    return std::unexpected(error::tokenizer("No tokens found in model"));
}

Result<SentencePieceVocab> invalid_varint()
{
    return std::unexpected(error::tokenizer("Invalid varint"));
}

} // namespace

Result<SentencePieceVocab> SentencePieceVocab::parse_sentencepiece_model(std::string_view bytes)
{
    // The pieces' bytes are part of the file's, so 32-bit ends hold them.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(error::tokenizer("tokenizer.model is larger than 4 GiB"));
    // Reserved for the most the file can hold (a piece record takes at least 2 bytes), so the
    // vectors never hold a copy of themselves while they grow.
    std::string texts;
    texts.reserve(bytes.size());
    std::vector<std::uint32_t> ends;
    ends.reserve(bytes.size() / 2);
    Scope scope(bytes);
    while (!scope.at_end()) {
        const auto tag = scope.varint();
        if (!tag)
            return invalid_varint();
        if (*tag == piece_tag) {
            const auto length = scope.varint();
            if (!length)
                return invalid_varint();
            const auto record = scope.take(*length);
            if (!record)
                break;
            if (const auto text = piece_record(*record)) {
                texts.append(*text);
                ends.push_back(static_cast<std::uint32_t>(texts.size()));
            }
            continue;
        }
        const Skipped skipped = skip_field(scope, *tag);
        if (skipped == Skipped::BadVarint)
            return invalid_varint();
        if (skipped == Skipped::Stop)
            break;
    }
    if (ends.empty())
        return no_tokens();
    texts.shrink_to_fit();
    ends.shrink_to_fit();
    return SentencePieceVocab(std::move(texts), std::move(ends));
}

std::string_view SentencePieceVocab::raw_piece(TokenId id) const
{
    if (id >= m_ends.size())
        return {};
    const std::uint32_t start = id == 0 ? 0 : m_ends[id - 1];
    return std::string_view(m_bytes).substr(start, m_ends[id] - start);
}

std::string SentencePieceVocab::piece(TokenId id) const
{
    return lossy_utf8(raw_piece(id));
}

std::vector<std::string> SentencePieceVocab::pieces() const
{
    std::vector<std::string> all;
    all.reserve(size());
    for (TokenId id = 0; id < size(); ++id)
        all.push_back(piece(id));
    return all;
}

// A tag is ASCII only, so the raw bytes answer as their replaced text would.
std::vector<TokenId> SentencePieceVocab::lang_tag_ids() const
{
    std::vector<TokenId> ids;
    for (TokenId id = 0; id < size(); ++id) {
        if (is_lang_tag(raw_piece(id)))
            ids.push_back(id);
    }
    return ids;
}

std::string SentencePieceVocab::piece_text(TokenId id) const
{
    const std::string replaced = this->piece(id);
    const std::string_view piece = replaced;
    std::string text;
    text.reserve(piece.size());
    std::size_t from = 0;
    for (std::size_t mark = piece.find(word_mark); mark != std::string_view::npos; mark = piece.find(word_mark, from)) {
        text.append(piece.substr(from, mark - from));
        text += ' ';
        from = mark + word_mark.size();
    }
    text.append(piece.substr(from));
    return text;
}

std::string SentencePieceVocab::decode(std::span<const TokenId> ids) const
{
    std::string text;
    for (const TokenId id : ids)
        text += piece_text(id);
    return std::string(trim_leading_white_space(text));
}

std::string_view trim_leading_white_space(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const Decoded next = decode_at(text, i);
        if (next.c < 0 || !u_isUWhiteSpace(next.c))
            return text.substr(i);
        i = next.end;
    }
    return {};
}

} // namespace osprine_asr::nemotron
