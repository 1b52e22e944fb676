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
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_set>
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
// These six are listed by hand because u_charAge tells when a code point was assigned, not when
// its category changed. All were assigned by 8.0, so the age test below would let today's category
// through.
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
    // Both answers are final without an age lookup. An unassigned code point would come out
    // unassigned anyway, and a private-use one keeps its category whatever its age.
    if (category == U_UNASSIGNED || category == U_PRIVATE_USE_CHAR)
        return category;
    UVersionInfo age;
    u_charAge(c, age);
    // A letter added in 9.0 has age {9, 0, …} and fails both halves, so it is reported as
    // unassigned. It is then neither control, mark nor punctuation to the callers; age {8, 0, …}
    // still passes.
    const bool assigned_by_8 = age[0] < 8 || (age[0] == 8 && age[1] == 0);
    return assigned_by_8 ? category : U_UNASSIGNED;
}

// Cc, Cf, Co and Cs; the tables have no Cn, so what is unassigned stays.
bool is_bert_control(UChar32 c)
{
    // These three are category Cc, so they must be let off before the switch, which would call
    // them control.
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

// Spacing marks (Mc) and enclosing marks (Me) answer false here, so strip_accents keeps them.
// U+0301, the combining acute, is Mn and answers true.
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
    // The ASCII ranges are spelled out because some of their characters are symbols to Unicode,
    // not punctuation: "$" is Sc and "+" is Sm, so the category test below would miss them.
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126))
        return true;
    // U_MASK turns the category into a single bit, so one AND checks it against every P* category
    // at once.
    return (U_MASK(category_in_unicode_8(c)) & U_GC_P_MASK) != 0;
}

// A single_word token may not touch one of these on either side.
bool is_word_character(UChar32 c)
{
    // This asks ICU's own current properties, not the Unicode 8.0 view the other classes use.
    return c == '_' || u_isalnum(c);
}

// Code points from U+10000 up need a surrogate pair: U+1F600 is written as 0xD83D, 0xDE00.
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
    // For well-formed text the byte count is room enough. One to three bytes give one unit and
    // four give two; an ideograph of three bytes with its two spaces gives three units, and one of
    // four bytes gives four.
    out.reserve(text.size());
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.front());
        if (byte >= 0x80) {
            // This branch has no remove_prefix of its own: decode_next takes the view by reference
            // and moves it past what it read. A sequence that does not decode becomes U+FFFD,
            // which clean_text then drops.
            const UChar32 c =
                static_cast<UChar32>(util::utf8::decode_next(text).value_or(util::utf8::replacement_character));
            if (options.clean_text && (c == 0xFFFD || is_bert_control(c)))
                continue;
            // The control test above comes first, so U+0085, which is both Cc and White_Space, is
            // dropped and does not become a space. U+00A0 and U+3000 are not controls and do
            // become spaces.
            if (options.clean_text && u_isUWhiteSpace(c)) {
                out.push_back(u' ');
                continue;
            }
            // The spaces make each ideograph a word of its own in encode_words. Two neighbours get
            // two spaces between them, which does no harm because empty words are skipped there.
            const bool spaced = options.handle_chinese_chars && is_chinese_character(c);
            if (spaced)
                out.push_back(u' ');
            append_utf16(out, c);
            if (spaced)
                out.push_back(u' ');
            continue;
        }
        text.remove_prefix(1);
        // Tab, line feed and carriage return lie below 0x20, so they must be turned into spaces
        // before the control test further down would drop them. Without clean_text they pass
        // unchanged, and encode_words still splits at them.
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

