// The tokenizer.json reader against a small hand-made file whose ids are worked out by hand:
// accents, case, CJK ideographs, BERT's punctuation, controls and white space, unknown words,
// added tokens, truncation, padding, the template, huge inputs, and files it must refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embed/tokenizer.h"
#include "fendrel/allocation_probe.h"
#include "support/deep_json.h"
#include "support/expected.h"
#include "support/temp_dir.h"

namespace talvine::embed::internal {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using Ids = std::vector<std::uint32_t>;

// Ids of the special tokens, used both to build the file and to write the expected results, so the
// two cannot drift apart.
constexpr std::uint32_t pad = 0, unk = 1, cls = 2, sep = 3, mask = 4;
// sep_word is the ordinary word "sep", not the special token sep. No entry has id 23, so the
// vocabulary also shows that ids may have gaps.
constexpr std::uint32_t the = 5, cafe = 6, un = 7, aff = 8, able = 9, comma = 10, bang = 11, zhong = 12, wen = 13,
                        hello = 14, world = 15, a = 16, sub_b = 17, dollar = 18, sub_a = 19, resume = 20, x = 21,
                        i = 22, e_acute = 24, h_acute_llo = 25, open_bracket = 26, close_bracket = 27, sep_word = 28,
                        ext_b = 29;
// Added tokens that are not in the vocabulary.
constexpr std::uint32_t sig = 30, wor = 31;

// Builds one entry of the added_tokens list. The normalized flag chooses whether the content is
// looked for in the raw text or in the normalised text; neither kind strips the white space around
// it.
Json added_token(std::uint32_t id, std::string content, bool special, bool normalized, bool single_word = false)
{
    return {{"id", id},        {"content", content},       {"single_word", single_word}, {"lstrip", false},
            {"rstrip", false}, {"normalized", normalized}, {"special", special}};
}

// Builds the value stored under a special token's name in the template's special_tokens. The inner
// braces make ids and tokens one-element lists, since one name may stand for several ids.
Json special_token(const char* name, std::uint32_t id)
{
    return {{"id", name}, {"ids", {id}}, {"tokens", {name}}};
}

// A BERT-style file as the format writes it, with a vocabulary small enough to check by hand.
Json bert_file()
{
    // clang-format off
    Json vocab = {{"[PAD]", pad},     {"[UNK]", unk},     {"[CLS]", cls},     {"[SEP]", sep},   {"[MASK]", mask},
                  {"the", the},       {"cafe", cafe},     {"un", un},         {"##aff", aff},   {"##able", able},
                  {",", comma},       {"!", bang},        {"中", zhong},      {"文", wen},      {"hello", hello},
                  {"world", world},   {"a", a},           {"##b", sub_b},     {"$", dollar},    {"##a", sub_a},
                  {"resume", resume}, {"x", x},           {"i", i},           {"é", e_acute},   {"héllo", h_acute_llo},
                  {"[", open_bracket}, {"]", close_bracket}, {"sep", sep_word}, {"\U00020000", ext_b}};
    // clang-format on
    return {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens",
         {added_token(pad, "[PAD]", true, false), added_token(unk, "[UNK]", true, false),
          added_token(cls, "[CLS]", true, false), added_token(sep, "[SEP]", true, false),
          added_token(mask, "[MASK]", true, false), added_token(sig, "<Sig>", false, true),
          added_token(wor, "wor", false, true, true)}},
        {"normalizer",
         {{"type", "BertNormalizer"},
          {"clean_text", true},
          {"handle_chinese_chars", true},
          {"strip_accents", nullptr},
          {"lowercase", true}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single",
           {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
            {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
            {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
          {"pair", Json::array()},
          {"special_tokens", {{"[CLS]", special_token("[CLS]", cls)}, {"[SEP]", special_token("[SEP]", sep)}}}}},
        {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
        {"model",
         {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 10},
          {"vocab", vocab}}},
    };
}

// ASSERT_OK needs a function returning void, so a refused file is recorded with EXPECT_OK first,
// giving its message, and then value() throws and ends the test.
Tokenizer load(const Json& file)
{
    auto tokenizer = Tokenizer::from_json(file.dump());
    EXPECT_OK(tokenizer);
    return std::move(tokenizer).value();
}

// Encodes and returns the ids, or an empty list once a failure has been recorded. It insists on a
// mask of ones as long as the ids, so it suits only tokenizers without padding; tests that pad
// call encode themselves.
Ids ids(const Tokenizer& tokenizer, std::string_view text)
{
    auto encoding = tokenizer.encode(text);
    EXPECT_OK(encoding);
    if (!encoding)
        return {};
    EXPECT_EQ(encoding->attention_mask, Ids(encoding->ids.size(), 1));
    return encoding->ids;
}

// One text and the complete ids expected for it, including those the template puts around the
// text.
struct Case {
    const char* name;
    std::string text;
    Ids ids;
};

TEST(Tokenizer, BertPipelineGivesHandWorkedIds)
{
    const Tokenizer tokenizer = load(bert_file());
    // "unaffable" is split greedily into un, ##aff and ##able, giving 2, 7, 8, 9, 3. In "abc" the
    // pieces a and ##b match but ##c does not exist, so the whole word becomes one [UNK]. In "x^x"
    // the caret is punctuation and stands alone, so only it is unknown; in "x€x" nothing splits
    // the word and all of it is. A "b" after a separator is unknown as well, because the
    // vocabulary holds only the continuation ##b.
    const std::vector<Case> cases = {
        {"accents go with case", "Héllo, WORLD!", {cls, hello, comma, world, bang, sep}},
        {"accents on several words", "Café Résumé", {cls, cafe, resume, sep}},
        {"dotted capital I loses its dot", "İ", {cls, i, sep}},
        {"subwords", "unaffable", {cls, un, aff, able, sep}},
        {"CJK ideographs stand alone", "中文字", {cls, zhong, wen, unk, sep}},
        {"an ideograph splits a word", "a中a", {cls, a, zhong, a, sep}},
        {"extension B is one of BERT's blocks", "a\U00020000a", {cls, a, ext_b, a, sep}},
        {"kana is not", "aあa", {cls, unk, sep}},
        {"subwords before an unknown one are dropped", "abc", {cls, unk, sep}},
        {"a known continuation", "ab", {cls, a, sub_b, sep}},
        {"ASCII symbol is punctuation", "x$x", {cls, x, dollar, x, sep}},
        {"ASCII modifier is punctuation", "x^x", {cls, x, unk, x, sep}},
        {"Unicode Po is punctuation", "x¿x", {cls, x, unk, x, sep}},
        {"Unicode Sc is not", "x€x", {cls, unk, sep}},
        {"format character is dropped", "a\u200Bb", {cls, a, sub_b, sep}},
        {"control character is dropped", std::string("a\x01") + "b", {cls, a, sub_b, sep}},
        {"no-break space separates", "a\u00A0b", {cls, a, unk, sep}},
        {"line separator separates", "a\u2028b", {cls, a, unk, sep}},
        {"tabs and line ends separate", "hello\tworld\r\n", {cls, hello, world, sep}},
        {"ill-formed UTF-8 is dropped",
         "a\xFF"
         "b",
         {cls, a, sub_b, sep}},
        {"a cut-off sequence is dropped", "a\xC3", {cls, a, sep}},
        {"empty text", "", {cls, sep}},
        {"only white space", "  \n\t ", {cls, sep}},
        {"only a format character", "\u200B", {cls, sep}},
        {"ten characters is a word",
         "ababababab",
         {cls, a, sub_b, sub_a, sub_b, sub_a, sub_b, sub_a, sub_b, sub_a, sub_b, sep}},
        {"eleven is unknown", "abababababa", {cls, unk, sep}},
        {"special token between words", "hello [SEP] world", {cls, hello, sep, world, sep}},
        {"special token inside a word", "x[MASK]x", {cls, x, mask, x, sep}},
        {"special tokens match case", "[sep]", {cls, open_bracket, sep_word, close_bracket, sep}},
        {"an unfinished special token is text", "[SEP", {cls, open_bracket, sep_word, sep}},
        {"normalised added token matches after lower case", "x <SIG> x", {cls, x, sig, x, sep}},
        {"single-word token skips a longer word", "world wor", {cls, world, wor, sep}},
        {"single-word token inside a word is text", "worx", {cls, unk, sep}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(ids(tokenizer, c.text), ElementsAreArray(c.ids));
    }
}

TEST(Tokenizer, NormaliserOptionsAreHonoured)
{
    // One normaliser section and the texts that tell it from the default one.
    struct OptionCase {
        const char* name;
        Json normalizer;
        std::vector<Case> cases;
    };
    // Lays the changes over the default section, so a case names just the options it alters. The
    // base has strip_accents null, which makes accent stripping follow lowercase.
    const auto normalizer = [](Json changes) {
        Json n = bert_file()["normalizer"];
        n.update(changes);
        return n;
    };
    // With lowercase false and strip_accents still null, "héllo" keeps its accent and is found as
    // 25; with strip_accents true it becomes "hello", 14. "Hello" is unknown whenever case is
    // kept, as the vocabulary has no capitals. Without clean_text the tab still separates words,
    // but the format character stays inside its word and makes it unknown.
    const std::vector<OptionCase> cases = {
        {"lower case, accents kept",
         normalizer({{"strip_accents", false}}),
         {{"", "Héllo", {cls, h_acute_llo, sep}}, {"", "É", {cls, e_acute, sep}}}},
        {"case kept, accents then kept too",
         normalizer({{"lowercase", false}}),
         {{"", "Hello", {cls, unk, sep}}, {"", "héllo", {cls, h_acute_llo, sep}}}},
        {"case kept, accents stripped",
         normalizer({{"lowercase", false}, {"strip_accents", true}}),
         {{"", "héllo", {cls, hello, sep}}, {"", "Hello", {cls, unk, sep}}}},
        {"ideographs left in their word",
         normalizer({{"handle_chinese_chars", false}}),
         {{"", "a中a", {cls, unk, sep}}}},
        {"controls kept",
         normalizer({{"clean_text", false}}),
         {{"", "a\u200Bb", {cls, unk, sep}}, {"", "a\tb", {cls, a, unk, sep}}}},
    };
    for (const OptionCase& option : cases) {
        SCOPED_TRACE(option.name);
        Json file = bert_file();
        file["normalizer"] = option.normalizer;
        const Tokenizer tokenizer = load(file);
        for (const Case& c : option.cases) {
            // The inner cases carry no names of their own, so the text identifies them in a
            // failure message.
            SCOPED_TRACE(c.text);
            EXPECT_THAT(ids(tokenizer, c.text), ElementsAreArray(c.ids));
        }
    }
}

TEST(Tokenizer, TruncationKeepsTheStartAndCountsSpecialTokens)
{
    // The limit covers the template's two ids: 6 leaves room for four words, and 4 leaves two
    // pieces of "unaffable". A [SEP] found in the text counts like any other id, so at 3 it is cut
    // and the sep that remains is the template's.
    const std::vector<std::pair<std::size_t, Case>> cases = {
        {6, {"whole words", "hello world hello world hello", {cls, hello, world, hello, world, sep}}},
        {4, {"inside a word", "unaffable", {cls, un, aff, sep}}},
        {3, {"before an added token", "hello [SEP] world", {cls, hello, sep}}},
        {3, {"nothing to cut", "", {cls, sep}}},
    };
    for (const auto& [max_length, c] : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tokenizer for each case, since set_truncation changes the object and the limit
        // would carry over.
        Tokenizer tokenizer = load(bert_file());
        ASSERT_OK(tokenizer.set_truncation(max_length));
        EXPECT_THAT(ids(tokenizer, c.text), ElementsAreArray(c.ids));
    }

    Tokenizer tokenizer = load(bert_file());
    // With two special ids, a limit of 2 or less leaves no room for any text and is refused. The
    // case at 3 above is the smallest limit that works.
    for (const std::size_t too_short : {0, 1, 2}) {
        SCOPED_TRACE(too_short);
        const auto refused = tokenizer.set_truncation(too_short);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error(), HasSubstr("special tokens"));
    }
}

// Ten megabytes of text of several shapes: each is encoded, and the work does not grow with the
// square of anything (a quadratic step would not finish here).
TEST(Tokenizer, HugeInputsAreEncoded)
{
    const std::size_t size = 10 * 1024 * 1024;
    Tokenizer truncated = load(bert_file());
    // Only this tokenizer has a limit; the one at the end of the test is loaded separately to
    // encode everything.
    ASSERT_OK(truncated.set_truncation(512));

    std::string words;
    while (words.size() < size)
        words += "hello world ";
    Ids expected = {cls};
    // 510 words plus cls and sep make 512. The words alternate starting with hello, so even
    // positions are hello.
    for (std::size_t k = 0; k < 510; ++k)
        expected.push_back(k % 2 == 0 ? hello : world);
    expected.push_back(sep);
    EXPECT_THAT(ids(truncated, words), ElementsAreArray(expected));

    // Ten million letters without a break are a single word, far over the limit of ten characters,
    // so the result is one unknown id.
    EXPECT_THAT(ids(truncated, std::string(size, 'a')), ElementsAreArray(Ids{cls, unk, sep}));

    // The opposite shape: each bracket is punctuation and so a word of its own. The list is filled
    // with brackets first, then its two ends are overwritten with cls and sep.
    Ids brackets(512, open_bracket);
    brackets.front() = cls;
    brackets.back() = sep;
    EXPECT_THAT(ids(truncated, std::string(size, '[')), ElementsAreArray(brackets));

    // Each "[SE" begins like [SEP] and fails at the next bracket, so the search for added tokens
    // meets a near miss every three bytes.
    std::string near_misses;
    while (near_misses.size() < size)
        near_misses += "[SE";
    EXPECT_EQ(ids(truncated, near_misses).size(), 512u);

    // Without truncation every word is encoded.
    const Tokenizer whole = load(bert_file());
    // Each repetition of "hello world " is 12 bytes and gives two ids; the leading 2 is for cls
    // and sep.
    EXPECT_EQ(ids(whole, words).size(), 2 + 2 * (words.size() / 12));
}

TEST(Tokenizer, PaddingFollowsTheFile)
{
    // Unlike Case, this also holds the expected attention mask: 1 for an id of the text or
    // template, 0 for one added as padding.
    struct PadCase {
        const char* name;
        Json padding;
        std::size_t max_length; // 0: no truncation
        std::string text;
        Ids ids;
        Ids mask;
    };
    // The base settings; the variants below are copies with one or more fields changed.
    const Json fixed_8 = {
        {"strategy", {{"Fixed", 8}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr}, {"pad_id", pad},
        {"pad_type_id", 0},           {"pad_token", "[PAD]"}};
    // Padding with the id of [MASK], here the file-level constant 4, shows that pad_id is read
    // from the file: an assumed 0 would be visible in the result.
    Json left_8 = fixed_8;
    left_8["direction"] = "Left";
    left_8["pad_id"] = mask;
    // A single text is its own longest, so only the multiple adds padding: 3 ids grow to 4, and 4
    // ids stay as they are.
    Json longest_by_4 = fixed_8;
    longest_by_4["strategy"] = "BatchLongest";
    longest_by_4["pad_to_multiple_of"] = 4;
    // Shorter than the three ids of "hello", to show that padding never cuts.
    Json fixed_2 = fixed_8;
    fixed_2["strategy"] = {{"Fixed", 2}};

    // clang-format off
    const std::vector<PadCase> cases = {
        {"fixed, right", fixed_8, 0, "hello", {cls, hello, sep, pad, pad, pad, pad, pad}, {1, 1, 1, 0, 0, 0, 0, 0}},
        {"fixed, left, own pad id", left_8, 0, "hello", {mask, mask, mask, mask, mask, cls, hello, sep},
         {0, 0, 0, 0, 0, 1, 1, 1}},
        {"to a multiple of 4", longest_by_4, 0, "hello", {cls, hello, sep, pad}, {1, 1, 1, 0}},
        {"already a multiple of 4", longest_by_4, 0, "hello world", {cls, hello, world, sep}, {1, 1, 1, 1}},
        {"longer than fixed", fixed_2, 0, "hello", {cls, hello, sep}, {1, 1, 1}},
        {"truncated, then padded", fixed_8, 4, "hello world hello", {cls, hello, world, sep, pad, pad, pad, pad},
         {1, 1, 1, 1, 0, 0, 0, 0}},
    };
    // clang-format on
    for (const PadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json file = bert_file();
        file["padding"] = c.padding;
        Tokenizer tokenizer = load(file);
        // The limit applies before the padding: with a limit of 4 and a fixed length of 8, the
        // text is cut to four ids and then four pads follow.
        if (c.max_length > 0) {
            ASSERT_OK(tokenizer.set_truncation(c.max_length));
        }
        const auto encoding = tokenizer.encode(c.text);
        ASSERT_OK(encoding);
        EXPECT_THAT(encoding->ids, ElementsAreArray(c.ids));
        EXPECT_THAT(encoding->attention_mask, ElementsAreArray(c.mask));
    }
}

TEST(Tokenizer, TemplatesOfEitherSpelling)
{
    Json bert_processing = bert_file();
    // This spelling has no template list, only a token and id pair for each end, and must give the
    // same ids as the template does.
    bert_processing["post_processor"] = {{"type", "BertProcessing"}, {"sep", {"[SEP]", sep}}, {"cls", {"[CLS]", cls}}};
    EXPECT_THAT(ids(load(bert_processing), "hello"), ElementsAreArray(Ids{cls, hello, sep}));

    Json bare = bert_file();
    // A template of the sequence alone adds nothing, so empty text gives no ids at all, not cls
    // and sep.
    bare["post_processor"]["single"] = {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}};
    const Tokenizer without_specials = load(bare);
    EXPECT_THAT(ids(without_specials, "hello"), ElementsAreArray(Ids{hello}));
    EXPECT_THAT(ids(without_specials, ""), ElementsAreArray(Ids{}));

    Json two_ids = bert_file();
    // One special token may stand for several ids. All of them count towards the limit: cls, mask
    // and sep make three, so 3 is refused and 4 leaves room for one word.
    two_ids["post_processor"]["special_tokens"]["[CLS]"]["ids"] = {cls, mask};
    Tokenizer longer_prefix = load(two_ids);
    EXPECT_THAT(ids(longer_prefix, "hello"), ElementsAreArray(Ids{cls, mask, hello, sep}));
    EXPECT_FALSE(longer_prefix.set_truncation(3));
    ASSERT_OK(longer_prefix.set_truncation(4));
    EXPECT_THAT(ids(longer_prefix, "hello world"), ElementsAreArray(Ids{cls, mask, hello, sep}));
}

TEST(Tokenizer, UnknownTokenMissingFromVocabularyFailsOnlyWhenNeeded)
{
    // The name of the unknown token is looked up in the vocabulary, where this one is absent.
    // Loading must still succeed, because a text made of known words never needs it.
    Json file = bert_file();
    file["model"]["unk_token"] = "[NOPE]";
    const Tokenizer tokenizer = load(file);
    EXPECT_THAT(ids(tokenizer, "hello world"), ElementsAreArray(Ids{cls, hello, world, sep}));
    // "zzz" is not in the vocabulary, so the missing token is needed now. The error comes back
    // from encode and names the token.
    const auto failed = tokenizer.encode("hello zzz");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr("[NOPE]"));
}

TEST(Tokenizer, RefusesFilesOutsideTheBertPipeline)
{
    // One edit that spoils a good file, and a piece of text the error must contain. Each case
    // starts from a fresh bert_file(), so the edit is the sole reason for the refusal, and the
    // text shows that the error points at the right place.
    struct Bad {
        const char* name;
        std::function<void(Json&)> change;
        const char* says;
    };
    // clang-format off
    const std::vector<Bad> cases = {
        {"not an object", [](Json& f) { f = Json::array(); }, "JSON object"},
        {"BPE model", [](Json& f) { f["model"]["type"] = "BPE"; }, "BPE"},
        {"no normaliser", [](Json& f) { f["normalizer"] = nullptr; }, "normalizer"},
        {"another pre-tokeniser", [](Json& f) { f["pre_tokenizer"]["type"] = "Whitespace"; }, "Whitespace"},
        {"another post-processor", [](Json& f) { f["post_processor"]["type"] = "RobertaProcessing"; }, "RobertaProcessing"},
        {"negative id", [](Json& f) { f["model"]["vocab"]["the"] = -1; }, "the"},
        {"id beyond 32 bits", [](Json& f) { f["model"]["vocab"]["the"] = 4294967296ull; }, "the"},
        {"vocabulary not an object", [](Json& f) { f["model"]["vocab"] = Json::array(); }, "vocab"},
        {"template without sequence",
         [](Json& f) { f["post_processor"]["single"] = {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}}; },
         "sequence A"},
        {"template with sequence B",
         [](Json& f) { f["post_processor"]["single"][1]["Sequence"]["id"] = "B"; }, "sequence A"},
        {"template names an unknown special token",
         [](Json& f) { f["post_processor"]["special_tokens"].erase("[SEP]"); }, "[SEP]"},
        {"added token without id", [](Json& f) { f["added_tokens"][0].erase("id"); }, "id"},
        {"added token content not text", [](Json& f) { f["added_tokens"][0]["content"] = 7; }, "content"},
        {"unknown padding strategy", [](Json& f) { f["padding"] = {{"strategy", "Longest"}}; }, "strategy"},
        {"unknown padding direction",
         [](Json& f) { f["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Up"}}; }, "direction"},
        {"flag not a boolean", [](Json& f) { f["normalizer"]["lowercase"] = "yes"; }, "lowercase"},
        // A padding that would be allocated at every encoding, up to billions of ids.
        {"padding length above 512", [](Json& f) { f["padding"] = {{"strategy", {{"Fixed", 513}}}}; },
         "padding.strategy.Fixed must be an integer from 0 to 512"},
        {"largest padding length",
         [](Json& f) { f["padding"] = {{"strategy", {{"Fixed", 4294967295ull}}}}; }, "padding.strategy.Fixed"},
        {"padding multiple above 512",
         [](Json& f) { f["padding"] = {{"strategy", "BatchLongest"}, {"pad_to_multiple_of", 513}}; },
         "padding.pad_to_multiple_of must be an integer from 0 to 512"},
        {"largest padding multiple",
         [](Json& f) { f["padding"] = {{"strategy", "BatchLongest"}, {"pad_to_multiple_of", 4294967295ull}}; },
         "padding.pad_to_multiple_of"},
    };
    // clang-format on
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        Json file = bert_file();
        c.change(file);
        // Called directly because load() would count the refusal as a failure.
        const auto refused = Tokenizer::from_json(file.dump());
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error(), HasSubstr(c.says));
    }

    // 512 itself is a length an encoder reads.
    Json longest = bert_file();
    // Both settings at their upper limit together: the 3 ids are padded to 512, which is already a
    // multiple of 512, so the length does not grow further.
    longest["padding"] = {{"strategy", {{"Fixed", 512}}}, {"pad_to_multiple_of", 512}};
    const auto padded = load(longest).encode("hello");
    ASSERT_OK(padded);
    EXPECT_EQ(padded->ids.size(), 512u);

    // JSON that breaks off must come back as an error value; an exception escaping the parser
    // would fail the test.
    EXPECT_FALSE(Tokenizer::from_json("{\"model\": "));
    const auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("cannot open"));
}

