// The tokenizer.json reader and the BERT encoding pipeline, written here because no C++ library for
// the format is packaged. It behaves as the tokenizer library does, which is checked against the
// library itself: the character classes are that library's, whose category tables stop at
// Unicode 8.0. To the normaliser "control" is every C category but tab, line feed and carriage
// return (plus NUL and U+FFFD), and "white space" is White_Space; "punctuation" is the ASCII
// symbol ranges and every P* category; accents are the nonspacing marks after NFD; "Chinese
// character" is the ideograph ranges BERT lists; lower case goes one code point at a time. The
// pre-tokeniser splits words at White_Space. ICU answers the categories, their ages, NFD and case.
#include "embed/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/json.h"
#include "util/log.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::embed::internal {

namespace {

using Json = nlohmann::json;

// No encoder reads more than 512 tokens; a longer padding would be allocated at every encoding,
// and a file asking for billions would end the process at every start.
constexpr std::uint64_t max_padding = 512;

// Code points assigned by Unicode 8.0 whose general category has changed since, with the
// category they had then.
struct CategoryChange {
    UChar32 c;
    UCharCategory then;
};
constexpr CategoryChange changed_since_unicode_8[] = {
    {0x166D, U_OTHER_PUNCTUATION},      // CANADIAN SYLLABICS CHI SIGN, now So
    {0x1734, U_NON_SPACING_MARK},       // HANUNOO SIGN PAMUDPOD, now Mc
    {0x1885, U_OTHER_LETTER},           // MONGOLIAN LETTER ALI GALI BALUDA, now Mn
    {0x1886, U_OTHER_LETTER},           // MONGOLIAN LETTER ALI GALI THREE BALUDA, now Mn
    {0xA9BD, U_COMBINING_SPACING_MARK}, // JAVANESE CONSONANT SIGN KERET, now Mn
    {0x111C9, U_OTHER_PUNCTUATION},     // SHARADA SANDHI MARK, now Mn
};

// The general category as Unicode 8.0 gave it: what was not assigned yet is unassigned.
UCharCategory category_in_unicode_8(UChar32 c)
{
    for (const CategoryChange& change : changed_since_unicode_8) {
        if (change.c == c)
            return change.then;
    }
    const auto category = static_cast<UCharCategory>(u_charType(c));
    if (category == U_UNASSIGNED || category == U_PRIVATE_USE_CHAR)
        return category;
    UVersionInfo age;
    u_charAge(c, age);
    const bool assigned_by_8 = age[0] < 8 || (age[0] == 8 && age[1] == 0);
    return assigned_by_8 ? category : U_UNASSIGNED;
}

// Cc, Cf, Co and Cs; the tables have no Cn, so what is unassigned stays.
bool is_bert_control(UChar32 c)
{
    if (c == '\t' || c == '\n' || c == '\r')
        return false;
    switch (category_in_unicode_8(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
        return true;
    default:
        return false;
    }
}

bool is_nonspacing_mark(UChar32 c)
{
    return category_in_unicode_8(c) == U_NON_SPACING_MARK;
}

// The ranges BERT lists, U+2B920 where extension E begins at U+2B820 included.
bool is_chinese_character(UChar32 c)
{
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_bert_punctuation(UChar32 c)
{
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126))
        return true;
    return (U_MASK(category_in_unicode_8(c)) & U_GC_P_MASK) != 0;
}

// A single_word token may not touch one of these on either side.
bool is_word_character(UChar32 c)
{
    return c == '_' || u_isalnum(c);
}

void append_utf16(std::u16string& out, UChar32 c)
{
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
        return;
    }
    out.push_back(static_cast<char16_t>(U16_LEAD(c)));
    out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
}

