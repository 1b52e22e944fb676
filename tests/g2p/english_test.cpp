// English words to IPA: the ARPAbet table with its stress marks, letter names, the exact
// (case-sensitive) dictionary look-up and the choice between pronunciations.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fendrel_tts/src/g2p/word2ipa_en.h"
#include "fendrel_tts/src/transcription/en.h"
#include "support/expected.h"

namespace fendrel_tts {
namespace {

using g2p::word2ipa_en;
using transcription::en::arpa_to_ipa;
using transcription::en::letters_to_ipa;

g2p::PronunciationChooser always(std::size_t index)
{
    return [index](std::size_t) { return index; };
}

TEST(ArpaToIpa, StressMarkStandsBeforeTheVowel)
{
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AH0", "ə"},      {"AH1", "ˈə"},      {"AH2", "ˌə"},     {"AH3", "˧ə"},   {"AH12", "ə"},
        {"AH", "ə"},       {"B", "b"},         {"JH", "dʒ"},      {"OW1", "ˈoʊ"},  {"ER1", "ˈɝ"},
        {"SIL", ""},       {"CLICK!", "ʘ"},    {"TSK!", "ǀ"},     {"TUT!", "ǁ"},   {"TUT!1", "ǁ"},
        // Unknown names spell the whole symbol text; the digit gives the mark all the same.
        {"XYZ1", "ˈˈɛkswˈIzˈi"}, {"ah1", ""}, {"", ""},
        // The first [A-Z!] run is the name: the expression is not anchored.
        {"xAH1", "ˈə"},    {"AH1٣", "ə"},
    };
    // clang-format on
    for (const auto& [symbol, ipa] : cases)
        EXPECT_EQ(arpa_to_ipa(symbol), ipa) << symbol;
}

TEST(LettersToIpa, NamesEachAsciiLetterAndDropsTheRest)
{
    EXPECT_EQ(letters_to_ipa("Hello"), "ˈAʧˈiˈɛlˈɛlˈO");
    EXPECT_EQ(letters_to_ipa("a"), "ɐ");
    EXPECT_EQ(letters_to_ipa("A"), "ˈA");
    EXPECT_EQ(letters_to_ipa("w"), "dˈʌbᵊlju");
    EXPECT_EQ(letters_to_ipa("x1-é'Y"), "ˈɛkswˈI");
}

TEST(Word2IpaEn, LooksWordsUpExactlyAndSpellsTheRest)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hello", "həlˈoʊ"}, {"Hello", "ˈAʧˈiˈɛlˈɛlˈO"}, {"world", "wˈɝld"},
        {"A", "ˈA"},         {"NASA", "ˈɛnˈAˈɛsˈA"},     {"-", ""},
        {"'", ""},           {"zysk", "zˈaɪsk"},
    };
    for (const auto& [word, ipa] : cases) {
        const auto got = word2ipa_en(word, always(0));
        ASSERT_OK(got);
        EXPECT_EQ(*got, ipa) << word;
    }
}

TEST(Word2IpaEn, ChooserPicksAmongPronunciationsInDictionaryOrder)
{
    EXPECT_EQ(word2ipa_en("a", always(0)).value(), "ə");
    EXPECT_EQ(word2ipa_en("a", always(1)).value(), "ˈeɪ");
    // An answer past the end wraps around rather than reading outside the list.
    EXPECT_EQ(word2ipa_en("a", always(3)).value(), "ˈeɪ");
    std::vector<std::size_t> counts;
    (void)word2ipa_en("the", [&](std::size_t count) {
        counts.push_back(count);
        return 0;
    });
    EXPECT_EQ(counts, std::vector<std::size_t>{3});
    // A word with one pronunciation never asks.
    (void)word2ipa_en("world", [&](std::size_t count) {
        counts.push_back(count);
        return 0;
    });
    EXPECT_EQ(counts.size(), 1u);
}

TEST(Word2IpaEn, DefaultChoiceIsRandomAtEveryOccurrence)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200 && seen.size() < 2; ++i)
        seen.insert(word2ipa_en("a").value());
    EXPECT_EQ(seen, (std::set<std::string>{"ə", "ˈeɪ"}));
}

TEST(CmuDict, HoldsTheWholePackagedDictionary)
{
    const auto dict = g2p::get_cmudict();
    ASSERT_OK(dict);
    EXPECT_GT((*dict)->word_count(), 125'000u);
    const auto the = (*dict)->find("the");
    ASSERT_TRUE(the.has_value());
    EXPECT_EQ(the->pronunciations.size(), 3u);
    EXPECT_FALSE((*dict)->find("the(2)").has_value());
    EXPECT_FALSE((*dict)->find("The").has_value());
}

} // namespace
} // namespace fendrel_tts