// A megabyte of long added tokens, half matched on the raw text and half after normalisation:
// the loaded tokenizer holds about their bytes, loading it takes a few times the file, and each
// token still stands for its id.
TEST(Tokenizer, LongAddedTokensTakeMemoryInProportionToTheirBytes)
{
    // Starts well above 31, the highest id in the base file, so no added token shares an id with a
    // word.
    constexpr std::uint32_t first_id = 100;
    constexpr std::size_t count = 1000;
    Json file = bert_file();
    std::vector<std::string> contents;
    for (std::size_t k = 0; k < count; ++k) {
        // The number makes each token distinct, and the dash after it keeps "tok1-" from being a
        // prefix of "tok10-".
        std::string content = "tok" + std::to_string(k) + "-";
        // Fills the token up to 1000 bytes. The step of 3 has no factor in common with 26, so the
        // letters run through the whole alphabet, and k shifts where they start: token 10 begins
        // at 70 % 26 = 18, the letter s.
        for (std::size_t j = 0; content.size() < 1000; ++j)
            content.push_back(static_cast<char>('a' + (k * 7 + j * 3) % 26));
        // Odd tokens are matched after normalisation, even ones on the raw text. The content is
        // lower-case ASCII, which normalising leaves unchanged, so both kinds match as written.
        // The content is copied here, before it is moved into the list below.
        file["added_tokens"].push_back(
            added_token(first_id + static_cast<std::uint32_t>(k), content, false, k % 2 == 1));
        contents.push_back(std::move(content));
    }
    const std::string text = file.dump();
    // A thousand contents of a thousand bytes already reach this, so the bounds below are measured
    // against a file of the intended size.
    ASSERT_GE(text.size(), 1'000'000u);

    // Declared outside the measured call so that the tokenizer is still alive when the call ends,
    // and its memory counts as held.
    std::optional<std::expected<Tokenizer, std::string>> loaded;
    const std::size_t held = test::held_after([&] { loaded.emplace(Tokenizer::from_json(text)); });
    ASSERT_OK(*loaded);
    EXPECT_LE(held, 4 * text.size());
    // A second load whose result is dropped: this one bounds the working memory during loading,
    // not what remains after it.
    EXPECT_LE(test::peak_allocated_during([&] { (void)Tokenizer::from_json(text); }), 4 * text.size());
    // Half a token is plain text: "tok998", "-" and the letters are words outside the vocabulary.
    EXPECT_THAT(ids(**loaded, "hello " + contents[10] + contents[11] + " " + contents[998].substr(0, 500)),
                ElementsAreArray(Ids{cls, hello, first_id + 10, first_id + 11, unk, unk, unk, sep}));
}

