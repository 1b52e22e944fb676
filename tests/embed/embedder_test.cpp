// The embedder on real ONNX Runtime with the tiny generated models, whose output is known exactly:
// the vector of a text, padding rows in the mean, truncation, the model contract's failures (none
// of which may give a NaN vector), and the load failures with their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embed/embed.h"
#include "embed/pooling.h"
#include "support/expected.h"
#include "tests/embed/embed_fixture.h"

namespace talvine::embed {
namespace {

using namespace test;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Ids = std::vector<std::uint32_t>;

// Gives each test its own folder to load embedders from. GoogleTest builds a new fixture object
// per test, so a tokenizer altered in one test never reaches another, while several loads inside
// one test share the folder.
class EmbedderTest : public ::testing::Test {
protected:
    // Expects the load to succeed, so tests of a failing embed use it too: their bad model or
    // tokenizer must pass loading and fail only later.
    Embedder load(std::string_view model = "tiny_embed", const Json& tokenizer = tokenizer_file())
    {
        install_model(m_dir.path(), model, tokenizer);
        auto embedder = Embedder::load(m_dir.path());
        EXPECT_OK(embedder);
        return std::move(embedder).value();
    }

    // An unexpected success returns an empty string, so the caller's prefix check fails as well.
    std::string load_error(std::string_view model = "tiny_embed", const Json& tokenizer = tokenizer_file())
    {
        install_model(m_dir.path(), model, tokenizer);
        auto embedder = Embedder::load(m_dir.path());
        EXPECT_FALSE(embedder);
        return embedder ? std::string() : embedder.error();
    }