// clean_text and the spaces around CJK ideographs, one scalar at a time. ASCII, the bulk of most
// text, is classified without a property lookup.
std::u16string clean_and_space(std::string_view text, const Tokenizer::NormalizerOptions& options)
{
    std::u16string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.front());
        if (byte >= 0x80) {
            const UChar32 c =
                static_cast<UChar32>(util::utf8::decode_next(text).value_or(util::utf8::replacement_character));
            if (options.clean_text && (c == 0xFFFD || is_bert_control(c)))
                continue;
            if (options.clean_text && u_isUWhiteSpace(c)) {
                out.push_back(u' ');
                continue;
            }
            const bool spaced = options.handle_chinese_chars && is_chinese_character(c);
            if (spaced)
                out.push_back(u' ');
            append_utf16(out, c);
            if (spaced)
                out.push_back(u' ');
            continue;
        }
        text.remove_prefix(1);
        const bool white = byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
        if (options.clean_text && white) {
            out.push_back(u' ');
            continue;
        }
        // NUL and the other C0 controls and DEL are Cc.
        if (options.clean_text && (byte < 0x20 || byte == 0x7F))
            continue;
        out.push_back(static_cast<char16_t>(byte));
    }
    return out;
}

std::expected<std::u16string, std::string> strip_accents(const std::u16string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return std::unexpected(util::str_cat("NFD: ", u_errorName(status)));
    const icu::UnicodeString source(false, text.data(), static_cast<std::int32_t>(text.size()));
    const icu::UnicodeString decomposed = nfd->normalize(source, status);
    if (U_FAILURE(status))
        return std::unexpected(util::str_cat("NFD: ", u_errorName(status)));
    const char16_t* units = decomposed.getBuffer();
    const std::int32_t length = decomposed.length();
    std::u16string kept;
    kept.reserve(static_cast<std::size_t>(length));
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(units, i, length, c);
        if (c < 0x300 || !is_nonspacing_mark(c))
            append_utf16(kept, c);
    }
    return kept;
}

// Each code point lower-cased on its own, in full: no context, so a word-final Σ is σ. U+0130 is
// the one code point whose full lower case is longer than one.
std::u16string lowercase_each(const std::u16string& text)
{
    std::u16string out;
    out.reserve(text.size());
    const char16_t* units = text.data();
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(units, i, length, c);
        if (c == 0x130) {
            out += u"i\u0307";
            continue;
        }
        append_utf16(out, u_tolower(c));
    }
    return out;
}

// ---- Reading the JSON ----

// A key that is absent or null reads as absent.
const Json* member(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

std::expected<bool, std::string> read_bool(const Json& object, std::string_view where, const char* key, bool fallback)
{
    const Json* value = member(object, key);
    if (!value)
        return fallback;
    if (!value->is_boolean())
        return std::unexpected(util::str_cat(where, ".", key, " must be a boolean"));
    return value->get<bool>();
}

std::expected<std::string, std::string> read_string(const Json& object, std::string_view where, const char* key,
                                                    std::optional<std::string_view> fallback)
{
    const Json* value = member(object, key);
    if (!value && fallback)
        return std::string(*fallback);
    if (!value || !value->is_string())
        return std::unexpected(util::str_cat(where, ".", key, " must be a string"));
    return value->get<std::string>();
}

std::expected<std::uint64_t, std::string> read_unsigned(const Json& value, std::string_view what, std::uint64_t max)
{
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
        return std::unexpected(util::str_cat(what, " must be an integer from 0 to ", max));
    return value.get<std::uint64_t>();
}

std::expected<std::uint32_t, std::string> read_id(const Json& value, std::string_view what)
{
    return static_cast<std::uint32_t>(TRY(read_unsigned(value, what, std::numeric_limits<std::uint32_t>::max())));
}

std::expected<const Json*, std::string> typed_object(const Json& root, const char* key, std::string_view expected_type)
{
    const Json* object = member(root, key);
    if (!object || !object->is_object())
        return std::unexpected(util::str_cat(key, " must be a ", expected_type, " object"));
    const Json* type = member(*object, "type");
    if (!type || !type->is_string() || type->get<std::string>() != expected_type)
        return std::unexpected(util::str_cat("unsupported ", key, ": ",
                                             type && type->is_string() ? type->get<std::string>() : "?", " (only ",
                                             expected_type, ")"));
    return object;
}

} // namespace

