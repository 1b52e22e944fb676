// Chinese for model version 1.1: the syllables and the symbols they give, the phrase readings and
// the phrase segmenter, the joins, the tokens with their "/" and marks, r-colouring, the symbol
// table, and a reading that reaches a generated model as its ids.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fendrel/voices_test.h"
#include "fendrel_tts/fendrel_tts.h"
#include "fendrel_tts/src/g2p/v11.h"
#include "fendrel_tts/src/text.h"
#include "fendrel_tts/src/tokenizer.h"
#include "fendrel_tts/src/zh/pinyin_table.h"
#include "fendrel_tts/src/zh/segmenter.h"
#include "support/expected.h"
#include "support/temp_dir.h"

namespace fendrel_tts {

namespace g2p::v11 {
void PrintTo(const Word& word, std::ostream* out)
{
    *out << word.text << "/" << word.tag;
}
} // namespace g2p::v11

namespace {

namespace fs = std::filesystem;
using g2p::v11::Erhua;
using g2p::v11::Word;
using Syllables = std::vector<std::string>;

std::string symbols(Syllables syllables)
{
    g2p::v11::mark_apical_vowels(syllables);
    return g2p::v11::word_symbols(syllables);
}

std::string newer(std::string_view run)
{
    return g2p::v11::g2p(run, Erhua::On);
}

// Characters of the text the model version 1.1 table lacks, "❓" aside.
std::vector<std::string> outside_the_table(std::string_view text)
{
    std::vector<std::string> out;
    for (const internal::Scalar& c : internal::scalars(text)) {
        if (c.value != U'❓' && !tokenizer::token_id(c.value, tokenizer::Vocab::V11))
            out.emplace_back(text.substr(c.begin, c.end - c.begin));
    }
    return out;
}

TEST(NewerModel, SyllablesMapToItsAlphabet)
{
    // clang-format off
    const std::vector<std::pair<Syllables, std::string>> cases = {
        {{"zhong1", "guo2"}, "ㄓ中1ㄍ我2"}, {{"zi3"}, "ㄗㄭ3"}, {{"shi4"}, "ㄕ十4"}, {{"ri4"}, "ㄖ十4"},
        {{"zi"}, "ㄗㄧ5"},   {{"lü4"}, "ㄌㄩ4"}, {{"lv4"}, "ㄌㄩ4"}, {{"jue2"}, "ㄐ月2"}, {{"xun2"}, "ㄒ云2"},
        {{"yuan2"}, "元2"},  {{"you3"}, "又3"},  {{"wo3"}, "我3"},   {{"liu2"}, "ㄌ又2"}, {{"gui4"}, "ㄍ为4"},
        {{"lun2"}, "ㄌ文2"}, {{"er2"}, "ㄦ2"},   {{"ma"}, "ㄇㄚ5"},  {{"m2"}, "ㄇ❓2"},  {{"hm"}, "ㄏㄇ5"},
        {{"ng2"}, "ㄋㄍ2"},  {{"erR2"}, "ㄦR2"}, {{"ma0"}, "ㄇㄚ❓"}, {{"yo1"}, "❓1"},   {{}, "❓"},
    };
    // clang-format on
    for (const auto& [syllables, expected] : cases)
        EXPECT_EQ(symbols(syllables), expected) << (syllables.empty() ? "(none)" : syllables.front());
}

TEST(NewerModel, EverySymbolItCanEmitIsInTheModelTable)
{
    const std::vector<std::string_view> pieces = g2p::v11::zh_map_pieces();
    ASSERT_EQ(pieces.size(), 80u);
    for (const std::string_view piece : pieces) {
        const auto symbol = g2p::v11::zh_map(piece);
        ASSERT_TRUE(symbol.has_value()) << piece;
        EXPECT_EQ(internal::scalars(*symbol).size(), 1u) << piece;
        EXPECT_TRUE(outside_the_table(*symbol).empty()) << piece;
    }
    // Every reading of the character table, and words of the phrase list read in sentences.
    for (std::size_t i = 0; i < zh::reading_count(); ++i) {
        const std::string out = symbols({std::string(zh::reading_at(i))});
        EXPECT_TRUE(outside_the_table(out).empty()) << zh::reading_at(i) << " -> " << out;
    }
    const auto& phrases = g2p::v11::PhraseReadings::builtin();
    std::string sentence;
    for (std::size_t i = 0; i < phrases.size(); i += 97) {
        sentence += phrases.phrase_at(i);
        if (sentence.size() > 60) {
            const std::string out = newer(sentence);
            EXPECT_TRUE(outside_the_table(out).empty()) << sentence << " -> " << out;
            sentence.clear();
        }
    }
}

TEST(NewerModel, PhraseReadingsAndThePhraseSegmenter)
{
    const auto& phrases = g2p::v11::PhraseReadings::builtin();
    EXPECT_GT(phrases.size(), 300'000u);
    EXPECT_EQ(phrases.find("中国"), (Syllables{"zhong1", "guo2"}));
    // The neutral tone is written 5, ü as it is.
    EXPECT_EQ(phrases.find("我们"), (Syllables{"wo3", "men5"}));
    EXPECT_EQ(phrases.find("女儿"), (Syllables{"nü3", "er2"}));
    // Single characters are the character table's.
    EXPECT_EQ(phrases.find("中"), std::nullopt);
    EXPECT_EQ(phrases.find("中国x"), std::nullopt);

    // Every phrase is a word of the phrase segmenter tagged "x", also one the dictionary had with
    // a tag of its own.
    const zh::Segmenter& segmenter = g2p::v11::phrase_segmenter();
    std::size_t missing = 0;
    for (std::size_t i = 0; i < phrases.size(); ++i)
        missing += segmenter.frequency(phrases.phrase_at(i)).value_or(0) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(zh::Segmenter::builtin().frequency("一更天"), std::nullopt);
    EXPECT_EQ(segmenter.tag("一更天"), (std::vector<zh::TaggedWord>{{"一更天", "x"}}));
    EXPECT_EQ(zh::Segmenter::builtin().tag("朋友"), (std::vector<zh::TaggedWord>{{"朋友", "n"}}));
    EXPECT_EQ(segmenter.tag("朋友"), (std::vector<zh::TaggedWord>{{"朋友", "x"}}));
}

TEST(NewerModel, PhraseLinesAreReadByTheirRules)
{
    // The generator's own reading of the list: lines ending in CR LF or LF, white space trimmed,
    // the phrase before the first space, a line without one ignored, a later line of a phrase
    // replacing the earlier; and tone marks as tone numbers, the neutral tone as 5.
    const talvine::test::TempDir temp("fendrel-phrases");
    const fs::path& dir = temp.path();
    {
        std::ofstream script(dir / "read.py");
        script << "import json, sys\n"
                  "sys.path.insert(0, sys.argv[1])\n"
                  "import make_phrases\n"
                  "text = '中国 zhong1 guo2\\r\\n  你好 ni3 hao3 \\t\\n无空格\\n中国 zhong1 guo5\\n\\n'\n"
                  "print(json.dumps([make_phrases.parse(text),\n"
                  "                  [make_phrases.tone_number(s) for s in ('yī', 'lǜ', 'ma', 'nǚ', 'ěr')]]))\n";
    }
    const std::string command =
        "/usr/bin/python3 -B '" + (dir / "read.py").string() + "' '" TALVINE_SOURCE_DIR "/data'";
    std::string answer;
    if (FILE* child = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, child))
            answer += buffer;
        ::pclose(child);
    }
    ASSERT_FALSE(answer.empty()) << "the generator did not answer";
    const auto read = nlohmann::json::parse(answer);
    EXPECT_EQ(read[0], (nlohmann::json{{"中国", "zhong1 guo5"}, {"你好", "ni3 hao3"}}));
    EXPECT_EQ(read[1], (nlohmann::json{"yi1", "lü4", "ma5", "nü3", "er3"}));
}

TEST(NewerModel, WordsAreJoinedBeforeTheirReadings)
{
    const std::vector<std::pair<std::vector<Word>, std::vector<Word>>> cases = {
        // 不 goes with an ordinary word, which keeps its tag, and not with a mark.
        {{{"不", "d"}, {"好", "a"}}, {{"不好", "a"}}},
        {{{"不", "d"}, {",", "x"}}, {{"不", "d"}, {",", "x"}}},
        // Verb 一 verb; 一 with the next word; doubled words.
        {{{"看", "v"}, {"一", "m"}, {"看", "v"}}, {{"看一看", "v"}}},
        {{{"看", "n"}, {"一", "m"}, {"看", "v"}}, {{"看", "n"}, {"一看", "m"}}},
        {{{"一", "m"}, {"天", "q"}}, {{"一天", "m"}}},
        {{{"一", "m"}, {"abc", "eng"}}, {{"一", "m"}, {"abc", "eng"}}},
        {{{"谢", "v"}, {"谢", "v"}}, {{"谢谢", "v"}}},
        // Third tones: whole words first, then where two meet; a word that just took a join takes
        // no second one in the same pass, and no pair grows past three characters.
        {{{"你", "r"}, {"好", "a"}}, {{"你好", "r"}}},
        {{{"我", "r"}, {"很", "d"}, {"好", "a"}}, {{"我很好", "r"}}},
        {{{"我", "r"}, {"很", "d"}, {"好", "a"}, {"你", "r"}}, {{"我很", "r"}, {"好你", "a"}}},
        {{{"我", "r"}, {"x", "x"}, {"好", "a"}}, {{"我", "r"}, {"x", "x"}, {"好", "a"}}},
        {{{"很", "d"}, {"冷", "a"}}, {{"很冷", "d"}}},
        {{{"很", "d"}, {"美好", "a"}}, {{"很美好", "d"}}},
        // 儿 with an ordinary word before it.
        {{{"花", "n"}, {"儿", "n"}}, {{"花儿", "n"}}},
        {{{"花", "x"}, {"儿", "n"}}, {{"花", "x"}, {"儿", "n"}}},
        {{{"儿", "n"}}, {{"儿", "n"}}},
    };
    for (const auto& [words, joined] : cases) {
        std::string text;
        for (const Word& w : words)
            text += w.text + "/" + w.tag + " ";
        EXPECT_EQ(g2p::v11::join_words(words), joined) << text;
    }
}

TEST(NewerModel, TokensSeparateWordsAndKeepTheirMarks)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Two Chinese words are separated by "/", a word before a mark is not; the mark stays.
        {"你好世界", "ㄋㄧ2ㄏㄠ3/ㄕ十4ㄐㄝ4"},
        {"你好,世界.", "ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4."},
        // White space goes after the token before it, which then takes no "/".
        {"你好 世界", "ㄋㄧ2ㄏㄠ3 ㄕ十4ㄐㄝ4"},
        {" 你好", "ㄋㄧ2ㄏㄠ3"},
        // What has no symbols stands as one "❓": a Latin word, a mark outside the set.
        {"abc", "❓"},
        {"你好，", "ㄋㄧ2ㄏㄠ3❓"},
        // Phrase readings, sandhi and r-colouring together.
        {"我们一起去公园玩儿", "我3ㄇㄣ5/ㄧ4ㄑㄧ3/ㄑㄩ4/ㄍ中1元2/万2ㄦR5"},
        {"不要看一看", "ㄅㄨ2要4/ㄎㄢ4ㄧ5ㄎㄢ4"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(newer(text), expected) << text;
}

TEST(NewerModel, RColouring)
{
    const std::vector<std::tuple<std::string, Erhua, std::string>> cases = {
        // Three syllables ending in er5, in neither list, tagged "n": ㄦ, R, 5.
        {"小孩儿", Erhua::On, "ㄒ要3ㄏㄞ2ㄦR5"},
        {"小孩儿", Erhua::Off, "ㄒ要3ㄏㄞ2ㄦ5"},
        {"老头儿", Erhua::On, "ㄌㄠ3ㄊㄡ2ㄦR5"},
        // Words whose 儿 never is, as a whole or as their last two characters.
        {"女儿", Erhua::On, "ㄋㄩ3ㄦ2"},
        {"花儿", Erhua::On, "ㄏ穵1ㄦ5"},
        {"小女儿", Erhua::On, "ㄒ要2ㄋㄩ3ㄦ2"},
    };
    for (const auto& [text, erhua, expected] : cases)
        EXPECT_EQ(g2p::v11::g2p(text, erhua), expected) << text;
}

TEST(NewerModel, ConcurrentFirstCallsBuildTheTablesOnce)
{
    std::vector<std::string> answers(8);
    {
        std::vector<std::jthread> threads;
        for (std::string& answer : answers)
            threads.emplace_back([&answer] { answer = newer("我们一起去公园玩儿"); });
    }
    for (const std::string& answer : answers)
        EXPECT_EQ(answer, "我3ㄇㄣ5/ㄧ4ㄑㄧ3/ㄑㄩ4/ㄍ中1元2/万2ㄦR5");
}

TEST(NewerModel, ChineseReadingReachesTheModelAsItsIds)
{
    const talvine::test::TempDir temp("fendrel-zh");
    const fs::path& dir = temp.path();
    talvine::test::VoicesWriter{}.varint(1).voice("zm_029", talvine::test::numbered_rows(40)).save(dir / "voices.bin");
    auto engine = FendrelTts::create(fs::path(TALVINE_FIXTURES) / "fendrel" / "echo_v11.onnx", dir / "voices.bin");
    ASSERT_OK(engine);
    const auto out = engine->synth("我们一起去公园玩儿。", *voice::Voice::of(54, 1.0f));
    ASSERT_OK(out);

    // 我3ㄇㄣ5/ㄧ4ㄑㄧ3/ㄑㄩ4/ㄍ中1元2/万2ㄦR5. between the padding ids, then style row 29 and the speed.
    std::vector<float> expected = {0,   168, 169, 37,  121, 170, 7,   127, 173, 91,  127, 169, 7,   91, 137,
                                   173, 7,   79,  155, 171, 175, 172, 7,   161, 172, 85,  34,  170, 4,  0};
    const std::vector<float> style = talvine::test::numbered_rows(40)[expected.size() - 1];
    expected.insert(expected.end(), style.begin(), style.end());
    expected.push_back(1.0f);
    EXPECT_EQ(out->samples, expected);
}

} // namespace
} // namespace fendrel_tts