// As in a tree of the whole file, a repeated key's later value replaces the earlier one, in the
// settings, the sections and the lists alike; numbers are ids only when written as unsigned
// integers.
TEST(Tokenizer, RepeatedKeysAndNumberFormsReadAsTheWholeFileWould)
{
    // The file with the value at `at` written as `raw` in the place of its own.
    const auto spliced = [](const Json::json_pointer& at, const std::function<std::string(std::string)>& raw) {
        // A Json object cannot hold the same key twice, so repeated keys have to be written into
        // the text. A marker string takes the value's place, the file is dumped, and the marker,
        // quotes included, is replaced by raw text.
        Json file = bert_file();
        const std::string own = file[at].dump();
        file[at] = "@SPLICE@";
        std::string text = file.dump();
        text.replace(text.find("\"@SPLICE@\""), std::string("\"@SPLICE@\"").size(), raw(own));
        return text;
    };
    // Puts the member before the object's own ones by dropping the opening brace and writing a new
    // one: {"hello":14} becomes {"hello": 99,"hello":14}. The object must not be empty, or the
    // comma would have nothing after it.
    const auto first = [](std::string member) {
        return [member](std::string own) { return "{" + member + "," + own.substr(1); };
    };
    // The counterpart for the end of the object: the closing brace is dropped and written again
    // after the new member, which makes the new member the later of the two.
    const auto last = [](std::string member) {
        return [member](std::string own) { return own.substr(0, own.size() - 1) + "," + member + "}"; };
    };
    // Members after the value at `at`, in the object that holds it.
    const auto after = [](std::string members) { return [members](std::string own) { return own + "," + members; }; };
    // Hides the outer Case. An empty hello means the file must be refused with an error containing
    // says; otherwise it holds the ids for the text "Hello".
    struct Case {
        const char* name;
        std::string text;
        std::optional<Ids> hello; // none: refused
        const char* says = "";
    };
    const auto vocab = "/model/vocab"_json_pointer;
    const auto specials = "/post_processor/special_tokens"_json_pointer;
    // Json writes an object's keys in sorted order, which fixes where the extra members land: one
    // placed after post_processor comes later than model, and one placed after added_tokens comes
    // earlier. The number forms are refused whatever their value: 14.0 equals the proper id of
    // hello and still fails.
    const std::vector<Case> cases = {
        {"a later vocabulary entry wins", spliced(vocab, last(R"("hello": 99)")), Ids{cls, 99, sep}},
        {"an earlier vocabulary entry gives way", spliced(vocab, first(R"("hello": 99)")), Ids{cls, hello, sep}},
        {"a bad id replaced by a later one", spliced(vocab, first(R"("hello": -1)")), Ids{cls, hello, sep}},
        {"a good id replaced by a bad one", spliced(vocab, last(R"("hello": {"id": 1})")), std::nullopt, "hello"},
        {"an id written as a fraction", spliced(vocab, last(R"("hello": 14.0)")), std::nullopt, "hello"},
        {"an id written with an exponent", spliced(vocab, last(R"("hello": 1e1)")), std::nullopt, "hello"},
        {"a later model wins", spliced("/post_processor"_json_pointer, after(R"("model": {"type": "BPE"})")),
         std::nullopt, "BPE"},
        {"an earlier model gives way", spliced("/added_tokens"_json_pointer, after(R"("model": {"type": "BPE"})")),
         Ids{cls, hello, sep}},
        {"a later special token wins", spliced(specials, last(R"("[CLS]": {"ids": [5]})")), Ids{5, hello, sep}},
        {"a later list of ids wins", spliced(specials, last(R"("[CLS]": {"ids": [7], "ids": [5, 6]})")),
         Ids{5, 6, hello, sep}},
        {"a bad special id replaced by later ids", spliced(specials, last(R"("[CLS]": {"ids": [-1], "ids": [5]})")),
         Ids{5, hello, sep}},
        {"a later special token without ids", spliced(specials, last(R"("[CLS]": {"ids": [5], "ids": null})")),
         std::nullopt, "[CLS] without ids"},
        {"a later flag wins",
         spliced("/normalizer"_json_pointer,
                 [](std::string) { return R"({"type": "BertNormalizer", "lowercase": false, "lowercase": true})"; }),
         Ids{cls, hello, sep}},
        {"a later template wins",
         spliced("/post_processor/single"_json_pointer,
                 after(R"("single": [{"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "[SEP]"}}])")),
         Ids{hello, sep}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = Tokenizer::from_json(c.text);
        if (!c.hello) {
            ASSERT_FALSE(loaded);
            EXPECT_THAT(loaded.error(), HasSubstr(c.says));
            continue;
        }
        ASSERT_OK(loaded);
        // The capital matters for the repeated flag: had the earlier lowercase value, false, been
        // kept, the word would be unknown.
        EXPECT_THAT(ids(*loaded, "Hello"), ElementsAreArray(*c.hello));
    }
}