std::expected<std::string, std::string> bert_normalize(std::string_view text,
                                                       const Tokenizer::NormalizerOptions& options)
{
    std::u16string cleaned = clean_and_space(text, options);
    // ASCII has no accents to strip, and its lower case is plain.
    if (std::all_of(cleaned.begin(), cleaned.end(), [](char16_t unit) { return unit < 0x80; })) {
        std::string out(cleaned.begin(), cleaned.end());
        if (options.lowercase)
            std::transform(out.begin(), out.end(), out.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
        return out;
    }
    if (options.strip_accents)
        cleaned = TRY(strip_accents(cleaned));
    if (options.lowercase)
        cleaned = lowercase_each(cleaned);
    std::string out;
    icu::UnicodeString(false, cleaned.data(), static_cast<std::int32_t>(cleaned.size())).toUTF8String(out);
    return out;
}

// ---- Added tokens ----

Tokenizer::AddedTokenMatcher::AddedTokenMatcher(std::vector<AddedToken> tokens)
{
    std::size_t total = 0;
    for (const AddedToken& token : tokens)
        total += token.content.size();
    m_bytes.reserve(total);
    m_entries.reserve(tokens.size());
    for (AddedToken& token : tokens) {
        m_first_bytes[static_cast<unsigned char>(token.content.front())] = true;
        m_entries.push_back(Entry{static_cast<std::uint32_t>(m_bytes.size()),
                                  static_cast<std::uint32_t>(token.content.size()), token.id, token.single_word});
        m_bytes += token.content;
        std::string().swap(token.content);
    }
    // Stable, so that of equal contents the last in the file ends its run and is the one kept.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [&](const Entry& a, const Entry& b) { return content(a) < content(b); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (i + 1 < m_entries.size() && content(m_entries[i]) == content(m_entries[i + 1]))
            continue;
        m_entries[kept++] = m_entries[i];
    }
    m_entries.resize(kept);
    m_entries.shrink_to_fit();
}

std::string_view Tokenizer::AddedTokenMatcher::content(const Entry& entry) const
{
    return std::string_view(m_bytes).substr(entry.offset, entry.length);
}

// Narrows the sorted entries one byte of the text at a time, as a walk down a trie would: the
// entries that share the bytes matched so far are one run, whose first is the one that ends
// there, if any. A scan thus costs the text's length times the longest token's, each step a
// binary search.
const Tokenizer::AddedTokenMatcher::Entry* Tokenizer::AddedTokenMatcher::longest_at(std::string_view text,
                                                                                    std::size_t at) const
{
    const Entry* longest = nullptr;
    auto begin = m_entries.begin();
    auto end = m_entries.end();
    for (std::size_t depth = 0; at + depth < text.size() && begin != end; ++depth) {
        if (begin->length == depth)
            ++begin;
        const auto byte = static_cast<unsigned char>(text[at + depth]);
        const auto byte_of = [&](const Entry& entry) {
            return static_cast<unsigned char>(m_bytes[entry.offset + depth]);
        };
        begin = std::partition_point(begin, end, [&](const Entry& entry) { return byte_of(entry) < byte; });
        end = std::partition_point(begin, end, [&](const Entry& entry) { return byte_of(entry) == byte; });
        if (begin != end && begin->length == depth + 1)
            longest = &*begin;
    }
    return longest;
}

std::optional<Tokenizer::AddedTokenMatcher::Match> Tokenizer::AddedTokenMatcher::find(std::string_view text,
                                                                                      std::size_t from) const
{
    if (m_entries.empty())
        return std::nullopt;
    for (std::size_t at = from; at < text.size();) {
        const Entry* token = m_first_bytes[static_cast<unsigned char>(text[at])] ? longest_at(text, at) : nullptr;
        if (!token) {
            ++at;
            continue;
        }
        const std::size_t end = at + token->length;
        const bool touches_word =
            (at > 0 && is_word_character(static_cast<UChar32>(util::utf8::scalar_before(text, at).value))) ||
            (end < text.size() && is_word_character(static_cast<UChar32>(util::utf8::scalar_at(text, end).value)));
        if (token->single_word && touches_word) {
            at = end;
            continue;
        }
        return Match{at, end, token->id};
    }
    return std::nullopt;
}

