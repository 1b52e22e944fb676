// Phoneme text to token ids for both model versions, and the warning for unknown phonemes, which
// counts them and never repeats the text being read.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fendrel_tts/fendrel_tts.h"
#include "fendrel_tts/src/text.h"
#include "fendrel_tts/src/tokenizer.h"

namespace fendrel_tts {
namespace {

using tokenizer::get_token_ids;
using tokenizer::token_id;
using tokenizer::Vocab;
using Ids = std::vector<std::int64_t>;

// Collects warnings for as long as it lives. The handler captures this, so the object must stay
// where it was made, and the destructor installs an empty handler before lines is destroyed.
struct Warnings {
    Warnings()
    {
        set_log_handler([this](LogLevel level, std::string_view target, std::string_view message) {
            if (level == LogLevel::Warning)
                lines.push_back(std::string(target) + ": " + std::string(message));
        });
    }
    ~Warnings() { set_log_handler({}); }
    std::vector<std::string> lines;
};

TEST(TokenIds, PadBothEndsAndSkipWhatTheTableLacks)
{
    // Id 169 is "↓" in one table and "3" in the other, so ids made with the wrong table would
    // still look valid but mean another symbol. The 0 at each end is padding, and an empty text
    // still gets both.
    const struct {
        std::string phonemes;
        Ids v10;
        Ids v11;
    } cases[] = {
        {"", {0, 0}, {0, 0}},
        {"ab", {0, 43, 44, 0}, {0, 43, 44, 0}},
        {"↓", {0, 169, 0}, {0, 0}},
        {"3", {0, 0}, {0, 169, 0}},
        {"həlˈoʊ", {0, 50, 83, 54, 156, 57, 135, 0}, {0, 50, 83, 54, 156, 57, 135, 0}},
        // ɝ is in neither table: only the stress mark of that vowel remains.
        {"wˈɝld", {0, 65, 156, 54, 46, 0}, {0, 65, 156, 54, 46, 0}},
        {"ㄓ中1/R", {0, 0}, {0, 23, 155, 171, 7, 34, 0}},
        {"ꭧʊ→ŋ", {0, 23, 135, 171, 112, 0}, {0, 135, 112, 0}},
        {"\xff\xfe a", {0, 16, 43, 0}, {0, 16, 43, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_token_ids(c.phonemes, Vocab::V10), c.v10) << c.phonemes;
        EXPECT_EQ(get_token_ids(c.phonemes, Vocab::V11), c.v11) << c.phonemes;
    }
}

TEST(TokenIds, TablesHoldTheModelsVocabularies)
{
    std::size_t v10 = 0;
    std::size_t v11 = 0;
    for (char32_t c = 0; c < 0x10000; ++c) {
        const auto a = token_id(c, Vocab::V10);
        const auto b = token_id(c, Vocab::V11);
        v10 += a.has_value();
        v11 += b.has_value();
        for (const auto& id : {a, b}) {
            if (!id)
                continue;
            // 0 is kept for padding, so no character may map to it.
            EXPECT_GE(*id, 1);
            EXPECT_LE(*id, 177);
            EXPECT_TRUE(*id != 8 && (*id < 26 || *id > 29) && *id != 174) << static_cast<std::uint32_t>(c);
        }
        // A character found in both tables must have one id; those that differ, such as "↓" and
        // "3", are each missing from the other table.
        if (a && b) {
            EXPECT_EQ(*a, *b) << static_cast<std::uint32_t>(c);
        }
    }
    EXPECT_EQ(v10, 114u);
    // 171 is the 177 ids of the range less the six ruled out above: 8, 26 to 29 and 174.
    EXPECT_EQ(v11, 171u);
}

TEST(TokenIds, UnknownPhonesAreCountedInOneWarningWithoutTheText)
{
    Warnings warnings;
    // The text has nine characters; "↓" and "ɝ" are skipped, which leaves seven ids and the two of
    // padding.
    EXPECT_EQ(get_token_ids("secret ↓ɝ", Vocab::V11), (Ids{0, 61, 47, 45, 60, 47, 62, 16, 0}));
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_EQ(warnings.lines[0], "fendrel_tts::tokenizer: Unknown phones skipped: 2 of 9 characters.");
    // Text whose characters are all known must not log, so the number of warnings stays at one.
    EXPECT_EQ(get_token_ids("ab", Vocab::V11).size(), 4u);
    EXPECT_EQ(warnings.lines.size(), 1u);
}

} // namespace
} // namespace fendrel_tts
