// Chinese for the older model: pinyin syllables to IPA with tone arrows, the character table and
// every reading it ships, and the runs of words.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fendrel_tts/src/g2p/v10.h"
#include "fendrel_tts/src/text.h"
#include "fendrel_tts/src/tokenizer.h"
#include "fendrel_tts/src/transcription/zh.h"
#include "fendrel_tts/src/zh/pinyin_table.h"
#include "support/expected.h"

namespace fendrel_tts {
namespace {

using g2p::v10::py2ipa;

// Each pair fixes where the arrow goes: after the vowel and before a closing nasal, so "zhong1"
// gives "ꭧʊ→ŋ", but after the whole of a diphthong, so "gui4" gives "kwei↘". A syllable without a
// digit, such as "ma", gets no arrow.
TEST(Py2Ipa, SyllablesGiveIpaWithOneArrow)
{
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zhong1", "ꭧʊ→ŋ"}, {"ni3", "ni↓"},   {"hao3", "xau↓"},  {"shi4", "ʂɻ↘"},  {"zi3", "ʦɹ↓"},
        {"ri4", "ɻɻ↘"},     {"ren2", "ɻə↗n"}, {"jiu3", "ʨjou↓"}, {"gui4", "kwei↘"}, {"lun2", "lwə↗n"},
        {"jun1", "ʨy→n"},   {"xue2", "ɕɥe↗"}, {"lüe4", "lɥe↘"},  {"nü3", "ny↓"},   {"yi1", "i→"},
        {"wu3", "u↓"},      {"yu2", "y↗"},    {"yo1", "jɔ→"},    {"er2", "ɚ↗"},    {"o1", "ɔ→"},
        {"bo2", "pwo↗"},    {"lo", "lwo"},    {"ê4", "ɛ↘"},      {"hm", "hm"},     {"hng1", "hŋ→"},
        {"ng2", "ŋ↗"},      {"m2", "m↗"},     {"de", "tɤ"},      {"ma", "ma"},
        // Tones outside 1 to 5 give no arrow.
        {"ma0", "ma"},      {"ma7", "ma"},
    };
    // clang-format on
    for (const auto& [syllable, ipa] : cases) {
        const auto got = py2ipa(syllable);
        // Stops the test on an error, since the lines below dereference the result.
        ASSERT_OK(got) << syllable;
        EXPECT_EQ(*got, ipa) << syllable;
        // Every symbol of the older path is in the older model's table.
        const auto ids = tokenizer::get_token_ids(*got, tokenizer::Vocab::V10);
        // Unknown characters are skipped by the tokenizer, so equal counts prove that none was
        // lost. The 2 is the padding id at each end: "ni↓" has three characters and must give five
        // ids.
        EXPECT_EQ(ids.size(), internal::scalars(*got).size() + 2) << syllable;
    }
}

TEST(Py2Ipa, UnknownFinalIsAnError)
{
    const auto wong = py2ipa("wong4");
    ASSERT_FALSE(wong.has_value());
    // The error names the syllable with its tone digit already taken off: "wong4" is reported as
    // "wong".
    EXPECT_EQ(wong.error(), (g2p::G2PError{g2p::G2PError::Kind::FinalNotFound, "wong"}));
    EXPECT_EQ(wong.error().text(), "G2PError: Final not found: wong");
}

TEST(PinyinToIpa, AlternativesComeInTableOrder)
{
    using transcription::zh::Pronunciation;
    // The vectors compare element by element, so a reordered table fails here even when it holds
    // the same alternatives.
    EXPECT_EQ(transcription::zh::pinyin_to_ipa("he2").value(),
              (std::vector<Pronunciation>{{"x", "ɤ˧˥"}, {"h", "ɤ˧˥"}}));
    EXPECT_EQ(transcription::zh::pinyin_to_ipa("er").value(), (std::vector<Pronunciation>{{"ɚ"}, {"aɚ̯"}}));
    EXPECT_EQ(transcription::zh::pinyin_to_ipa("ri1").value().size(), 4u);
    // The two-letter initial has to win over its first letter: "z" and "hang" would be a wrong
    // split.
    EXPECT_EQ(transcription::zh::split_initial("zhang"), (std::pair<std::string_view, std::string_view>{"zh", "ang"}));
    EXPECT_EQ(transcription::zh::split_initial("an"), (std::pair<std::string_view, std::string_view>{"", "an"}));
}

TEST(Retone, ToneLettersBecomeArrowsInOnePass)
{
    EXPECT_EQ(g2p::v10::retone("a˧˩˧b˧˥c˥˩d˥e"), "a↓b↗c↘d→e");
    // The second ˥ pairs with the ˩ after it to make ↘. That leaves the first ˥ to become → by
    // itself, and the last ˩, which has no arrow of its own, stays as it is.
    EXPECT_EQ(g2p::v10::retone("˥˥˩˩"), "→↘˩");
}

TEST(PinyinTable, EveryShippedReadingConvertsForTheOlderModel)
{
    ASSERT_GT(zh::character_count(), 40'000u);
    // The digit is optional because a neutral tone is stored without one, as in "de". std::regex
    // matches char by char, so ü and ê count here as their separate UTF-8 bytes, which the + takes
    // one after another.
    const std::regex form("[a-z\u00fc\u00ea]+[1-4]?");
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < zh::reading_count(); ++i) {
        const std::string reading(zh::reading_at(i));
        EXPECT_TRUE(std::regex_match(reading, form)) << reading;
        if (!py2ipa(reading))
            failed.push_back(reading);
    }
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(failed.empty()) << failed.size() << " readings fail, the first " << failed.front();
}

TEST(PinyinTable, CommonCharactersReadAsExpected)
{
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {U'你', "ni3"}, {U'好', "hao3"}, {U'中', "zhong1"}, {U'女', "nü3"},
        {U'的', "de"},  {U'萬', "wan4"}, {U'點', "dian3"},
    };
    for (const auto& [character, syllable] : cases)
        EXPECT_EQ(zh::reading(character), syllable) << syllable;
    EXPECT_EQ(zh::reading(U'a'), std::nullopt);
}

TEST(ConvertRun, WordsAreSeparatedBySpacesAndUnknownCharactersKept)
{
    std::string out;
    // Each word is followed by a space, the last one included, while the syllables inside a word
    // are run together.
    ASSERT_OK(g2p::v10::convert_run("你好世界", out));
    EXPECT_EQ(out, "ni↓xau↓ ʂɻ↘ʨje↘ ");
    // Starting from "x" shows that the call appends to the string and does not replace it. The
    // unknown "q" comes out as a word with its own space.
    out = "x";
    ASSERT_OK(g2p::v10::convert_run("你q", out));
    EXPECT_EQ(out, "xni↓ q ");
}

} // namespace
} // namespace fendrel_tts