// ---- Reading tokenizer.json ----

struct TokenizerReader {
    static std::expected<Tokenizer, std::string> read(const Json& root)
    {
        if (!root.is_object())
            return std::unexpected(std::string("the file is not a JSON object"));
        Tokenizer tokenizer;
        TRY(read_normalizer(root, tokenizer));
        TRY(typed_object(root, "pre_tokenizer", "BertPreTokenizer"));
        TRY(read_model(root, tokenizer));
        TRY(read_added_tokens(root, tokenizer));
        TRY(read_post_processor(root, tokenizer));
        TRY(read_padding(root, tokenizer));
        return tokenizer;
    }

    static std::expected<void, std::string> read_normalizer(const Json& root, Tokenizer& tokenizer)
    {
        const Json& normalizer = *TRY(typed_object(root, "normalizer", "BertNormalizer"));
        Tokenizer::NormalizerOptions& options = tokenizer.m_normalizer;
        options.clean_text = TRY(read_bool(normalizer, "normalizer", "clean_text", true));
        options.handle_chinese_chars = TRY(read_bool(normalizer, "normalizer", "handle_chinese_chars", true));
        options.lowercase = TRY(read_bool(normalizer, "normalizer", "lowercase", true));
        // Unset, accents go exactly when case goes.
        options.strip_accents = TRY(read_bool(normalizer, "normalizer", "strip_accents", options.lowercase));
        return {};
    }

    static std::expected<void, std::string> read_model(const Json& root, Tokenizer& tokenizer)
    {
        const Json& model = *TRY(typed_object(root, "model", "WordPiece"));
        Tokenizer::WordPiece& wordpiece = tokenizer.m_model;
        wordpiece.unk_token = TRY(read_string(model, "model", "unk_token", "[UNK]"));
        wordpiece.continuing_subword_prefix = TRY(read_string(model, "model", "continuing_subword_prefix", "##"));
        if (const Json* max_chars = member(model, "max_input_chars_per_word"))
            wordpiece.max_input_chars_per_word = TRY(
                read_unsigned(*max_chars, "model.max_input_chars_per_word", std::numeric_limits<std::uint32_t>::max()));
        const Json* vocab = member(model, "vocab");
        if (!vocab || !vocab->is_object())
            return std::unexpected(std::string("model.vocab must be an object"));
        wordpiece.vocab.reserve(vocab->size());
        for (const auto& [token, id] : vocab->items()) {
            const std::uint32_t value = TRY(read_id(id, util::str_cat("the id of vocabulary entry ", token)));
            wordpiece.longest_entry_bytes = std::max(wordpiece.longest_entry_bytes, token.size());
            wordpiece.vocab.insert_or_assign(token, value);
        }
        return {};
    }

    static std::expected<void, std::string> read_added_tokens(const Json& root, Tokenizer& tokenizer)
    {
        const Json* added = member(root, "added_tokens");
        if (!added)
            return {};
        if (!added->is_array())
            return std::unexpected(std::string("added_tokens must be an array"));
        std::vector<Tokenizer::AddedToken> raw;
        std::vector<Tokenizer::AddedToken> normalized_tokens;
        for (const Json& entry : *added) {
            if (!entry.is_object())
                return std::unexpected(std::string("each of added_tokens must be an object"));
            const Json* id = member(entry, "id");
            if (!id)
                return std::unexpected(std::string("added_tokens.id is missing"));
            Tokenizer::AddedToken token;
            token.id = TRY(read_id(*id, "added_tokens.id"));
            token.content = TRY(read_string(entry, "added_tokens", "content", std::nullopt));
            token.single_word = TRY(read_bool(entry, "added_tokens", "single_word", false));
            const bool special = TRY(read_bool(entry, "added_tokens", "special", false));
            const bool normalized = TRY(read_bool(entry, "added_tokens", "normalized", !special));
            // lstrip and rstrip only move white space, which the BERT pre-tokeniser drops anyway.
            if (normalized)
                token.content = TRY(bert_normalize(token.content, tokenizer.m_normalizer));
            if (token.content.empty())
                continue;
            (normalized ? normalized_tokens : raw).push_back(std::move(token));
        }
        tokenizer.m_raw_tokens = Tokenizer::AddedTokenMatcher(std::move(raw));
        tokenizer.m_normalized_tokens = Tokenizer::AddedTokenMatcher(std::move(normalized_tokens));
        return {};
    }

