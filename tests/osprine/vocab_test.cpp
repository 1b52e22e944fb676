// The tokenizer.model reader: against sentencepiece itself on a model trained in the test
// (train_sentencepiece.py), and on truncated and hand-made hostile files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "osprine_asr/vocab.h"
#include "support/expected.h"
#include "support/files.h"

namespace osprine_asr::nemotron {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Protobuf's base-128 integer: seven bits a byte, lowest first, with the high bit set while more
// bytes follow. 300 becomes ac 02. The loop tests at its end, so that 0 still yields one byte.
std::string varint(std::uint64_t value)
{
    std::string out;
    do {
        auto byte = static_cast<char>(value & 0x7f);
        value >>= 7;
        if (value)
            byte = static_cast<char>(byte | 0x80);
        out += byte;
    } while (value);
    return out;
}

// The tag holds the field number above three bits of wire type: field 2 with wire type 5 gives
// 0x15. The payload is appended as it is, so a caller can leave it short to build a damaged file.
std::string field(std::uint64_t number, std::uint64_t wire, const std::string& payload)
{
    return varint(number << 3 | wire) + payload;
}

// Wire type 2 puts the length before the bytes: field 1 with "a" is 0a 01 61.
std::string bytes_field(std::uint64_t number, const std::string& bytes)
{
    return field(number, 2, varint(bytes.size()) + bytes);
}

// A piece record as sentencepiece writes one: text, score, type.
std::string piece(const std::string& text)
{
    // The outer field 1 is the model's record, the inner one its text. The score is four zero
    // bytes and the type a varint 1, so piece("a") is a 10-byte body behind a 2-byte header, 0a
    // 0a.
    return bytes_field(1, bytes_field(1, text) + field(2, 5, std::string(4, '\0')) + field(3, 0, varint(1)));
}

// A text's position in the list becomes its id, which the tag and decoding tests below count on.
std::string model_of(const std::vector<std::string>& pieces)
{
    std::string out;
    for (const std::string& text : pieces)
        out += piece(text);
    return out;
}

// The bytes of a trained model beside sentencepiece's own answers for it, under the keys "pieces",
// "tags" and "samples".
struct Oracle {
    std::string model;
    nlohmann::json answers;
};

const Oracle& trained()
{
    // A function-local static, so the training script runs once, on first use, and the tests that
    // call this share the result. The directory object ends with the lambda, which is why both
    // files are read into memory before it returns.
    static const Oracle oracle = [] {
        talvine::test::TempDir dir("sentencepiece");
        const std::string command = "/usr/bin/python3 '" TALVINE_SOURCE_DIR "/tests/osprine/train_sentencepiece.py' '" +
                                    dir.path().string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return Oracle{talvine::test::file_bytes(dir.path() / "tokenizer.model"),
                      nlohmann::json::parse(talvine::test::file_bytes(dir.path() / "oracle.json"))};
    }();
    return oracle;
}

// Folds success and failure into one string, so that a table can hold "parsed" beside error texts.
// Each failure is also checked to be of the Tokenizer kind.
std::string tokenizer_error(std::string_view bytes)
{
    const auto vocab = SentencePieceVocab::parse_sentencepiece_model(bytes);
    if (vocab)
        return "parsed";
    EXPECT_EQ(vocab.error().kind(), error::Kind::Tokenizer);
    return vocab.error().message();
}

TEST(Vocab, PiecesTagsAndDecodingEqualSentencepieces)
{
    const Oracle& oracle = trained();
    const auto vocab = SentencePieceVocab::parse_sentencepiece_model(oracle.model);
    ASSERT_OK(vocab);
    EXPECT_EQ(vocab->pieces(), oracle.answers["pieces"].get<std::vector<std::string>>());
    EXPECT_EQ(vocab->lang_tag_ids(), oracle.answers["tags"].get<std::vector<TokenId>>());
    for (const auto& sample : oracle.answers["samples"]) {
        const auto ids = sample["ids"].get<std::vector<TokenId>>();
        EXPECT_EQ(vocab->decode(ids), sample["text"].get<std::string>());
    }
}

// Every prefix of a real model either fails with one of the two texts or reads exactly the
// records that are whole.
TEST(Vocab, EveryTruncationReadsWholeRecordsOrFailsCleanly)
{
    const Oracle& oracle = trained();
    const auto full = oracle.answers["pieces"].get<std::vector<std::string>>();
    // The loop starts at the empty prefix and stops one byte short of the whole model.
    for (std::size_t length = 0; length < oracle.model.size(); ++length) {
        const auto vocab =
            SentencePieceVocab::parse_sentencepiece_model(std::string_view(oracle.model).substr(0, length));
        if (!vocab) {
            EXPECT_THAT(vocab.error().message(), ::testing::AnyOf("Invalid varint", "No tokens found in model"))
                << length;
            continue;
        }
        // This has to be fatal: the std::equal below reads as many elements from full as pieces
        // has, and would run past its end if pieces were longer. A cut inside a record's body
        // drops that record, so what remains must be a prefix of the full list.
        ASSERT_LE(vocab->size(), full.size()) << length;
        const std::vector<std::string> pieces = vocab->pieces();
        EXPECT_TRUE(std::equal(pieces.begin(), pieces.end(), full.begin())) << length;
    }
}

TEST(Vocab, HostileFilesEndTheScanOrFailWithTheirText)
{
    // The value is 10, or 0x0a: field 1 with wire type 2, stretched to the ten bytes a 64-bit
    // varint may take. The last byte is appended separately because a string literal converted to
    // std::string ends at its first NUL.
    const std::string ten_byte_tag = "\x8a\x80\x80\x80\x80\x80\x80\x80\x80" + std::string(1, '\0'); // 10, overlong
    struct Case {
        const char* what;
        std::string bytes;
        std::string result; // "parsed" or the error text
    };
    // The order matters, as entries 7 and 8 are parsed again below by index. A group tag (wire
    // type 3) ends the scan, so a piece behind it is not found. A cut inside a tag or length is an
    // error, while a body that overruns the file only ends the scan and keeps the earlier pieces.
    const std::vector<Case> cases = {
        {"no bytes", "", "No tokens found in model"},
        {"a group before any piece", field(1, 3, "") + piece("a"), "No tokens found in model"},
        {"an eleven-byte tag", std::string(10, '\x80') + '\x01' + piece("a"), "Invalid varint"},
        {"a tag running off the end", piece("a") + "\x80\x80", "Invalid varint"},
        {"a length running off the end", piece("a") + "\x0a\xff", "Invalid varint"},
        {"a varint field without its value", piece("a") + "\x08", "Invalid varint"},
        {"a bytes field without its length", piece("a") + "\x12", "Invalid varint"},
        {"a ten-byte tag", ten_byte_tag + varint(3) + "\x0a\x01z", "parsed"},
        {"a record longer than the file", piece("a") + "\x0a" + varint(~std::uint64_t{0}) + "xyz", "parsed"},
        {"a skipped field longer than the file", piece("a") + "\x12" + varint(~std::uint64_t{0}), "parsed"},
        {"fixed fields past the end", piece("a") + "\x09\x01" + piece("b") + "\x0d\x01", "parsed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokenizer_error(c.bytes), c.result) << c.what;

    // "parsed" alone does not tell which records were read, so two cases are checked for their
    // pieces: the overlong tag must still introduce "z", and the oversized record must leave only
    // "a".
    const auto ten = SentencePieceVocab::parse_sentencepiece_model(cases[7].bytes);
    ASSERT_OK(ten);
    EXPECT_THAT(ten->pieces(), ElementsAre("z"));
    const auto huge = SentencePieceVocab::parse_sentencepiece_model(cases[8].bytes);
    ASSERT_OK(huge);
    EXPECT_THAT(huge->pieces(), ElementsAre("a"));
}

TEST(Vocab, DamagedRecordsAreDroppedAndStrangeOnesKept)
{
    // A record with a score and no text still takes an id: it appears as the empty piece after
    // "a". Dropping it would shift the ids of those that follow.
    const std::string score_only = bytes_field(1, field(2, 5, std::string(4, '\0')));
    // A varint cut off inside the record drops the whole record, even though its text was already
    // complete. That is why "lost" is not among the expected pieces.
    const std::string broken_varint = bytes_field(1, bytes_field(1, "lost") + "\x18"); // type tag, no value
    const std::string broken_length = bytes_field(1, bytes_field(1, "lost") + "\x12"); // bytes tag, no length
    // When the text field occurs twice the last one wins, as protobuf has it for a singular field.
    const std::string twice = bytes_field(1, bytes_field(1, "first") + bytes_field(1, "second"));
    // The second text claims nine bytes and only five are left. Unlike a broken varint, this keeps
    // the record with the text read before it.
    const std::string overlong_text = bytes_field(1, bytes_field(1, "kept") + "\x0a\x09" + "short");
    // A group tag inside a record ends the reading of that record only: "after" is ignored,
    // "grouped" stays, and the records behind it are still read.
    const std::string group = bytes_field(1, bytes_field(1, "grouped") + field(4, 3, "") + bytes_field(1, "after"));
    // The literal is split after \xff because a hex escape takes every hex digit that follows, and
    // b is one.
    const std::string bad_utf8 = piece("a\xff"
                                       "b") +
                                 piece("\xe2\x96") + piece("\xed\xa0\x80");
    const auto vocab = SentencePieceVocab::parse_sentencepiece_model(
        piece("a") + score_only + broken_varint + broken_length + twice + overlong_text + group + bad_utf8);
    ASSERT_OK(vocab);
    // Invalid UTF-8 becomes U+FFFD: one for the stray ff, one for the cut-off e2 96, and three for
    // ed a0 80, since a0 may not follow ed and each byte is then replaced on its own.
    EXPECT_THAT(vocab->pieces(),
                ElementsAre("a", "", "second", "kept", "grouped", "a\uFFFDb", "\uFFFD", "\uFFFD\uFFFD\uFFFD"));
}

// Sums the blocks malloc has handed out from its arenas and those it mapped directly. Large
// buffers are usually mapped, so the first figure alone would miss them.
std::size_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A million empty piece records are two bytes each in the file; as one string each they took
// some seventeen times that.
TEST(Vocab, AFileOfEmptyPiecesTakesAtMostTwiceItsSize)
{
    std::string bytes;
    for (int i = 0; i < 1000000; ++i)
        bytes += bytes_field(1, "");
    // Read after the input is built, so that its own buffer is not counted. The vocabulary is
    // still alive at the second reading, which therefore measures what it holds: for 2,000,000
    // bytes of input at most 4,004,096, about four bytes a piece.
    const std::size_t before = heap_in_use();
    const auto vocab = SentencePieceVocab::parse_sentencepiece_model(bytes);
    ASSERT_OK(vocab);
    EXPECT_LE(heap_in_use() - before, 2 * bytes.size() + 4096);
    EXPECT_EQ(vocab->size(), 1000000u);
}

TEST(Vocab, LanguageTagsAreTwoLowerLettersWithAnOptionalRegion)
{
    const auto vocab = SentencePieceVocab::parse_sentencepiece_model(
        model_of({"<en>", "<EN>", "<eng>", "<en-US>", "<en_US>", "<e1>", "<en-us>", "\u2581<en>", "<zh>", "<de-DE>"}));
    ASSERT_OK(vocab);
    // The whole piece has to match, so a leading U+2581 rules out entry 7. The region is two
    // capitals behind a hyphen: "<en_US>" and "<en-us>" both fail.
    EXPECT_THAT(vocab->lang_tag_ids(), ElementsAre(0, 3, 8, 9));
}

TEST(Vocab, DecodeSkipsUnknownIdsAndTrimsOnlyLeadingWhiteSpace)
{
    const auto vocab = SentencePieceVocab::parse_sentencepiece_model(
        model_of({"\u2581Hello", "\u2581world", "\u3000\u2581x", "s\u2581\u2581"}));
    ASSERT_OK(vocab);
    EXPECT_EQ(vocab->decode(std::vector<TokenId>{0, 1}), "Hello world");
    // U+2581 turns into a space. Ids 2 and 3 join to an ideographic space, a space, "xs" and two
    // spaces; the trim removes the first two characters and leaves the trailing pair.
    EXPECT_EQ(vocab->decode(std::vector<TokenId>{2, 3}), "xs  ");
    // The vocabulary has ids 0 to 3, so 4 is the first unknown one. Unknown ids add nothing,
    // wherever they stand.
    EXPECT_EQ(vocab->decode(std::vector<TokenId>{4, 0, 99, 1}), "Hello world");
    EXPECT_EQ(vocab->decode(std::vector<TokenId>{4, 5, 1000}), "");
    // A single piece keeps its leading space; the trim belongs to decode.
    EXPECT_EQ(vocab->piece_text(0), " Hello");
}

} // namespace
} // namespace osprine_asr::nemotron
