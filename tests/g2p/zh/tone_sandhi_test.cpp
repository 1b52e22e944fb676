// Mandarin tone sandhi of one word: 不, 一, the neutral tone and third-tone runs; the split around
// the shortest sub-word; and Chinese numerals read as integers, which keep their 一.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fendrel_tts/src/g2p/tone_sandhi.h"
#include "fendrel_tts/src/zh/numerals.h"

namespace fendrel_tts {
namespace {

using Syllables = std::vector<std::string>;
using Parts = std::pair<std::string_view, std::string_view>;

// The syllables come in by value because modified_tone edits its argument in place: each call
// works on its own copy, and the const rows of the case tables stay as written.
Syllables sandhi(std::string_view word, std::string_view tag, Syllables syllables)
{
    g2p::v11::modified_tone(word, tag, syllables);
    return syllables;
}

// A row holds the word, its part-of-speech tag, the syllables before and the syllables after. The
// tag can decide the outcome: 孩子 as "n" turns zi3 into zi5, as "v" it keeps zi3.
TEST(ToneSandhi, RulesOfEachGroup)
{
    // One word can be changed by more than one group: 好喜欢 goes from hao3 xi3 huan1 to hao2 xi3
    // huan5, a neutral tone at the end and a third-tone change at the start. The second 第一 row
    // starts from yi4 and still ends at yi1, so that tone is set, not merely left alone.
    const std::vector<std::tuple<std::string, std::string, Syllables, Syllables>> cases = {
        // 不
        {"不要", "v", {"bu4", "yao4"}, {"bu2", "yao4"}},
        {"不好", "a", {"bu4", "hao3"}, {"bu4", "hao3"}},
        {"看不懂", "v", {"kan4", "bu4", "dong3"}, {"kan4", "bu5", "dong3"}},
        // 一
        {"一段", "m", {"yi1", "duan4"}, {"yi2", "duan4"}},
        {"一天", "m", {"yi1", "tian1"}, {"yi4", "tian1"}},
        {"一个", "m", {"yi1", "ge5"}, {"yi2", "ge5"}},
        {"看一看", "v", {"kan4", "yi1", "kan4"}, {"kan4", "yi5", "kan4"}},
        {"第一", "m", {"di4", "yi1"}, {"di4", "yi1"}},
        {"第一", "m", {"di4", "yi4"}, {"di4", "yi1"}},
        {"十一", "m", {"shi2", "yi1"}, {"shi2", "yi1"}},
        {"一一", "m", {"yi1", "yi1"}, {"yi1", "yi1"}},
        {"一", "m", {"yi1"}, {"yi1"}},
        {"一1", "m", {"yi1"}, {"yi1"}},
        // The neutral tone: listed words, toneless syllables, particles, suffixes, 个 and doubles.
        {"朋友", "n", {"peng2", "you3"}, {"peng2", "you5"}},
        {"朋友", "n", {"peng2", "you"}, {"peng2", "you5"}},
        {"好朋友", "n", {"hao3", "peng2", "you3"}, {"hao3", "peng2", "you5"}},
        {"三个", "m", {"san1", "ge4"}, {"san1", "ge5"}},
        {"几个", "m", {"ji3", "ge4"}, {"ji3", "ge5"}},
        {"个", "q", {"ge4"}, {"ge5"}},
        {"我的", "r", {"wo3", "de1"}, {"wo3", "de5"}},
        {"走吧", "v", {"zou3", "ba1"}, {"zou3", "ba5"}},
        {"了", "ul", {"le4"}, {"le5"}},
        {"了", "v", {"liao3"}, {"liao3"}},
        {"孩子", "n", {"hai2", "zi3"}, {"hai2", "zi5"}},
        {"孩子", "v", {"hai2", "zi3"}, {"hai2", "zi3"}},
        {"桌上", "s", {"zhuo1", "shang4"}, {"zhuo1", "shang5"}},
        {"进来", "v", {"jin4", "lai2"}, {"jin4", "lai5"}},
        {"看看", "v", {"kan4", "kan4"}, {"kan4", "kan5"}},
        {"看看", "x", {"kan4", "kan4"}, {"kan4", "kan4"}},
        // Exempt words keep their tones through the neutral group, not through the third-tone group.
        {"男子", "n", {"nan2", "zi3"}, {"nan2", "zi3"}},
        {"想想", "v", {"xiang3", "xiang3"}, {"xiang2", "xiang3"}},
        // Third tones.
        {"你好", "l", {"ni3", "hao3"}, {"ni2", "hao3"}},
        {"展览馆", "n", {"zhan3", "lan3", "guan3"}, {"zhan2", "lan2", "guan3"}},
        {"纸老虎", "n", {"zhi3", "lao3", "hu3"}, {"zhi3", "lao2", "hu3"}},
        {"好喜欢", "v", {"hao3", "xi3", "huan1"}, {"hao2", "xi3", "huan5"}},
        {"岂有此理", "i", {"qi3", "you3", "ci3", "li3"}, {"qi2", "you3", "ci2", "li3"}},
    };
    // The message adds the tag because some words occur more than once, with different tags.
    for (const auto& [word, tag, before, after] : cases)
        EXPECT_EQ(sandhi(word, tag, before), after) << word << "/" << tag;
}

// These rows give fewer syllables than the word has characters, down to none. A rule that needs a
// syllable which is not there must leave the list as it is, not index past its end.
TEST(ToneSandhi, MissingSyllablesSkipTheRulesThatNeedThem)
{
    const std::vector<std::tuple<std::string, Syllables, Syllables>> cases = {
        {"不要", {"bu4"}, {"bu4"}},
        {"看不懂", {"kan4"}, {"kan4"}},
        {"一段", {"yi1"}, {"yi1"}},
        {"第一", {"di4"}, {"di4"}},
        {"三个", {"san1"}, {"san1"}},
        {"展览馆", {"zhan3"}, {"zhan3"}},
        {"岂有此理", {"qi3"}, {"qi3"}},
        {"你好", {}, {}},
        {"", {}, {}},
    };
    for (const auto& [word, before, after] : cases)
        EXPECT_EQ(sandhi(word, "n", before), after) << word;
}

// A sub-word at the front comes first, followed by the rest. In the last row it is 中, one
// character but three bytes: three bytes off the six of "ab中c" would end inside 中, one character
// off leaves "ab中".
TEST(ToneSandhi, SplitWordAroundItsShortestSubWord)
{
    const std::vector<std::pair<std::string, Parts>> cases = {
        {"展览馆", {"展览", "馆"}},
        {"朋友们", {"朋友", "们"}},
        {"小孩儿", {"小孩", "儿"}},
        {"你好", {"你好", ""}},
        // Cutting the sub-word's bytes off the end would cut inside 中: the cut is by characters.
        {"ab中c", {"ab中", "中"}},
    };
    for (const auto& [word, parts] : cases)
        EXPECT_EQ(g2p::v11::split_word(word), parts) << word;

    // The position counts characters, so 2 cuts 中国人 after its sixth byte.
    EXPECT_EQ(g2p::v11::split_at_char("中国人", 2), (Parts{"中国", "人"}));
    EXPECT_EQ(g2p::v11::split_at_char("中国人", 0), (Parts{"", "中国人"}));
    // A position past the third and last character stops at the end and leaves the second part
    // empty.
    EXPECT_EQ(g2p::v11::split_at_char("中国人", 5), (Parts{"中国人", ""}));
    // A byte that is no UTF-8 counts as one character: "a" and \xff make two, and 中 stays whole.
    EXPECT_EQ(g2p::v11::split_at_char("a\xff中", 2), (Parts{"a\xff", "中"}));
}

// A digit after a unit with nothing behind it counts in the next lower place: 一百五 is 100 + 5 × 10
// = 150 and 两万五 is 20,000 + 5 × 1,000, while the 零 in 一百零五 makes the 5 plain units. 十 may stand
// alone, 百 and 萬 may not. 五百亿 does not fit in 32 bits, hence the 64-bit value.
TEST(Numerals, ChineseNumeralsReadAsIntegers)
{
    // clang-format off
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"一", 1},           {"十", 10},          {"十一", 11},           {"二十五", 25},
        {"一百零五", 105},   {"一百五", 150},     {"三千五百万", 35'000'000}, {"两万五", 25'000},
        {"一亿二千万", 120'000'000},              {"萬", std::nullopt},  {"壹佰貳拾", 120},
        {"负三", -3},        {"零", 0},           {"五百亿", 50'000'000'000},
        {"一一", std::nullopt}, {"第一", std::nullopt}, {"百", std::nullopt}, {"十百", std::nullopt},
        {"一万一万", std::nullopt}, {"", std::nullopt}, {"负", std::nullopt}, {"3", std::nullopt},
    };
    // clang-format on
    for (const auto& [text, value] : cases)
        EXPECT_EQ(zh::parse_integer(text), value) << text;
}

} // namespace
} // namespace fendrel_tts