// Decomposes to NFD and copies all but the nonspacing marks: "é" becomes "e" and U+0301, and "e"
// is kept. Nothing is composed again afterwards, so a Hangul syllable such as "한" leaves as its
// three jamo. Fails with ICU's error name.
std::expected<std::u16string, std::string> strip_accents(const std::u16string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    // The instance belongs to ICU and must not be deleted.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return std::unexpected(util::str_cat("NFD: ", u_errorName(status)));
    // This constructor makes a read-only alias of text's buffer instead of a copy, so text must
    // outlive source. The false says that the buffer need not end in NUL, and the length is passed
    // for that reason.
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
        // U16_NEXT moves i past one or two units and joins a surrogate pair, which is why the loop
        // header has no increment.
        U16_NEXT(units, i, length, c);
        // No nonspacing mark lies below U+0300, so Latin letters left by the decomposition skip
        // the category lookup.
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
        // u_tolower can give back one code point at most, and for U+0130 that is a plain "i"
        // without its dot, so this case is written out. When accents are stripped first, U+0130
        // has already become "I" and does not get here.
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
    // The answer points into the tree, so it holds as long as that value is neither replaced nor
    // removed. On a value that is not an object, find gives end() and the key reads as absent.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

// Absence and null give the fallback, but a value of another kind is an error: 0 or "true" is
// refused rather than converted.
std::expected<bool, std::string> read_bool(const Json& object, std::string_view where, const char* key, bool fallback)
{
    const Json* value = member(object, key);
    if (!value)
        return fallback;
    if (!value->is_boolean())
        return std::unexpected(util::str_cat(where, ".", key, " must be a boolean"));
    return value->get<bool>();
}

// A fallback of nullopt makes the key required: absence, null and a wrong kind then give the same
// error. With a fallback, a wrong kind is still refused.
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

std::string range_error(std::string_view what, std::uint64_t max)
{
    return util::str_cat(what, " must be an integer from 0 to ", max);
}

std::string id_range_error(std::string_view what)
{
    return range_error(what, std::numeric_limits<std::uint32_t>::max());
}

std::expected<std::uint64_t, std::string> read_unsigned(const Json& value, std::string_view what, std::uint64_t max)
{
    // The parser stores non-negative integers as unsigned, so -1 and 1.0 both fail the kind test.
    // That test has to come first, because get would convert such numbers instead of refusing
    // them.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
        return std::unexpected(range_error(what, max));
    return value.get<std::uint64_t>();
}

std::expected<std::uint32_t, std::string> read_id(const Json& value, std::string_view what)
{
    // The cast loses nothing, since read_unsigned has already refused anything above the 32-bit
    // maximum.
    return static_cast<std::uint32_t>(TRY(read_unsigned(value, what, std::numeric_limits<std::uint32_t>::max())));
}

// Finds a section of the settings and checks its "type", so callers can read its other keys at
// once. The pointer leads into root. For pre_tokenizer the caller drops it and uses the call as a
// check alone.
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

// Used for the text being encoded and for the contents of normalised added tokens; both must pass
// through the same options, or such a token would not be found in the text. The order is cleaning,
// accents, then case, and the only failure is ICU's NFD.
std::expected<std::string, std::string> bert_normalize(std::string_view text,
                                                       const Tokenizer::NormalizerOptions& options)
{
    std::u16string cleaned = clean_and_space(text, options);
    // ASCII has no accents to strip, and its lower case is plain.
    if (std::all_of(cleaned.begin(), cleaned.end(), [](char16_t unit) { return unit < 0x80; })) {
        // Each unit is below 0x80, so narrowing it to a char is exact and the result is already
        // UTF-8.
        std::string out(cleaned.begin(), cleaned.end());
        if (options.lowercase)
            std::transform(out.begin(), out.end(), out.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
        return out;
    }
    // Accents go before case. With both set, U+0130 becomes "I" plus a dot, loses the dot and ends
    // as "i"; with lower case alone it ends as "i" followed by U+0307.
    if (options.strip_accents)
        cleaned = TRY(strip_accents(cleaned));
    if (options.lowercase)
        cleaned = lowercase_each(cleaned);
    std::string out;
    // Again an alias without a copy, this time of cleaned, which lives until the function returns.
    // toUTF8String appends, so out has to start empty.
    icu::UnicodeString(false, cleaned.data(), static_cast<std::int32_t>(cleaned.size())).toUTF8String(out);
    return out;
}

// ---- Added tokens ----

Tokenizer::AddedTokenMatcher::AddedTokenMatcher(std::vector<AddedToken> tokens)
{
    // The contents are laid end to end in m_bytes, and the total is counted first so that it is
    // allocated once. Entries hold offsets instead of views, so they stay right when the matcher,
    // and with it m_bytes, is moved.
    std::size_t total = 0;
    for (const AddedToken& token : tokens)
        total += token.content.size();
    m_bytes.reserve(total);
    m_entries.reserve(tokens.size());
    for (AddedToken& token : tokens) {
        // Reading front() requires that no content is empty. read_added_tokens removes the empty
        // ones before it builds a matcher.
        m_first_bytes[static_cast<unsigned char>(token.content.front())] = true;
        m_entries.push_back(Entry{static_cast<std::uint32_t>(m_bytes.size()),
                                  static_cast<std::uint32_t>(token.content.size()), token.id, token.single_word});
        m_bytes += token.content;
        // Swapping with a temporary gives the token's storage back at once, where clear() would
        // keep its capacity, so the contents are not held twice while the loop runs.
        std::string().swap(token.content);
    }
    // Stable, so that of equal contents the last in the file ends its run and is the one kept.
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [&](const Entry& a, const Entry& b) { return content(a) < content(b); });
    // Keeps the last entry of each run of equal contents and moves it forward. With "a"→1, "a"→2,
    // "b"→3, index 0 is skipped, index 1 moves to place 0 and index 2 to place 1, leaving "a"→2
    // and "b"→3.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (i + 1 < m_entries.size() && content(m_entries[i]) == content(m_entries[i + 1]))
            continue;
        // kept never passes i, so no entry is overwritten before it has been looked at.
        m_entries[kept++] = m_entries[i];
    }
    m_entries.resize(kept);
    m_entries.shrink_to_fit();
}

std::string_view Tokenizer::AddedTokenMatcher::content(const Entry& entry) const
{
    // The view borrows from m_bytes and is good while the matcher stays where it is and unchanged.
    return std::string_view(m_bytes).substr(entry.offset, entry.length);
}

// Narrows the sorted entries one byte of the text at a time, as a walk down a trie would: the
// entries that share the bytes matched so far are one run, whose first is the one that ends
// there, if any. A scan thus costs the text's length times the longest token's, each step a
// binary search.
const Tokenizer::AddedTokenMatcher::Entry* Tokenizer::AddedTokenMatcher::longest_at(std::string_view text,
                                                                                    std::size_t at) const
{
    // Example: the tokens "[A", "[AB]" and "[B" on the text "[AB". Byte "[" keeps all three, "A"
    // keeps the first two and records "[A", and "B" keeps "[AB]" alone. The text then ends before
    // "[AB]" does, so the answer is "[A".
    const Entry* longest = nullptr;
    auto begin = m_entries.begin();
    auto end = m_entries.end();
    for (std::size_t depth = 0; at + depth < text.size() && begin != end; ++depth) {
        // An entry of exactly this length has no byte at this depth, and byte_of would read into
        // the next token's bytes. A shorter content sorts before those it begins, and contents are
        // unique, so stepping over one entry is enough.
        if (begin->length == depth)
            ++begin;
        // The bytes are compared unsigned because string_view's ordering, which sorted the
        // entries, compares chars that way. With a signed char, bytes from 0x80 up would count as
        // smaller than ASCII and the binary searches would run over a range that is not ordered
        // for them.
        const auto byte = static_cast<unsigned char>(text[at + depth]);
        const auto byte_of = [&](const Entry& entry) {
            return static_cast<unsigned char>(m_bytes[entry.offset + depth]);
        };
        begin = std::partition_point(begin, end, [&](const Entry& entry) { return byte_of(entry) < byte; });
        end = std::partition_point(begin, end, [&](const Entry& entry) { return byte_of(entry) == byte; });
        // A later hit is longer than an earlier one, so overwriting leaves the longest.
        if (begin != end && begin->length == depth + 1)
            longest = &*begin;
    }
    return longest;
}

std::optional<Tokenizer::AddedTokenMatcher::Match> Tokenizer::AddedTokenMatcher::find(std::string_view text,
                                                                                      std::size_t from) const
{
    // Answers the first match at or after from, and the longest token where several begin at the
    // same byte. The offsets in the Match count from the start of text, not from from.
    if (m_entries.empty())
        return std::nullopt;
    for (std::size_t at = from; at < text.size();) {
        // The table of first bytes spares most positions the binary searches in longest_at.
        const Entry* token = m_first_bytes[static_cast<unsigned char>(text[at])] ? longest_at(text, at) : nullptr;
        if (!token) {
            // Stepping by bytes needs no decoding: token contents are valid UTF-8, so none begins
            // with a continuation byte and no match can start inside a character.
            ++at;
            continue;
        }
        const std::size_t end = at + token->length;
        // The neighbours are looked up in the whole text, so a character before from counts too,
        // even when it belongs to the previous match. The start and the end of the text touch
        // nothing.
        const bool touches_word =
            (at > 0 && is_word_character(static_cast<UChar32>(util::utf8::scalar_before(text, at).value))) ||
            (end < text.size() && is_word_character(static_cast<UChar32>(util::utf8::scalar_at(text, end).value)));
        if (token->single_word && touches_word) {
            // The scan goes on behind the refused token. With the single_word token "cat" and the
            // text "concat", "n" touches it at 3 and the scan resumes at 6; neither a shorter
            // token at 3 nor one starting at 4 or 5 is tried.
            at = end;
            continue;
        }
        return Match{at, end, token->id};
    }
    return std::nullopt;
}