    static std::expected<void, std::string> read_post_processor(const Json& root, Tokenizer& tokenizer)
    {
        const Json* processor = member(root, "post_processor");
        const Json* type = processor && processor->is_object() ? member(*processor, "type") : nullptr;
        if (type && *type == "TemplateProcessing")
            return read_template(*processor, tokenizer);
        if (type && *type == "BertProcessing")
            return read_bert_processing(*processor, tokenizer);
        return std::unexpected(
            util::str_cat("unsupported post_processor: ", type && type->is_string() ? type->get<std::string>() : "?",
                          " (only TemplateProcessing or BertProcessing)"));
    }

    static std::expected<std::vector<std::uint32_t>, std::string> special_ids(const Json& processor,
                                                                              const std::string& name)
    {
        const Json* specials = member(processor, "special_tokens");
        const Json* special = specials && specials->is_object() ? member(*specials, name.c_str()) : nullptr;
        const Json* ids = special && special->is_object() ? member(*special, "ids") : nullptr;
        if (!ids || !ids->is_array())
            return std::unexpected(util::str_cat("the template names the special token ", name, " without ids"));
        std::vector<std::uint32_t> out;
        for (const Json& id : *ids)
            out.push_back(TRY(read_id(id, util::str_cat("an id of special token ", name))));
        return out;
    }

    static std::expected<void, std::string> read_template(const Json& processor, Tokenizer& tokenizer)
    {
        const Json* single = member(processor, "single");
        if (!single || !single->is_array())
            return std::unexpected(std::string("post_processor.single must be an array"));
        bool seen_sequence = false;
        for (const Json& item : *single) {
            const Json* sequence = item.is_object() ? member(item, "Sequence") : nullptr;
            const Json* special = item.is_object() ? member(item, "SpecialToken") : nullptr;
            if (sequence) {
                if (seen_sequence || !sequence->is_object() || member(*sequence, "id") == nullptr ||
                    *member(*sequence, "id") != "A")
                    return std::unexpected(std::string("the single template must hold sequence A exactly once"));
                seen_sequence = true;
                continue;
            }
            if (!special || !special->is_object())
                return std::unexpected(std::string("a template item must be a Sequence or a SpecialToken"));
            const std::string name = TRY(read_string(*special, "SpecialToken", "id", std::nullopt));
            const std::vector<std::uint32_t> ids = TRY(special_ids(processor, name));
            std::vector<std::uint32_t>& side = seen_sequence ? tokenizer.m_suffix : tokenizer.m_prefix;
            side.insert(side.end(), ids.begin(), ids.end());
        }
        if (!seen_sequence)
            return std::unexpected(std::string("the single template must hold sequence A exactly once"));
        return {};
    }

    static std::expected<std::uint32_t, std::string> bert_processing_id(const Json& processor, const char* key)
    {
        const Json* pair = member(processor, key);
        if (!pair || !pair->is_array() || pair->size() != 2 || !(*pair)[0].is_string())
            return std::unexpected(util::str_cat("post_processor.", key, " must be [token, id]"));
        return read_id((*pair)[1], util::str_cat("post_processor.", key, " id"));
    }

    static std::expected<void, std::string> read_bert_processing(const Json& processor, Tokenizer& tokenizer)
    {
        tokenizer.m_prefix = {TRY(bert_processing_id(processor, "cls"))};
        tokenizer.m_suffix = {TRY(bert_processing_id(processor, "sep"))};
        return {};
    }