    TempDir m_dir;
};

TEST_F(EmbedderTest, VectorIsTheNormalisedMeanOfTheTokenRows)
{
    Embedder embedder = load();
    struct Case {
        std::string text;
        Ids ids;
    };
    // The comma has no entry of its own and becomes the unknown token; "Café" matches the plain
    // "cafe" entry; empty text still has the two special tokens, so it gets a vector rather than
    // an error.
    const std::vector<Case> cases = {
        {"Hello, World", {tok_cls, tok_hello, tok_unk, tok_world, tok_sep}},
        {"the quick brown fox", {tok_cls, tok_the, tok_quick, tok_brown, tok_fox, tok_sep}},
        {"Café", {tok_cls, tok_cafe, tok_sep}},
        {"", {tok_cls, tok_sep}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto vector = embedder.embed(c.text);
        ASSERT_OK(vector);
        EXPECT_THAT(*vector, ElementsAreArray(expected_embedding(c.ids)));
        EXPECT_NEAR(length_of(*vector), 1.0f, 1e-6f);
    }
}

TEST_F(EmbedderTest, PaddingRowsCountInTheMean)
{
    Json padded = tokenizer_file();
    // Fixed padding to 8 turns the 3 tokens of "hello" into 3 plus 5 padding tokens.
    padded["padding"] = {{"strategy", {{"Fixed", 8}}}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr},
                         {"pad_id", tok_pad},          {"pad_type_id", 0},     {"pad_token", "[PAD]"}};
    Embedder embedder = load("tiny_embed", padded);
    const auto vector = embedder.embed("hello");
    ASSERT_OK(vector);
    const Ids ids = {tok_cls, tok_hello, tok_sep, tok_pad, tok_pad, tok_pad, tok_pad, tok_pad};
    // The mask is 0 for the padding, yet all 8 rows are averaged: dividing by the 3 real tokens
    // would give another vector.
    const Ids mask = {1, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_THAT(*vector, ElementsAreArray(expected_embedding(ids, mask)));

    // Nothing but padding: the mask is all zeros, and the vector is still the mean of the rows.
    padded["post_processor"]["single"] = {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}};
    // With the special tokens gone from the template, empty text has no tokens of its own and all
    // 8 rows are padding.
    Embedder bare = load("tiny_embed", padded);
    const auto only_padding = bare.embed("");
    ASSERT_OK(only_padding);
    EXPECT_THAT(*only_padding, ElementsAreArray(expected_embedding(Ids(8, tok_pad), Ids(8, 0))));
}

// The file asks for 8 tokens; the embedder's own limit of 512 replaces it.
TEST_F(EmbedderTest, TextBeyondFiveHundredTwelveTokensIsCutOff)
{
    Embedder embedder = load();
    std::string head;
    Ids ids = {tok_cls};
    // The start and end tokens take 2 of the 512 places, leaving 510 for words, each of which is
    // one token.
    for (std::size_t k = 0; k < max_tokens - 2; ++k) {
        head += k % 3 == 0 ? "hello " : k % 3 == 1 ? "world " : "fox ";
        ids.push_back(k % 3 == 0 ? tok_hello : k % 3 == 1 ? tok_world : tok_fox);
    }
    ids.push_back(tok_sep);

    // Two tails of different words and length must give the same vector, so nothing past the limit
    // has any influence.
    const auto cut = embedder.embed(head + "dog dog dog lazy");
    const auto other_tail = embedder.embed(head + "cafe the cafe the cafe " + std::string(5000, 'x'));
    ASSERT_TRUE(cut && other_tail);
    EXPECT_THAT(*cut, ElementsAreArray(expected_embedding(ids)));
    EXPECT_EQ(*cut, *other_tail);

    // One extra word in front pushes the last "fox" (k = 509) out of the window, so the vector
    // must change: the cut is at the end of the text.
    const auto other_head = embedder.embed("cafe " + head);
    ASSERT_OK(other_head);
    EXPECT_NE(*cut, *other_head);
}

TEST_F(EmbedderTest, NoTokensAtAllIsEmptyTokenization)
{
    // No special tokens and no padding here, so a text without words leaves nothing to average.
    Json bare = tokenizer_file();
    bare["post_processor"]["single"] = {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}};
    Embedder embedder = load("tiny_embed", bare);
    for (const char* text : {"", " \t\n", "\u200B"}) {
        SCOPED_TRACE(text);
        const auto vector = embedder.embed(text);
        ASSERT_FALSE(vector);
        EXPECT_EQ(vector.error(), "empty tokenization");
    }
    // The earlier failures leave the embedder usable.
    EXPECT_OK(embedder.embed("hello"));
}

TEST_F(EmbedderTest, TokenizerFailureIsAnEncodeError)
{
    // The unknown token's name is missing from the vocabulary. Loading accepts that; only a word
    // outside the vocabulary, "zebra", brings the error out.
    Json no_unk = tokenizer_file();
    no_unk["model"]["unk_token"] = "[NOPE]";
    Embedder embedder = load("tiny_embed", no_unk);
    const auto vector = embedder.embed("hello zebra");
    ASSERT_FALSE(vector);
    EXPECT_THAT(vector.error(), StartsWith("encode: "));
    EXPECT_THAT(vector.error(), HasSubstr("[NOPE]"));
}

// A model outside the contract fails with a text; none gives a vector holding a NaN.
TEST_F(EmbedderTest, ModelsOutsideTheContractFail)
{
    struct Case {
        const char* model;
        const char* starts_with;
        const char* says;
    };
    // An empty prefix matches every error, so those cases are judged by the second text alone.
    const std::vector<Case> cases = {
        {"tiny_embed_no_rows", "", "no token rows"},
        {"tiny_embed_infinite", "", "not finite"},
        {"tiny_embed_int_output", "extract: ", "32-bit floats"},
        {"tiny_embed_flat_output", "", "2 dimensions"},
        {"tiny_embed_no_types", "run: ", "token_type_ids"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // All of these models load; the contract is checked when a text is embedded.
        Embedder embedder = load(c.model);
        const auto vector = embedder.embed("hello world");
        ASSERT_FALSE(vector) << ::testing::PrintToString(*vector);
        EXPECT_THAT(vector.error(), StartsWith(c.starts_with));
        EXPECT_THAT(vector.error(), HasSubstr(c.says));
    }
}

TEST_F(EmbedderTest, LoadFailuresNameTheirStep)
{
    EXPECT_THAT(load_error("tiny_embed", Json{{"model", "not a tokenizer"}}), StartsWith("load tokenizer: "));

    // The model file from the previous install is still there, so only the tokenizer is missing.
    fs::remove(m_dir.path() / "tokenizer.json");
    auto no_tokenizer = Embedder::load(m_dir.path());
    ASSERT_FALSE(no_tokenizer);
    EXPECT_THAT(no_tokenizer.error(), StartsWith("load tokenizer: "));

    Json crowded = tokenizer_file();
    // [CLS] now stands for 512 tokens, which with [SEP] makes 513 added tokens, more than the
    // limit of 512 before any text.
    crowded["post_processor"]["special_tokens"]["[CLS]"]["ids"] = Ids(max_tokens, tok_cls);
    EXPECT_THAT(load_error("tiny_embed", crowded), StartsWith("set truncation: "));

    // Puts a good tokenizer back over the crowded one; otherwise loading would stop there and
    // never reach the model.
    install_model(m_dir.path());
    write_file(m_dir.path() / "model.onnx", "this is not a protobuf model");
    auto garbage = Embedder::load(m_dir.path());
    ASSERT_FALSE(garbage);
    EXPECT_THAT(garbage.error(), StartsWith("load model: "));

    fs::remove(m_dir.path() / "model.onnx");
    auto missing = Embedder::load(m_dir.path());
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("load model: "));
}

// Calls the pooling directly with hand-made values, stored row after row, so edge cases need no
// model.
TEST(Pooling, MeanThenUnitLengthWithoutNaN)
{
    using internal::HiddenStates;
    using internal::pool;

    // The rows (2, 4) and (4, 4) average to (3, 4), whose length is 5, giving (0.6, 0.8).
    const auto unit = pool(HiddenStates{.values = {2, 4, 4, 4}, .rows = 2, .dim = 2});
    ASSERT_OK(unit);
    EXPECT_THAT(*unit, ElementsAreArray({0.6f, 0.8f}));

    // No direction: left as it is.
    const auto zero = pool(HiddenStates{.values = {1, -2, -1, 2}, .rows = 2, .dim = 2});
    // The rows (1, -2) and (-1, 2) cancel out, and dividing by their length of 0 would give NaN.
    ASSERT_OK(zero);
    EXPECT_THAT(*zero, ElementsAreArray({0.0f, 0.0f}));

    // Rows of width 0 succeed with an empty vector, whereas no rows at all, below, is an error
    // because there is nothing to average.
    const auto no_dim = pool(HiddenStates{.values = {}, .rows = 3, .dim = 0});
    ASSERT_OK(no_dim);
    EXPECT_TRUE(no_dim->empty());

    EXPECT_FALSE(pool(HiddenStates{.values = {}, .rows = 0, .dim = 4}));
    EXPECT_FALSE(pool(HiddenStates{.values = {1, std::nanf("")}, .rows = 1, .dim = 2}));
    // Finite input can fail too: 3e38 + 3e38 is beyond the largest float, about 3.4e38.
    EXPECT_FALSE(pool(HiddenStates{.values = {3e38f, 0, 3e38f, 0}, .rows = 2, .dim = 2}));
}

} // namespace
} // namespace talvine::embed