// Files of about a megabyte, each of one shape that once made loading cost many times the file:
// values the tokenizer never reads (empty objects, under a key of its own or inside a section it
// reads), and long lists it reads, of entries as short as they come. Each loads from its file in
// at most 8 x its size, its text included.
TEST(Tokenizer, LoadingCostsAFewTimesTheFileWhateverItHolds)
{
    constexpr std::size_t size = 1 << 20;
    // The file with a list of units, to about size bytes, as the value at `at`.
    const auto filled = [&](const Json::json_pointer& at, const std::function<Json(std::size_t)>& unit) {
        // Adds units until their dumped sizes, plus one byte each for a comma, reach size. An
        // empty object costs three bytes this way, so about 350,000 of them fill the list.
        Json file = bert_file();
        Json list = Json::array();
        for (std::size_t k = 0, bytes = 0; bytes < size; ++k) {
            Json entry = unit(k);
            bytes += entry.dump().size() + 1;
            list.push_back(std::move(entry));
        }
        // Writing through the pointer creates the key when the file lacks it, as with "unread",
        // and replaces the value when it is there.
        file[at] = std::move(list);
        return file.dump();
    };
    const auto empty_object = [](std::size_t) { return Json::object(); };
    // The object at `at` with members of that value, to about size bytes.
    const auto members = [&](const Json::json_pointer& at, const std::function<Json(std::size_t)>& value) {
        Json file = bert_file();
        // A reference into the file, so the new members join the existing ones. The base
        // vocabulary and special tokens must stay for the file to load.
        Json& object = file[at];
        for (std::size_t k = 0, bytes = 0; bytes < size; ++k) {
            const std::string key = "t" + std::to_string(k);
            Json entry = value(k);
            // The 4 stands for two quotes, a colon and a comma: "t0":1, is 7 bytes, made of 2 for
            // the key, 1 for the value and these 4.
            bytes += key.size() + entry.dump().size() + 4;
            object[key] = std::move(entry);
        }
        return file.dump();
    };
    struct Shape {
        const char* name;
        std::string text;
    };
    // The first three shapes put their bulk in values that do not affect the result; the other
    // three put it in sections the tokenizer reads, with entries so short that any fixed cost per
    // entry weighs heavily against the file's size.
    const std::vector<Shape> shapes = {
        {"empty objects under an unread key", filled("/unread"_json_pointer, empty_object)},
        {"empty objects inside the normaliser", filled("/normalizer/unread"_json_pointer, empty_object)},
        {"empty objects inside the template", filled("/post_processor/pair"_json_pointer, empty_object)},
        {"short vocabulary entries", members("/model/vocab"_json_pointer, [](std::size_t) { return Json(1); })},
        {"special tokens the template never names",
         members("/post_processor/special_tokens"_json_pointer, [](std::size_t) { return Json::object(); })},
        {"short added tokens", filled("/added_tokens"_json_pointer,
                                      [](std::size_t k) {
                                          return Json{{"id", 1}, {"content", "a" + std::to_string(k)}};
                                      })},
    };
    const test::TempDir dir("tokenizer-shapes");
    const std::filesystem::path path = dir.path() / "tokenizer.json";
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Checks the builders: a file that came out too small would make the memory bound below
        // mean something else.
        ASSERT_GE(shape.text.size(), size);
        // All shapes use the same path, so the old content is truncated. The temporary stream
        // closes here, which puts the whole text on disk before it is loaded.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << shape.text;
        const std::size_t peak = test::peak_allocated_during([&] { EXPECT_OK(Tokenizer::from_file(path)); });
        EXPECT_LE(peak, 8 * shape.text.size());
    }
}