    static std::expected<void, std::string> read_padding(const Json& root, Tokenizer& tokenizer)
    {
        const Json* padding = member(root, "padding");
        if (!padding)
            return {};
        if (!padding->is_object())
            return std::unexpected(std::string("padding must be an object or null"));
        Tokenizer::Padding out;
        const Json* strategy = member(*padding, "strategy");
        const Json* fixed = strategy && strategy->is_object() ? member(*strategy, "Fixed") : nullptr;
        if (fixed)
            out.fixed_length = TRY(read_unsigned(*fixed, "padding.strategy.Fixed", max_padding));
        else if (!strategy || *strategy != "BatchLongest")
            return std::unexpected(std::string("padding.strategy must be \"BatchLongest\" or {\"Fixed\": n}"));
        const std::string direction = TRY(read_string(*padding, "padding", "direction", "Right"));
        if (direction != "Right" && direction != "Left")
            return std::unexpected(std::string("padding.direction must be \"Right\" or \"Left\""));
        out.left = direction == "Left";
        if (const Json* multiple = member(*padding, "pad_to_multiple_of"))
            out.multiple_of = TRY(read_unsigned(*multiple, "padding.pad_to_multiple_of", max_padding));
        if (const Json* pad_id = member(*padding, "pad_id"))
            out.pad_id = TRY(read_id(*pad_id, "padding.pad_id"));
        tokenizer.m_padding = out;
        return {};
    }
};

namespace {

std::string too_large()
{
    return util::str_cat("the file is larger than ", Tokenizer::max_file_bytes / (1024 * 1024), " MiB");
}

} // namespace

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text)
{
    if (text.size() > max_file_bytes)
        return std::unexpected(too_large());
    const Json root = TRY(util::parse_json<Json>(text));
    return TokenizerReader::read(root);
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(util::str_cat("cannot open ", path.string()));
    std::error_code error;
    if (const auto size = std::filesystem::file_size(path, error); !error && size > max_file_bytes)
        return std::unexpected(too_large());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::unexpected(util::str_cat("cannot read ", path.string()));
    return from_json(text);
}

std::expected<void, std::string> Tokenizer::set_truncation(std::size_t max_length)
{
    const std::size_t specials = m_prefix.size() + m_suffix.size();
    if (max_length <= specials)
        return std::unexpected(util::str_cat("a maximum of ", max_length, " tokens leaves no room beside the ",
                                             specials, " special tokens"));
    m_max_length = max_length;
    return {};
}

// ---- Encoding ----

// Collects the sequence's ids up to the truncation budget; once full, the pipeline stops.
class Tokenizer::Sink {
public:
    explicit Sink(std::size_t budget)
        : m_budget(budget)
    {
    }

    [[nodiscard]] bool full() const { return m_ids.size() >= m_budget; }

    void push(std::uint32_t id)
    {
        if (!full())
            m_ids.push_back(id);
    }

    [[nodiscard]] const std::vector<std::uint32_t>& ids() const { return m_ids; }

private:
    std::size_t m_budget;
    std::vector<std::uint32_t> m_ids;
};

std::expected<std::uint32_t, std::string> Tokenizer::unk_id() const
{
    const auto found = m_model.vocab.find(std::string_view(m_model.unk_token));
    if (found == m_model.vocab.end())
        return std::unexpected(util::str_cat("the unknown token ", m_model.unk_token, " is not in the vocabulary"));
    return found->second;
}

// Greedy longest match first; a word with any part outside the vocabulary is one unknown token.
std::expected<void, std::string> Tokenizer::encode_word(std::string_view word, Sink& sink) const
{
    std::vector<std::size_t> starts; // byte offset of each scalar, then the word's end
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (util::utf8::is_continuation(word[i]))
            continue;
        if (starts.size() == m_model.max_input_chars_per_word) {
            sink.push(TRY(unk_id()));
            return {};
        }
        starts.push_back(i);
    }
    starts.push_back(word.size());

    std::vector<std::uint32_t> subwords;
    std::string key;
    for (std::size_t start = 0; start + 1 < starts.size();) {
        std::optional<std::uint32_t> id;
        std::size_t end = starts.size() - 1;
        for (; end > start; --end) {
            const std::size_t bytes = starts[end] - starts[start];
            if (bytes > m_model.longest_entry_bytes)
                continue;
            key.clear();
            if (start > 0)
                key = m_model.continuing_subword_prefix;
            key.append(word.substr(starts[start], bytes));
            const auto found = m_model.vocab.find(std::string_view(key));
            if (found != m_model.vocab.end()) {
                id = found->second;
                break;
            }
        }
        if (!id) {
            sink.push(TRY(unk_id()));
            return {};
        }
        subwords.push_back(*id);
        start = end;
    }
    for (const std::uint32_t id : subwords)
        sink.push(id);
    return {};
}

