// Text to phonemes: the first-number rewrite in Chinese numerals, the split into Chinese,
// punctuation and Latin-1 runs with their spacing rules, and the half-width marks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fendrel_tts/src/g2p.h"
#include "fendrel_tts/src/g2p/v11.h"
#include "fendrel_tts/src/zh/numerals.h"
#include "support/expected.h"

namespace fendrel_tts {
namespace {

using g2p::ModelVersion;

std::string phonemes(std::string_view text, ModelVersion version = ModelVersion::V10)
{
    // Choosing index 0 makes words with several pronunciations repeatable. On an error EXPECT_OK
    // records the failure and the empty string lets the caller's comparison go on.
    const auto out = g2p::g2p(text, version, [](std::size_t) { return 0; });
    EXPECT_OK(out);
    return out.value_or("");
}

// In this method each unit from 萬 up is ten times the one before, so 億 is 100000 and 兆 1000000,
// not the 10^8 and 10^12 of everyday use. A skipped place inside a number is read as 零: 101 is
// 一百零一.
TEST(Numerals, LowCountingMethodInTraditionalCharacters)
{
    // clang-format off
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "零"},           {7, "七"},           {10, "十"},        {11, "十一"},      {20, "二十"},
        {110, "一百一十"},    {101, "一百零一"},    {1001, "一千零一"}, {1010, "一千零一十"}, {12345, "一萬二千三百四十五"},
        {100000, "一億"},     {1000000, "一兆"},
        {1234567890123456, "一極二載三正四澗五溝六穰七秭八垓九京零一億二萬三千四百五十六"},
    };
    // clang-format on
    for (const auto& [value, text] : cases)
        EXPECT_EQ(zh::integer_numerals(value), text) << value;
    EXPECT_EQ(zh::numerals(3.5), "三點五");
    EXPECT_EQ(zh::numerals(0.25), "零點二五");
    // A whole value is read without a decimal point, and 1e16, one digit longer than the largest
    // case above, has no numerals.
    EXPECT_EQ(zh::numerals(3.0), "三");
    EXPECT_EQ(zh::numerals(1e16), std::nullopt);
}

TEST(FirstNumber, OnlyTheFirstReadableNumberBecomesNumerals)
{
    // Only one match is tried. In "v1.2.3" it is "1.2", and ".3" stays; in the case with 17 digits
    // it cannot be read, so the 5 after it is left alone too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"I have 2 cats and 3 dogs", "I have 二 cats and 3 dogs"},
        {"3.5", "三點五"},
        {"3.", "三."},
        {"v1.2.3", "v一點二.3"},
        {"007", "七"},
        {"12345678901234567 and 5", "12345678901234567 and 5"},
        // Other decimal digits match the expression but do not read as a number.
        {"\u0663\u0664 and 5", "\u0663\u0664 and 5"},
        {"３ and 5", "３ and 5"},
        {"no digits", "no digits"},
    };
    for (const auto& [text, rewritten] : cases)
        EXPECT_EQ(g2p::rewrite_first_number(text), rewritten) << text;
}

TEST(HalfShape, MapsTheTableAndKeepsEverythingElse)
{
    // The guillemets and the Chinese title marks both become curly quotes, and 、 becomes a comma
    // like the ASCII one, which passes through.
    EXPECT_EQ(g2p::to_half_shape("！（）,：；？、。«》»《"), "!(),:;?,.“””“");
    EXPECT_EQ(g2p::to_half_shape("abc 你好　…"), "abc 你好　…");
}

TEST(G2p, EnglishSpacingRules)
{
    // Runs of spaces inside the text survive while those at its ends go. A mark gets a space after
    // it even where the text has none, as in "Hi.There", and a hyphen vanishes, joining its two
    // words.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello, world!", "ˈAʧˈiˈɛlˈɛlˈO, wˈɝld!"},
        {"Hi.There", "ˈAʧˈI. tˈiˈAʧˈiˈɑɹˈi"},
        {"well-known", "wˈɛlnˈoʊn"},
        {"école", "école"},
        {"hello   world", "həlˈoʊ   wˈɝld"},
        {"hello ,world", "həlˈoʊ , wˈɝld"},
        {"  hello  ", "həlˈoʊ"},
        {"a ā😀かᄀ b", "ə bˈi"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(phonemes(text), expected) << text;
}

TEST(G2p, TheFirstNumberIsReadAsChinese)
{
    // 二 is er4; the later 3 stays a digit, which version 1.0 drops and 1.1 reads as a tone symbol.
    EXPECT_EQ(phonemes("I have 2 cats and 3 dogs"), "ˈI hˈæv ɚ↘ kˈæts ənd 3 dˈɑɡz");
    // Too long to be read as a number, the digits pass through as they are.
    EXPECT_EQ(phonemes("12345678901234567"), "12345678901234567");
}

TEST(G2p, ChinesePunctuationTakesTheSpaceBeforeIt)
{
    // A converted Chinese run ends in a space, which must go before a mark: "ni↓xau↓ " and "，"
    // give "ni↓xau↓, ".
    EXPECT_EQ(phonemes("你好，世界。"), "ni↓xau↓, ʂɻ↘ʨje↘.");
    // The expected text is built from the converter's own output for each run, so this checks only
    // how the runs and marks are put together.
    EXPECT_EQ(phonemes("你好，世界。", ModelVersion::V11),
              g2p::v11::g2p("你好", g2p::v11::Erhua::On) + ", " + g2p::v11::g2p("世界", g2p::v11::Erhua::On) + ".");
    EXPECT_EQ(phonemes("hello　world"), "həlˈoʊ　 wˈɝld");
}

TEST(G2p, ChineseRunsForTheNewerModelAreSpacedFromTheirNeighbours)
{
    // The input has no spaces; both are put in where the Chinese run meets Latin letters.
    EXPECT_EQ(phonemes("b中国b", ModelVersion::V11), "bˈi ㄓ中1ㄍ我2 bˈi");
}

} // namespace
} // namespace fendrel_tts