// ---- Reading tokenizer.json ----

// The file is read as a stream of parse events, and only what the tokenizer uses is kept: a small
// tree of the settings it looks at, and the long lists (the vocabulary, the added tokens, the
// template and its special tokens) taken in one entry at a time. Any other value is passed over
// without being built, so a file costs little beyond itself and the tokenizer it makes. The tree
// reads as the whole file's would: a value of the wrong kind stays as an empty value of its kind,
// and a repeated key's later value replaces the earlier one, in the lists too.
struct TokenizerReader {
    // Where a value stands, as far as the tokenizer cares.
    enum class Place {
        // Also the default for a new Frame. Everything inside a skipped container is skipped too,
        // so its frame does no more than keep the nesting in step.
        Skip,
        Root,
        Normalizer,
        PreTokenizer,
        Model,
        PostProcessor,
        Padding,
        Strategy,
        // A value kept in the tree under its own key, to be checked after the parse by the read_
        // functions.
        Leaf,
        Vocab,
        VocabEntry,
        AddedTokens,
        AddedToken,
        Single,
        TemplateItem,
        TemplatePart,
        SpecialTokens,
        SpecialToken,
        SpecialIds,
        SpecialId,
        Pair,
        PairElement,
    };

    // The file's layout in one table: the place of a value follows from its container's place and
    // the key. For the token "the" in the vocabulary the path is Root, Model, Vocab, VocabEntry. A
    // key not listed here becomes Skip and never reaches the tree, so a reader that wants a new
    // setting must have it added here first, or it will look absent.
    static Place child(Place parent, std::string_view key)
    {
        const auto one_of = [&](std::initializer_list<std::string_view> keys) {
            return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        switch (parent) {
        case Place::Root:
            if (key == "normalizer")
                return Place::Normalizer;
            if (key == "pre_tokenizer")
                return Place::PreTokenizer;
            if (key == "model")
                return Place::Model;
            if (key == "added_tokens")
                return Place::AddedTokens;
            if (key == "post_processor")
                return Place::PostProcessor;
            if (key == "padding")
                return Place::Padding;
            return Place::Skip;
        case Place::Normalizer:
            return one_of({"type", "clean_text", "handle_chinese_chars", "lowercase", "strip_accents"}) ? Place::Leaf
                                                                                                        : Place::Skip;
        case Place::PreTokenizer:
            return key == "type" ? Place::Leaf : Place::Skip;
        case Place::Model:
            if (key == "vocab")
                return Place::Vocab;
            return one_of({"type", "unk_token", "continuing_subword_prefix", "max_input_chars_per_word"}) ? Place::Leaf
                                                                                                          : Place::Skip;
        case Place::PostProcessor:
            if (key == "single")
                return Place::Single;
            if (key == "special_tokens")
                return Place::SpecialTokens;
            // These two belong to BertProcessing, where each is an array of a token and its id;
            // "single" and "special_tokens" belong to TemplateProcessing. Both sets are collected
            // whatever "type" says, as it may come later in the file.
            if (key == "cls" || key == "sep")
                return Place::Pair;
            return key == "type" ? Place::Leaf : Place::Skip;
        case Place::Padding:
            if (key == "strategy")
                return Place::Strategy;
            return one_of({"direction", "pad_to_multiple_of", "pad_id"}) ? Place::Leaf : Place::Skip;
        // The strategy is either a plain text, kept as the value itself, or an object whose
        // "Fixed" member is kept.
        case Place::Strategy:
            return key == "Fixed" ? Place::Leaf : Place::Skip;
        case Place::Vocab:
            // The keys here are data: any key is a token, so none is compared. The added tokens,
            // the template's items and the special tokens work the same way.
            return Place::VocabEntry;
        case Place::AddedTokens:
            return Place::AddedToken;
        case Place::AddedToken:
            return one_of({"id", "content", "single_word", "special", "normalized"}) ? Place::Leaf : Place::Skip;
        case Place::Single:
            return Place::TemplateItem;
        case Place::TemplateItem:
            return key == "Sequence" || key == "SpecialToken" ? Place::TemplatePart : Place::Skip;
        case Place::TemplatePart:
            return key == "id" ? Place::Leaf : Place::Skip;
        case Place::SpecialTokens:
            return Place::SpecialToken;
        case Place::SpecialToken:
            return key == "ids" ? Place::SpecialIds : Place::Skip;
        case Place::SpecialIds:
            return Place::SpecialId;
        case Place::Pair:
            return Place::PairElement;
        case Place::Skip:
        // A container found where a plain value belongs is stored empty and its contents end here.
        // The reader then sees the wrong kind and reports it.
        case Place::Leaf:
        case Place::VocabEntry:
        case Place::SpecialId:
        case Place::PairElement:
            return Place::Skip;
        }
        return Place::Skip;
    }

    // One element of the "single" template. A refusal is stored instead of failing the parse,
    // because it matters only if the post-processor turns out to be TemplateProcessing.
    struct TemplateItem {
        enum class Kind { Sequence, Special, Refused };
        Kind kind = Kind::Sequence;
        std::string text; // the special token's name, or why the item is refused
    };

    // The special tokens of the template, their names end to end, so that memory follows the
    // file's own bytes however many there are.
    struct SpecialTokens {
        // Missing covers both an absent "ids" and one that is not an array; Refused means that an
        // element was not a 32-bit id. An empty array is Read with length 0, which is valid and
        // adds nothing.
        enum class Ids { Missing, Refused, Read };
        struct Entry {
            std::uint32_t name_offset = 0;
            std::uint32_t name_length = 0;
            // An entry's ids are the stretch of the shared ids vector from ids_offset on,
            // ids_length long. Entries are filled one after another, so the stretches do not
            // overlap.
            std::uint32_t ids_offset = 0;
            std::uint32_t ids_length = 0;
            Ids state = Ids::Missing;
        };
        std::string names;
        std::vector<Entry> entries;
        std::vector<std::uint32_t> ids;
        // Entry indices by name, the later of equal names last; built at the first look-up.
        std::vector<std::uint32_t> by_name;

        [[nodiscard]] std::string_view name(const Entry& entry) const
        {
            return std::string_view(names).substr(entry.name_offset, entry.name_length);
        }

        [[nodiscard]] const Entry* find(std::string_view wanted)
        {
            // Differing sizes show that the index has not been built for these entries. This is
            // enough because the look-ups begin after the parse, when entries no longer change.
            if (by_name.size() != entries.size()) {
                by_name.resize(entries.size());
                for (std::size_t i = 0; i < entries.size(); ++i)
                    by_name[i] = static_cast<std::uint32_t>(i);
                std::stable_sort(by_name.begin(), by_name.end(),
                                 [&](std::uint32_t a, std::uint32_t b) { return name(entries[a]) < name(entries[b]); });
            }
            // Finds the first name greater than the wanted one, so the element before it is the
            // last equal one. For the names "[CLS]", "[SEP]", "[CLS]" the index is 0, 2, 1;
            // looking up "[CLS]" stops at the third place and answers entry 2, the later of the
            // two.
            const auto last = std::partition_point(by_name.begin(), by_name.end(),
                                                   [&](std::uint32_t i) { return name(entries[i]) <= wanted; });
            if (last == by_name.begin() || name(entries[*std::prev(last)]) != wanted)
                return nullptr;
            return &entries[*std::prev(last)];
        }
    };

    // A [token, id] pair: its length, whether it begins with a text, and its second value.
    struct Pair {
        // Counts every element, those after the second included, so that bert_processing_id can
        // refuse an array that is too long.
        std::size_t size = 0;
        bool first_is_string = false;
        Json second;
    };

    // What the stream left: the tree of settings and the lists taken in.
    struct Read {
        Json root = Json::object();
        bool not_object = false;
        Tokenizer::Vocab vocab;
        // The vocabulary's tokens whose id is none, until a later entry of the same token has one.
        std::unordered_set<std::string, Tokenizer::StringHash, std::equal_to<>> bad_ids;
        // Measured in bytes with any continuation prefix included. encode_word uses it as an upper
        // bound on the pieces worth looking up.
        std::size_t longest_entry_bytes = 0;
        // The added tokens as the file gives them, those matched after normalisation not yet
        // normalised: the normaliser may come later in the file.
        std::vector<Tokenizer::AddedToken> raw_tokens;
        std::vector<Tokenizer::AddedToken> normalized_tokens;
        // The first refusal's text, held back until read_added_tokens so that errors in the
        // sections read before it are reported first.
        std::optional<std::string> added_refused;
        std::vector<TemplateItem> items;
        bool seen_sequence = false;
        SpecialTokens specials;
        Pair cls;
        Pair sep;
    };

    // Turns parse events into a Read. A plain value goes straight to arrive; an opening container
    // passes enter for the depth limit and then either skipped or arrive, each of which pushes one
    // frame; its end goes to leave, which pops it. Thus there is one frame for each open
    // container, and the top one tells where the next value belongs. Returning false from an event
    // stops the parser.
    class Stream final : public nlohmann::json_sax<Json> {
    public:
        explicit Stream(Read& read)
            : m_read(read)
        {
        }

        bool null() override { return arrive(Json(nullptr)); }
        bool boolean(bool value) override { return arrive(Json(value)); }
        bool number_integer(number_integer_t value) override { return arrive(Json(value)); }
        bool number_unsigned(number_unsigned_t value) override { return arrive(Json(value)); }
        bool number_float(number_float_t value, const string_t&) override { return arrive(Json(value)); }
        bool string(string_t& value) override { return arrive(Json(std::move(value))); }
        // JSON text has no binary values, so the parser does not call this for it; the interface
        // demands the override.
        bool binary(binary_t&) override { return false; }
        // enter comes first so that skipped containers count towards the depth limit as well.
        // Where skipped answers true it has pushed the frame itself, and arrive must not push a
        // second.
        bool start_object(std::size_t) override { return enter() && (skipped() || arrive(Json::object())); }
        bool start_array(std::size_t) override { return enter() && (skipped() || arrive(Json::array())); }
        bool end_object() override { return leave(); }
        bool end_array() override { return leave(); }

        bool key(string_t& name) override
        {
            // Keys come only inside an open object, so there is a frame to hold the name. It stays
            // there until the next key and serves the value that follows.
            m_frames.back().key = std::move(name);
            return true;
        }

        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override
        {
            m_error = util::parse_error_text(error);
            return false;
        }

        [[nodiscard]] const std::string& error() const { return m_error; }

    private:
        // An open container. The settings tree's own containers have their node; a list's entry
        // that is an object is built on its own, then taken in whole.
        struct Frame {
            Place place = Place::Skip;
            // The container's value in the tree or in entry; null for lists, whose contents go
            // elsewhere. A Json object is a std::map, so this pointer survives the insertion of
            // further keys beside it.
            Json* node = nullptr;
            // On the heap so that its address, which node holds, stays the same when m_frames
            // grows and its frames are moved.
            std::unique_ptr<Json> entry;
            std::string key;
            std::size_t count = 0;
        };

        bool enter()
        {
            // max_json_depth containers may be open at once; one more stops the parse. No
            // parse_error event follows a handler's own refusal, so the message has to be set
            // here.
            if (m_depth == util::max_json_depth) {
                m_error = util::nesting_error();
                return false;
            }
            ++m_depth;
            return true;
        }

        // A container opened where nothing is read is passed over without building a value.
        bool skipped()
        {
            // The outermost container is left to arrive, which decides whether the file is an
            // object.
            if (m_frames.empty())
                return false;
            Frame& parent = m_frames.back();
            if (child(parent.place, parent.key) != Place::Skip)
                return false;
            // Counted before the push, since emplace_back may move the frames and leave parent
            // dangling.
            ++parent.count;
            m_frames.emplace_back();
            return true;
        }

        // A value, or a container just opened (given empty), at the place after the open
        // container's current key or element.
        bool arrive(Json value)
        {
            // Asked before value is moved from, which leaves it null. Asked later, it would answer
            // false, no frame would be pushed, and the matching leave would pop the wrong one.
            const bool container = value.is_structured();
            if (m_frames.empty()) {
                // The outermost value. A plain one opens no frame; an array gets a Skip frame, so
                // its contents are passed over and read refuses the file afterwards.
                m_read.not_object = !value.is_object();
                if (!container)
                    return true;
                Frame& root = m_frames.emplace_back();
                root.place = m_read.not_object ? Place::Skip : Place::Root;
                root.node = &m_read.root;
                return true;
            }
            Frame& parent = m_frames.back();
            // The value's own position, counted from 0; a pair's elements are told apart by it.
            const std::size_t index = parent.count++;
            const Place place = child(parent.place, parent.key);
            // Stays a Skip frame unless a case below gives it a place. It is pushed for any
            // container, also one of the wrong kind, because leave will pop a frame for it.
            Frame opened;
            switch (place) {
            case Place::Skip:
            case Place::Root:
                break;
            case Place::Leaf:
                (*parent.node)[parent.key] = std::move(value);
                break;
            case Place::Normalizer:
            case Place::PreTokenizer:
            case Place::Model:
            case Place::PostProcessor:
            case Place::Padding:
            case Place::Strategy:
            case Place::TemplatePart: {
                // Replacing the whole value is what makes a repeated section forget everything the
                // earlier one set.
                Json& slot = (*parent.node)[parent.key];
                slot = std::move(value);
                if (slot.is_object()) {
                    opened.place = place;
                    opened.node = &slot;
                }
                break;
            }
            case Place::Vocab:
                if (begin_list(parent, std::move(value), Json::value_t::object)) {
                    // Emptied only when the new value is an object. If a repeated "vocab" is of
                    // another kind, the old entries stay, but the tree then shows the wrong kind
                    // and read_model refuses the file before it uses them.
                    m_read.vocab = {};
                    m_read.bad_ids = {};
                    m_read.longest_entry_bytes = 0;
                    opened.place = place;
                }
                break;
            case Place::AddedTokens:
                if (begin_list(parent, std::move(value), Json::value_t::array)) {
                    m_read.raw_tokens = {};
                    m_read.normalized_tokens = {};
                    m_read.added_refused.reset();
                    opened.place = place;
                }
                break;
            case Place::Single:
                if (begin_list(parent, std::move(value), Json::value_t::array)) {
                    m_read.items = {};
                    m_read.seen_sequence = false;
                    opened.place = place;
                }
                break;
            case Place::SpecialTokens:
                if (begin_list(parent, std::move(value), Json::value_t::object)) {
                    m_read.specials = {};
                    opened.place = place;
                }
                break;
            case Place::Pair: {
                const std::string key = parent.key;
                if (begin_list(parent, std::move(value), Json::value_t::array)) {
                    pair(key) = {};
                    opened.place = place;
                    // Array elements have no key events, so the array's frame takes over "cls" or
                    // "sep". Each element then finds its Pair through parent.key.
                    opened.key = key;
                }
                break;
            }
            case Place::VocabEntry:
                // The key may be moved out because the next member's key event assigns it afresh,
                // and nothing later in this call reads it. An entry whose value is a container
                // arrives here as an empty one and counts as a bad id.
                take_vocab_entry(std::move(parent.key), value);
                break;
            case Place::AddedToken:
            case Place::TemplateItem:
                // An object is built up under opened.entry and handed to take_entry by leave, when
                // all of its members are in. Anything else goes there at once and is refused with
                // its reason.
                if (value.is_object()) {
                    opened.place = place;
                    opened.entry = std::make_unique<Json>(Json::object());
                } else
                    take_entry(place, value);
                break;
            case Place::SpecialToken:
                // Recorded even when the value is not an object: the later of equal names wins, so
                // a malformed repeat must hide the earlier good one. It then stays Missing.
                begin_special(parent.key);
                if (value.is_object())
                    opened.place = place;
                break;
            case Place::SpecialIds:
                begin_special_ids(value.is_array());
                if (value.is_array())
                    opened.place = place;
                break;
            case Place::SpecialId:
                take_special_id(value);
                break;
            case Place::PairElement:
                take_pair_element(pair(parent.key), index, std::move(value));
                break;
            }
            if (opened.entry)
                opened.node = opened.entry.get();
            // The push may move the frames, so parent is not to be used after it.
            if (container)
                m_frames.push_back(std::move(opened));
            return true;
        }

        bool leave()
        {
            --m_depth;
            // Taken out before the pop, so that the entry it owns lives until take_entry has read
            // it.
            Frame frame = std::move(m_frames.back());
            m_frames.pop_back();
            if (frame.entry)
                take_entry(frame.place, *frame.entry);
            return true;
        }

        // A list's own value goes into the tree empty, so that its kind is read there; true when
        // it is of the kind whose entries are taken in.
        static bool begin_list(Frame& parent, Json value, Json::value_t kind)
        {
            Json& slot = (*parent.node)[parent.key];
            slot = std::move(value);
            return slot.type() == kind;
        }

        // child gives the place Pair to "cls" and "sep" alone, so a key that is not "cls" is
        // "sep".
        Pair& pair(std::string_view key) { return key == "cls" ? m_read.cls : m_read.sep; }

        void take_vocab_entry(std::string token, const Json& id)
        {
            // A token stands in the vocabulary or in bad_ids, not in both. Taking it out of the
            // one when it enters the other lets the last entry for the token decide.
            if (!is_id(id)) {
                m_read.vocab.erase(token);
                m_read.bad_ids.insert(std::move(token));
                return;
            }
            // bad_ids is empty for a well-formed file, and the test then saves a hash look-up for
            // each vocabulary entry.
            if (!m_read.bad_ids.empty())
                m_read.bad_ids.erase(token);
            m_read.longest_entry_bytes = std::max(m_read.longest_entry_bytes, token.size());
            m_read.vocab.insert_or_assign(std::move(token), id.get<std::uint32_t>());
        }

        void take_entry(Place place, const Json& entry)
        {
            if (place == Place::AddedToken)
                take_added_token(entry);
            else
                take_template_item(entry);
        }

        // Past a refused entry nothing is kept: the file is refused.
        void take_added_token(const Json& entry)
        {
            if (m_read.added_refused)
                return;
            bool normalized = false;
            auto token = read_added_token(entry, normalized);
            if (!token) {
                m_read.added_refused = std::move(token.error());
                m_read.raw_tokens = {};
                m_read.normalized_tokens = {};
                return;
            }
            (normalized ? m_read.normalized_tokens : m_read.raw_tokens).push_back(std::move(*token));
        }

        void take_template_item(const Json& item)
        {
            // Nothing is added after a refusal, so a refused item is the last of the list, and the
            // first reason is the one kept.
            if (!m_read.items.empty() && m_read.items.back().kind == TemplateItem::Kind::Refused)
                return;
            const auto refuse = [&](std::string why) {
                m_read.items.push_back({TemplateItem::Kind::Refused, std::move(why)});
            };
            const Json* sequence = item.is_object() ? member(item, "Sequence") : nullptr;
            const Json* special = item.is_object() ? member(item, "SpecialToken") : nullptr;
            // An item holding both keys counts as a Sequence. Its id must be "A", the only text of
            // a single encoding, so "B" is refused, and so is a second "A".
            if (sequence) {
                const Json* id = sequence->is_object() ? member(*sequence, "id") : nullptr;
                if (m_read.seen_sequence || !id || *id != "A")
                    return refuse("the single template must hold sequence A exactly once");
                m_read.seen_sequence = true;
                m_read.items.push_back({TemplateItem::Kind::Sequence, {}});
                return;
            }
            if (!special || !special->is_object())
                return refuse("a template item must be a Sequence or a SpecialToken");
            auto name = read_string(*special, "SpecialToken", "id", std::nullopt);
            if (!name)
                return refuse(std::move(name.error()));
            m_read.items.push_back({TemplateItem::Kind::Special, std::move(*name)});
        }

        void begin_special(std::string_view name)
        {
            SpecialTokens& specials = m_read.specials;
            // The ids start where the shared vector ends now. The state stays Missing until an
            // "ids" array begins.
            specials.entries.push_back(
                {static_cast<std::uint32_t>(specials.names.size()), static_cast<std::uint32_t>(name.size()),
                 static_cast<std::uint32_t>(specials.ids.size()), 0, SpecialTokens::Ids::Missing});
            specials.names += name;
        }

        // A repeated "ids" replaces the ids read before it.
        void begin_special_ids(bool is_array)
        {
            SpecialTokens::Entry& entry = m_read.specials.entries.back();
            // Cutting the shared vector back touches no other token, because this entry is the
            // last one and its ids are at the end.
            m_read.specials.ids.resize(entry.ids_offset);
            entry.ids_length = 0;
            entry.state = is_array ? SpecialTokens::Ids::Read : SpecialTokens::Ids::Missing;
        }

        void take_special_id(const Json& id)
        {
            SpecialTokens::Entry& entry = m_read.specials.entries.back();
            // Once one id has been refused, the rest of the array is ignored; otherwise later ids
            // would be stored for an entry that holds none.
            if (entry.state != SpecialTokens::Ids::Read)
                return;
            if (!is_id(id)) {
                entry.state = SpecialTokens::Ids::Refused;
                m_read.specials.ids.resize(entry.ids_offset);
                entry.ids_length = 0;
                return;
            }
            m_read.specials.ids.push_back(id.get<std::uint32_t>());
            ++entry.ids_length;
        }

        static void take_pair_element(Pair& pair, std::size_t index, Json value)
        {
            // For ["[CLS]", 101], element 0 sets first_is_string, element 1 stores 101, and size
            // ends as 2. A third element would make it 3.
            pair.size = index + 1;
            if (index == 0)
                pair.first_is_string = value.is_string();
            if (index == 1)
                pair.second = std::move(value);
        }

        Read& m_read;
        std::vector<Frame> m_frames;
        std::size_t m_depth = 0;
        std::string m_error;
    };

    // The same test as read_id without the error text: during the parse the verdict alone is
    // stored, and the message is written later by the reader that knows the name.
    static bool is_id(const Json& value)
    {
        return value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    }

    static std::expected<Tokenizer::AddedToken, std::string> read_added_token(const Json& entry, bool& normalized)
    {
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
        // Unless the file says otherwise, an ordinary token is looked for in normalised text and a
        // special one in the raw text. normalized is set last, so the caller may use it only when
        // a token is returned.
        normalized = TRY(read_bool(entry, "added_tokens", "normalized", !special));
        return token;
    }

    static std::expected<Tokenizer, std::string> read(std::string_view text)
    {
        Read file;
        Stream stream(file);
        try {
            // The last argument makes the parse strict, so anything but white space after the JSON
            // value is an error. The Stream's own message is preferred when it has one.
            if (!Json::sax_parse(text, &stream, nlohmann::json::input_format_t::json, true))
                return std::unexpected(stream.error().empty() ? std::string("invalid JSON") : stream.error());
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
        if (file.not_object)
            return std::unexpected(std::string("the file is not a JSON object"));
        const Json& root = file.root;
        Tokenizer tokenizer;
        // The normaliser must be read before the added tokens, whose contents are normalised with
        // its options. The other sections do not depend on each other, and their order decides
        // which error is reported first.
        TRY(read_normalizer(root, tokenizer));
        TRY(typed_object(root, "pre_tokenizer", "BertPreTokenizer"));
        TRY(read_model(root, file, tokenizer));
        TRY(read_added_tokens(root, file, tokenizer));
        TRY(read_post_processor(root, file, tokenizer));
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

    static std::expected<void, std::string> read_model(const Json& root, Read& file, Tokenizer& tokenizer)
    {
        const Json& model = *TRY(typed_object(root, "model", "WordPiece"));
        Tokenizer::WordPiece& wordpiece = tokenizer.m_model;
        // Whether this token is in the vocabulary is not checked here; unk_id reports it when the
        // first unknown word is met.
        wordpiece.unk_token = TRY(read_string(model, "model", "unk_token", "[UNK]"));
        wordpiece.continuing_subword_prefix = TRY(read_string(model, "model", "continuing_subword_prefix", "##"));
        if (const Json* max_chars = member(model, "max_input_chars_per_word"))
            wordpiece.max_input_chars_per_word = TRY(
                read_unsigned(*max_chars, "model.max_input_chars_per_word", std::numeric_limits<std::uint32_t>::max()));
        const Json* vocab = member(model, "vocab");
        // The tree holds the vocabulary as an empty value of its kind, which is all this test
        // needs; the entries are in file.vocab.
        if (!vocab || !vocab->is_object())
            return std::unexpected(std::string("model.vocab must be an object"));
        // Of several entries without an id, the first in the order of their tokens is named.
        if (!file.bad_ids.empty())
            return std::unexpected(id_range_error(util::str_cat(
                "the id of vocabulary entry ", *std::min_element(file.bad_ids.begin(), file.bad_ids.end()))));
        wordpiece.vocab = std::move(file.vocab);
        wordpiece.longest_entry_bytes = file.longest_entry_bytes;
        return {};
    }

    static std::expected<void, std::string> read_added_tokens(const Json& root, Read& file, Tokenizer& tokenizer)
    {
        // Without the key both matchers keep their initial state, and the tokenizer works without
        // added tokens.
        const Json* added = member(root, "added_tokens");
        if (!added)
            return {};
        if (!added->is_array())
            return std::unexpected(std::string("added_tokens must be an array"));
        if (file.added_refused)
            return std::unexpected(*file.added_refused);
        // lstrip and rstrip only move white space, which the BERT pre-tokeniser drops anyway.
        for (Tokenizer::AddedToken& token : file.normalized_tokens)
            token.content = TRY(bert_normalize(token.content, tokenizer.m_normalizer));
        // Normalising can leave nothing of a content: a lone U+0301 vanishes when accents are
        // stripped. So this runs after the loop above, and it meets the matcher's demand for
        // contents that are not empty.
        const auto empty = [](const Tokenizer::AddedToken& token) { return token.content.empty(); };
        std::erase_if(file.raw_tokens, empty);
        std::erase_if(file.normalized_tokens, empty);
        tokenizer.m_raw_tokens = Tokenizer::AddedTokenMatcher(std::move(file.raw_tokens));
        tokenizer.m_normalized_tokens = Tokenizer::AddedTokenMatcher(std::move(file.normalized_tokens));
        return {};
    }

    static std::expected<void, std::string> read_post_processor(const Json& root, Read& file, Tokenizer& tokenizer)
    {
        const Json* processor = member(root, "post_processor");
        // A missing processor, one that is not an object and one without a type all end in the
        // error below, where "?" stands for a type that is not a text.
        const Json* type = processor && processor->is_object() ? member(*processor, "type") : nullptr;
        if (type && *type == "TemplateProcessing")
            return read_template(*processor, file, tokenizer);
        if (type && *type == "BertProcessing")
            return read_bert_processing(*processor, file, tokenizer);
        return std::unexpected(
            util::str_cat("unsupported post_processor: ", type && type->is_string() ? type->get<std::string>() : "?",
                          " (only TemplateProcessing or BertProcessing)"));
    }

    static std::expected<std::vector<std::uint32_t>, std::string> special_ids(const Json& processor, Read& file,
                                                                              const std::string& name)
    {
        const Json* specials = member(processor, "special_tokens");
        // The tree decides first whether "special_tokens" was an object. The list may still hold
        // entries from an earlier, replaced post_processor, which must not be used.
        const SpecialTokens::Entry* special = specials && specials->is_object() ? file.specials.find(name) : nullptr;
        if (!special || special->state == SpecialTokens::Ids::Missing)
            return std::unexpected(util::str_cat("the template names the special token ", name, " without ids"));
        if (special->state == SpecialTokens::Ids::Refused)
            return std::unexpected(id_range_error(util::str_cat("an id of special token ", name)));
        const auto first = file.specials.ids.begin() + special->ids_offset;
        // Copied rather than moved, since the template may name the same special token more than
        // once.
        return std::vector<std::uint32_t>(first, first + special->ids_length);
    }

    static std::expected<void, std::string> read_template(const Json& processor, Read& file, Tokenizer& tokenizer)
    {
        const Json* single = member(processor, "single");
        if (!single || !single->is_array())
            return std::unexpected(std::string("post_processor.single must be an array"));
        // Items before the sequence fill the prefix and those after it the suffix. For [CLS] A
        // [SEP] with the ids 101 and 102, the prefix becomes {101} and the suffix {102}. A special
        // token may bring several ids, and they keep their order.
        bool seen_sequence = false;
        for (const TemplateItem& item : file.items) {
            switch (item.kind) {
            case TemplateItem::Kind::Refused:
                return std::unexpected(item.text);
            case TemplateItem::Kind::Sequence:
                seen_sequence = true;
                break;
            case TemplateItem::Kind::Special: {
                const std::vector<std::uint32_t> ids = TRY(special_ids(processor, file, item.text));
                std::vector<std::uint32_t>& side = seen_sequence ? tokenizer.m_suffix : tokenizer.m_prefix;
                side.insert(side.end(), ids.begin(), ids.end());
                break;
            }
            }
        }
        // take_template_item has refused a second sequence already; what is left to catch here is
        // a template with none.
        if (!seen_sequence)
            return std::unexpected(std::string("the single template must hold sequence A exactly once"));
        return {};
    }

    static std::expected<std::uint32_t, std::string> bert_processing_id(const Json& processor, const Pair& read,
                                                                        const char* key)
    {
        const Json* pair = member(processor, key);
        // The kind comes from the tree and the elements from the Pair. Testing the tree first
        // keeps out elements left from an earlier post_processor that was replaced.
        if (!pair || !pair->is_array() || read.size != 2 || !read.first_is_string)
            return std::unexpected(util::str_cat("post_processor.", key, " must be [token, id]"));
        return read_id(read.second, util::str_cat("post_processor.", key, " id"));
    }

    static std::expected<void, std::string> read_bert_processing(const Json& processor, const Read& file,
                                                                 Tokenizer& tokenizer)
    {
        tokenizer.m_prefix = {TRY(bert_processing_id(processor, file.cls, "cls"))};
        tokenizer.m_suffix = {TRY(bert_processing_id(processor, file.sep, "sep"))};
        return {};
    }

    static std::expected<void, std::string> read_padding(const Json& root, Tokenizer& tokenizer)
    {
        const Json* padding = member(root, "padding");
        if (!padding)
            return {};
        if (!padding->is_object())
            return std::unexpected(std::string("padding must be an object or null"));
        // Filled apart and stored at the end, when every setting has passed.
        Tokenizer::Padding out;
        const Json* strategy = member(*padding, "strategy");
        const Json* fixed = strategy && strategy->is_object() ? member(*strategy, "Fixed") : nullptr;
        // A fixed length is held to the limit. "BatchLongest" leaves fixed_length unset, and pad
        // then starts from the sequence's own length, since each text is encoded alone.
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
    // Checked before the parse, so an oversized text costs no parsing.
    if (text.size() > max_file_bytes)
        return std::unexpected(too_large());
    return TokenizerReader::read(text);
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(util::str_cat("cannot open ", path.string()));
    std::error_code error;
    // This overload reports through error and does not throw. If the size cannot be told, the file
    // is read all the same and from_json applies the limit to the text.
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size > max_file_bytes)
        return std::unexpected(too_large());
    // Read into room made once, so the text costs its own size and no more.
    std::string text;
    if (!error)
        text.reserve(size);
    char buffer[64 * 1024];
    // read fails on the last, short block, but gcount still tells how much came. A file of 100000
    // bytes gives 65536, then 34464 with the stream failed; the next read gives 0 and ends the
    // loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Reaching the end sets eofbit and failbit as well, so badbit is the one that tells a true
    // read error.
    if (in.bad())
        return std::unexpected(util::str_cat("cannot read ", path.string()));
    return from_json(text);
}

std::expected<void, std::string> Tokenizer::set_truncation(std::size_t max_length)
{
    const std::size_t specials = m_prefix.size() + m_suffix.size();
    // This keeps the subtraction in encode from wrapping and leaves a budget of at least one
    // token. With two special tokens, 2 is refused and 3 leaves room for one.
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
        // Ids past the budget are dropped silently, so encode_word can push all the pieces of a
        // word without counting them.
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
    // Looked up on demand, so a vocabulary without the unknown token still serves any text whose
    // words it covers.
    const auto found = m_model.vocab.find(std::string_view(m_model.unk_token));
    if (found == m_model.vocab.end())
        return std::unexpected(util::str_cat("the unknown token ", m_model.unk_token, " is not in the vocabulary"));
    return found->second;
}

// Greedy longest match first; a word with any part outside the vocabulary is one unknown token.
std::expected<void, std::string> Tokenizer::encode_word(std::string_view word, Sink& sink) const
{
    // The offsets let the search below shorten a piece by whole characters, so it never cuts a
    // UTF-8 sequence in two.
    std::vector<std::size_t> starts; // byte offset of each scalar, then the word's end
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (util::utf8::is_continuation(word[i]))
            continue;
        // Tested before the scalar is added, so a word of exactly the maximum is still split and
        // one more character makes it unknown. With a maximum of 100, the 101st scalar ends it;
        // with 0, the first does.
        if (starts.size() == m_model.max_input_chars_per_word) {
            sink.push(TRY(unk_id()));
            return {};
        }
        starts.push_back(i);
    }
    starts.push_back(word.size());

    // Kept apart from the sink until the whole word has matched. If a later piece fails, the
    // pieces found so far must not be given out beside the unknown token.
    std::vector<std::uint32_t> subwords;
    std::string key;
    // "playing" with the entries "play" and "##ing" has the offsets 0 to 7. From start 0, end
    // falls from 7 to 4, where "play" is found; from start 4, "##ing" is found at once with end 7,
    // and the loop stops. An empty word has no pieces and gives nothing.
    for (std::size_t start = 0; start + 1 < starts.size();) {
        std::optional<std::uint32_t> id;
        std::size_t end = starts.size() - 1;
        for (; end > start; --end) {
            const std::size_t bytes = starts[end] - starts[start];
            // No entry is this long, so building and hashing the key would be wasted. The prefix
            // is left out of bytes, which can let a hopeless piece through but never skips one
            // that could match.
            if (bytes > m_model.longest_entry_bytes)
                continue;
            key.clear();
            // A piece that does not start the word is looked up with the prefix, so "ing" inside a
            // word and "ing" at its start are different entries.
            if (start > 0)
                key = m_model.continuing_subword_prefix;
            key.append(word.substr(starts[start], bytes));
            const auto found = m_model.vocab.find(std::string_view(key));
            if (found != m_model.vocab.end()) {
                id = found->second;
                break;
            }
        }
        // No id means that end came down to start: not even the single character is in the
        // vocabulary.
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
    // Start of the word being gathered. For "hi, you" the words handed on are "hi", "," and "you";
    // at the space, word_start equals at, so no empty word is made.
    std::size_t word_start = 0;
    std::string_view rest = text;
    while (!rest.empty() && !sink.full()) {
        // decode_next shortens rest, so the offsets before and after the character follow from how
        // much of it is left.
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
    // The last word has no separator behind it to hand it on. rest is empty only if the loop
    // reached the end of the text; if the sink filled up first, what follows word_start is unread
    // text and not a word.
    if (word_start < text.size() && rest.empty())
        TRY(encode_word(text.substr(word_start), sink));
    return {};
}

std::expected<void, std::string> Tokenizer::encode_normalized(std::string_view segment, Sink& sink) const
{
    // Two raw tokens side by side, or one at either end of the text, leave an empty gap, which
    // needs no normalising.
    if (segment.empty())
        return {};
    const std::string text = TRY(bert_normalize(segment, m_normalizer));
    std::size_t at = 0;
    while (!sink.full()) {
        // Offsets here refer to the normalised text, not to segment. Each match is at least one
        // byte long, so at moves forward on every round and the loop ends.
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
    // Raw added tokens are taken out before any normalising, so "[MASK]" is found as written even
    // when the text around it is lower-cased. Each gap is then normalised on its own and searched
    // for the normalised tokens. The gap goes first, so the ids keep the order of the text.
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
    // Rounds up to the next multiple: 13 ids with a multiple of 8 leave 5 over, so 3 are added to
    // make 16. A fixed length is rounded too, 10 becoming 16. A multiple of 0 means no rounding
    // and must not reach the modulo.
    if (m_padding->multiple_of > 0 && length % m_padding->multiple_of != 0)
        length += m_padding->multiple_of - length % m_padding->multiple_of;
    // Padding does not shorten: a sequence longer than the fixed length stays whole.
    if (length <= encoding.ids.size())
        return;
    const std::size_t count = length - encoding.ids.size();
    // Ids and mask are separate vectors and must get the same count at the same end, or their
    // entries would no longer match. Each iterator is used for a single insert, which makes it
    // invalid.
    const auto at_ids = m_padding->left ? encoding.ids.begin() : encoding.ids.end();
    encoding.ids.insert(at_ids, count, m_padding->pad_id);
    const auto at_mask = m_padding->left ? encoding.attention_mask.begin() : encoding.attention_mask.end();
    encoding.attention_mask.insert(at_mask, count, 0);
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text) const
{
    const std::size_t specials = m_prefix.size() + m_suffix.size();
    // The special tokens count towards the maximum: 512 with two of them leaves a budget of 510.
    // set_truncation has made sure that the difference is positive. Without a maximum the sink
    // does not fill up in practice.
    Sink sink(m_max_length ? *m_max_length - specials : std::numeric_limits<std::size_t>::max());
    TRY(encode_raw(text, sink));

    Encoding encoding;
    encoding.ids = m_prefix;
    encoding.ids.insert(encoding.ids.end(), sink.ids().begin(), sink.ids().end());
    encoding.ids.insert(encoding.ids.end(), m_suffix.begin(), m_suffix.end());
    // The mask is 1 for each id present so far, special tokens included. It has to be set before
    // pad, which adds its own zeros.
    encoding.attention_mask.assign(encoding.ids.size(), 1);
    pad(encoding);
    return encoding;
}

} // namespace talvine::embed::internal