// The BERT pre-tokeniser: white space separates words and is dropped; each punctuation mark is a
// word of its own.
std::expected<void, std::string> Tokenizer::encode_words(std::string_view text, Sink& sink) const
{
    std::size_t word_start = 0;
    std::string_view rest = text;
    while (!rest.empty() && !sink.full()) {
        const std::size_t at = text.size() - rest.size();
        const UChar32 c =
            static_cast<UChar32>(util::utf8::decode_next(rest).value_or(util::utf8::replacement_character));
        const std::size_t next = text.size() - rest.size();
        const bool space = u_isUWhiteSpace(c);
        const bool punctuation = !space && is_bert_punctuation(c);
        if (!space && !punctuation)
            continue;
        if (at > word_start)
            TRY(encode_word(text.substr(word_start, at - word_start), sink));
        if (punctuation)
            TRY(encode_word(text.substr(at, next - at), sink));
        word_start = next;
    }
    if (word_start < text.size() && rest.empty())
        TRY(encode_word(text.substr(word_start), sink));
    return {};
}

std::expected<void, std::string> Tokenizer::encode_normalized(std::string_view segment, Sink& sink) const
{
    if (segment.empty())
        return {};
    const std::string text = TRY(bert_normalize(segment, m_normalizer));
    std::size_t at = 0;
    while (!sink.full()) {
        const auto match = m_normalized_tokens.find(text, at);
        const std::size_t gap_end = match ? match->begin : text.size();
        TRY(encode_words(std::string_view(text).substr(at, gap_end - at), sink));
        if (!match)
            return {};
        sink.push(match->id);
        at = match->end;
    }
    return {};
}

std::expected<void, std::string> Tokenizer::encode_raw(std::string_view text, Sink& sink) const
{
    std::size_t at = 0;
    while (!sink.full()) {
        const auto match = m_raw_tokens.find(text, at);
        const std::size_t gap_end = match ? match->begin : text.size();
        TRY(encode_normalized(text.substr(at, gap_end - at), sink));
        if (!match)
            return {};
        sink.push(match->id);
        at = match->end;
    }
    return {};
}

void Tokenizer::pad(Encoding& encoding) const
{
    if (!m_padding)
        return;
    std::size_t length = m_padding->fixed_length.value_or(encoding.ids.size());
    if (m_padding->multiple_of > 0 && length % m_padding->multiple_of != 0)
        length += m_padding->multiple_of - length % m_padding->multiple_of;
    if (length <= encoding.ids.size())
        return;
    const std::size_t count = length - encoding.ids.size();
    const auto at_ids = m_padding->left ? encoding.ids.begin() : encoding.ids.end();
    encoding.ids.insert(at_ids, count, m_padding->pad_id);
    const auto at_mask = m_padding->left ? encoding.attention_mask.begin() : encoding.attention_mask.end();
    encoding.attention_mask.insert(at_mask, count, 0);
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text) const
{
    const std::size_t specials = m_prefix.size() + m_suffix.size();
    Sink sink(m_max_length ? *m_max_length - specials : std::numeric_limits<std::size_t>::max());
    TRY(encode_raw(text, sink));

    Encoding encoding;
    encoding.ids = m_prefix;
    encoding.ids.insert(encoding.ids.end(), sink.ids().begin(), sink.ids().end());
    encoding.ids.insert(encoding.ids.end(), m_suffix.begin(), m_suffix.end());
    encoding.attention_mask.assign(encoding.ids.size(), 1);
    pad(encoding);
    return encoding;
}

} // namespace talvine::embed::internal