// A tokenizer.json past 64 MiB is refused before it is parsed; one of 64 MiB is read.
TEST(Tokenizer, FilesPastTheSizeBoundAreRefused)
{
    constexpr std::size_t bound = 64 * 1024 * 1024;
    std::string text = bert_file().dump();
    // Spaces after the closing brace are still valid JSON, so the length changes while the content
    // stays that of a good file.
    text.resize(bound, ' ');
    EXPECT_OK(Tokenizer::from_json(text));
    // One byte more crosses the bound, which shows that the bound itself is included.
    text.push_back(' ');
    const auto refused = Tokenizer::from_json(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the file is larger than 64 MiB");

    // A sparse file: its size alone refuses it, none of it is read.
    const test::TempDir dir("tokenizer-size");
    const std::filesystem::path path = dir.path() / "tokenizer.json";
    // The good file is written and closed first, then stretched to one byte past the bound.
    std::ofstream(path) << bert_file().dump();
    std::filesystem::resize_file(path, bound + 1);
    const auto too_large = Tokenizer::from_file(path);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "the file is larger than 64 MiB");
}

// Outside JSON nests at most 128 deep: a deeper file is refused while it is read, wherever the
// nesting is.
TEST(Tokenizer, FilesNestedPastTheBoundAreRefused)
{
    // Arrays and objects are tried separately, because a depth count could cover one kind and miss
    // the other.
    for (const test::Nesting nesting : {test::Nesting::Arrays, test::Nesting::Objects}) {
        // Far beyond the bound on purpose: a reader that went one call deeper per level with no
        // limit could run out of stack here.
        const std::string deep = test::deep_json(nesting, 100'000);
        // One key the tokenizer does not use and one it does, so the bound must hold both where
        // values are skipped and where they are read.
        for (const std::string member : {"\"unknown\"", "\"normalizer\""}) {
            std::string text = bert_file().dump();
            // Position 1 is just inside the opening brace, so the deep value is the file's first
            // member. For "normalizer" the proper section follows later, and the file must be
            // refused even though that later value would replace the deep one.
            text.insert(1, member + ": " + deep + ", ");
            const auto refused = Tokenizer::from_json(text);
            ASSERT_FALSE(refused) << member;
            EXPECT_EQ(refused.error(), "JSON nested deeper than 128 levels") << member;
        }
    }
}

} // namespace
} // namespace talvine::embed::internal
