// The Chinese word segmenter: the word graph, the most probable route, the hidden Markov models for
// unknown words, tagging, search mode and added words, checked against Debian's python3-jieba
// itself on the same dictionary.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fendrel_tts/src/g2p/v11.h"
#include "fendrel_tts/src/text.h"
#include "fendrel_tts/src/zh/segmenter.h"
#include "support/temp_dir.h"

namespace fendrel_tts {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

template <typename Piece>
Words texts(const std::vector<Piece>& pieces)
{
    Words out;
    for (const Piece& piece : pieces) {
        if constexpr (std::is_same_v<Piece, zh::TaggedWord>)
            out.push_back(std::string(piece.word) + "/" + std::string(piece.tag));
        else
            out.emplace_back(piece);
    }
    return out;
}

Words cut(std::string_view text)
{
    return texts(zh::Segmenter::builtin().cut(text));
}

// Sentences built from dictionary words, the phrases the phrase list adds, random characters
// (unknown words for the models), ASCII words and numbers, punctuation and white space, and
// characters just outside the segmenter's range.
std::vector<std::string> generated_sentences()
{
    const std::vector<std::string> pieces = {
        "我们",   "今天",   "北京",   "清华大学", "的",   "了",    "是",     "在",       "中国",
        "人民",   "银行",   "一个",   "研究生",   "命",   "起源",  "结婚",   "和",       "尚未",
        "他",     "来到",   "网易",   "杭研",     "大厦", "小明",  "硕士",   "毕业于",   "中国科学院",
        "计算所", "后",     "日本",   "京都",     "大学", "深造",  "，",     "。",       "？",
        "、",     " ",      "　",     "iPhone",   "2024", "3.14%", "C++",    "a-b",      "x_y",
        "\u9FD6", "\u9FFF", "😀",     "\t",       "Ⅻ",    "１２",  "一更天", "一行不行", "行行行",
        "看一看", "不要",   "朋友们", "展览馆",   "a1b",  "1a",    ".5",     "+#",       "&_",
    };
    std::mt19937 random(19);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> kind(0, 3), length(1, 24), han(0x4E00, 0x9FA5);
    std::vector<std::string> out;
    for (int s = 0; s < 300; ++s) {
        std::string sentence;
        for (int n = length(random); n > 0; --n) {
            if (kind(random) == 0)
                internal::append_utf8(sentence, static_cast<char32_t>(han(random)));
            else
                sentence += pieces[piece(random)];
        }
        out.push_back(sentence);
    }
    return out;
}

// jieba's answers for each sentence, run once for the whole list with its cache in a folder of
// ours: the default dictionary's words, and the words, tagged words and search-mode words of the
// dictionary with the phrase list added (every phrase, in list order, with the tag "x" and the
// frequency jieba suggests).
struct JiebaAnswers {
    std::vector<Words> words;
    std::vector<Words> phrase_words;
    std::vector<Words> tagged;
    std::vector<Words> search;
};

std::vector<Words> read_answers(const fs::path& file)
{
    std::vector<Words> out;
    std::ifstream answers(file, std::ios::binary);
    for (std::string line; std::getline(answers, line);) {
        Words words;
        std::stringstream split(line);
        for (std::string word; std::getline(split, word, '\x1f');)
            words.push_back(word);
        out.push_back(words);
    }
    return out;
}

JiebaAnswers jieba_answers(const std::vector<std::string>& sentences)
{
    const talvine::test::TempDir temp("fendrel-jieba");
    const fs::path& dir = temp.path();
    {
        std::ofstream input(dir / "in.txt", std::ios::binary);
        for (const std::string& sentence : sentences)
            input << sentence << '\n';
        std::ofstream phrases(dir / "phrases.txt", std::ios::binary);
        const auto& list = g2p::v11::PhraseReadings::builtin();
        for (std::size_t i = 0; i < list.size(); ++i)
            phrases << list.phrase_at(i) << '\n';
    }
    const std::string script =
        "import sys, jieba, jieba.posseg\n"
        "jieba.setLogLevel(60)\n"
        "d = sys.argv[1]\n"
        "plain = jieba.Tokenizer()\n"
        "plain.tmp_dir = d\n"
        "phrases = jieba.Tokenizer()\n"
        "phrases.tmp_dir = d\n"
        "phrases.initialize()\n"
        "with open(d + '/phrases.txt', encoding='utf-8') as f:\n"
        "    for line in f:\n"
        "        phrases.add_word(line[:-1], tag='x')\n"
        "tagger = jieba.posseg.POSTokenizer(phrases)\n"
        "def write(name, rows):\n"
        "    with open(d + '/' + name, 'w', encoding='utf-8', newline='\\n') as out:\n"
        "        for row in rows:\n"
        "            out.write('\\x1f'.join(row) + '\\n')\n"
        "with open(d + '/in.txt', encoding='utf-8', newline='\\n') as f:\n"
        "    lines = [line[:-1] for line in f]\n"
        "write('words.txt', (plain.cut(s, HMM=True) for s in lines))\n"
        "write('phrase_words.txt', (phrases.cut(s, HMM=True) for s in lines))\n"
        "write('tagged.txt', ((w + '/' + t for w, t in tagger.cut(s, HMM=True)) for s in lines))\n"
        "write('search.txt', (phrases.cut_for_search(s, HMM=True) for s in lines))\n";
    {
        std::ofstream program(dir / "cut.py");
        program << script;
    }
    const std::string command = "/usr/bin/python3 '" + (dir / "cut.py").string() + "' '" + dir.string() + "'";
    JiebaAnswers out;
    if (std::system(command.c_str()) == 0) {
        out.words = read_answers(dir / "words.txt");
        out.phrase_words = read_answers(dir / "phrase_words.txt");
        out.tagged = read_answers(dir / "tagged.txt");
        out.search = read_answers(dir / "search.txt");
    }
    return out;
}

TEST(Segmenter, KnownSentences)
{
    const std::vector<std::pair<std::string, Words>> cases = {
        {"我来到北京清华大学", {"我", "来到", "北京", "清华大学"}},
        {"他来到了网易杭研大厦", {"他", "来到", "了", "网易", "杭研", "大厦"}},
        {"你好世界", {"你好", "世界"}},
        {"", {}},
        {"a\r\nb", {"a", "\r\n", "b"}},
    };
    for (const auto& [text, words] : cases)
        EXPECT_EQ(cut(text), words) << text;
}

TEST(Segmenter, TaggedAndSearchModeOnKnownSentences)
{
    const zh::Segmenter& segmenter = zh::Segmenter::builtin();
    EXPECT_EQ(texts(segmenter.tag("我爱北京天安门")), (Words{"我/r", "爱/v", "北京/ns", "天安门/ns"}));
    EXPECT_EQ(texts(segmenter.tag("3.14%和a-b")), (Words{"3.14/m", "%/x", "和/c", "a/eng", "-/x", "b/x"}));
    EXPECT_EQ(texts(segmenter.cut_for_search("中国科学院")), (Words{"中国", "科学", "学院", "科学院", "中国科学院"}));
}

TEST(Segmenter, WordsCoverTheTextExactly)
{
    const std::string text = "他来到了网易杭研大厦\xff\xfe，iPhone 3.14%a-b\r\n";
    std::string words;
    for (const std::string& word : cut(text))
        words += word;
    EXPECT_EQ(words, text);
    std::string tagged;
    for (const zh::TaggedWord& word : zh::Segmenter::builtin().tag(text))
        tagged += word.word;
    EXPECT_EQ(tagged, text);
}

// As jieba's add_word: a word the dictionary has takes the suggested frequency (one more than its
// own here, 34,488) and the new tag, and the total grows by the whole frequency.
TEST(Segmenter, AddedWordsAreCutWholeAndReplaceWhatTheDictionaryHas)
{
    zh::Segmenter segmenter = zh::Segmenter::builtin();
    const std::uint64_t total = segmenter.total();
    EXPECT_EQ(segmenter.frequency("北京"), 34'488u);
    segmenter.add_word("北京", "x");
    EXPECT_EQ(segmenter.frequency("北京"), 34'489u);
    EXPECT_EQ(texts(segmenter.tag("我爱北京天安门")), (Words{"我/r", "爱/v", "北京/x", "天安门/ns"}));
    EXPECT_EQ(segmenter.total(), total + 34'489u);
    // Added again without a tag, it keeps the one it was given.
    segmenter.add_word("北京", "");
    EXPECT_EQ(texts(segmenter.tag("北京")), (Words{"北京/x"}));

    EXPECT_EQ(cut("杭研大厦"), (Words{"杭研", "大厦"}));
    const std::uint64_t before_new_word = segmenter.total();
    segmenter.add_word("杭研大厦", "x");
    EXPECT_GT(segmenter.frequency("杭研大厦").value_or(0), 0u);
    EXPECT_EQ(segmenter.frequency("杭研大"), 0u);
    EXPECT_EQ(segmenter.total(), before_new_word + *segmenter.frequency("杭研大厦"));
    EXPECT_EQ(texts(segmenter.tag("他来到了网易杭研大厦")), (Words{"他/r", "来到/v", "了/ul", "网易/n", "杭研大厦/x"}));
    // The built-in segmenter is untouched.
    EXPECT_EQ(zh::Segmenter::builtin().frequency("杭研大厦"), std::nullopt);
}

// Keys are byte strings: bytes that are no UTF-8 are neither the replacement character nor a
// prefix cut inside what the decoder reads as one character.
TEST(Segmenter, AddedKeysThatAreNoUtf8KeepTheirBytes)
{
    zh::Segmenter segmenter = zh::Segmenter::builtin();
    segmenter.add_word("\xff", "x");
    segmenter.add_word("a\xe4\xb8", "x");
    const std::vector<std::pair<std::string, bool>> keys = {
        {"\xff", true},      {"\xef\xbf\xbd", false}, {"\xfe", false},
        {"a\xe4\xb8", true}, {"a\xe4", false},        {"a\xef\xbf\xbd", false},
    };
    for (const auto& [key, known] : keys)
        EXPECT_EQ(segmenter.frequency(key).has_value(), known) << testing::PrintToString(key);
}

// The phrase segmenter's table, built ahead, holds what adding every phrase of the list to the
// built-in segmenter in the list's order gives: the same total, the same count for every word of
// the dictionary, every phrase and every prefix of one, and the same words and tags for each phrase.
TEST(Segmenter, PhraseTableHoldsEveryPhraseAddedInListOrder)
{
    zh::Segmenter added = zh::Segmenter::builtin();
    const auto& list = g2p::v11::PhraseReadings::builtin();
    for (std::size_t i = 0; i < list.size(); ++i)
        added.add_word(list.phrase_at(i), "x");
    const zh::Segmenter& table = zh::Segmenter::with_phrases();
    EXPECT_EQ(table.total(), added.total());

    std::size_t differing = 0;
    const auto same_count = [&](std::string_view key) {
        if (table.frequency(key) != added.frequency(key) && ++differing <= 5)
            ADD_FAILURE() << "count of " << key;
    };
    std::ifstream dictionary("/usr/lib/python3/dist-packages/jieba/dict.txt", std::ios::binary);
    ASSERT_TRUE(dictionary) << "no dictionary of python3-jieba";
    std::size_t words = 0;
    for (std::string line; std::getline(dictionary, line); ++words)
        same_count(std::string_view(line).substr(0, line.find(' ')));
    EXPECT_GT(words, 300'000u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string_view phrase = list.phrase_at(i);
        for (const internal::Scalar& c : internal::scalars(phrase))
            same_count(phrase.substr(0, c.end));
        if (table.tag(phrase) != added.tag(phrase) && ++differing <= 5)
            ADD_FAILURE() << "words of " << phrase;
    }
    EXPECT_EQ(differing, 0u);
}

TEST(Segmenter, AgreesWithJiebaOnGeneratedSentences)
{
    const std::vector<std::string> sentences = generated_sentences();
    const JiebaAnswers expected = jieba_answers(sentences);
    ASSERT_EQ(expected.words.size(), sentences.size()) << "python3-jieba did not answer";
    ASSERT_EQ(expected.tagged.size(), sentences.size());
    ASSERT_EQ(expected.search.size(), sentences.size());
    ASSERT_EQ(expected.phrase_words.size(), sentences.size());
    const zh::Segmenter& phrases = g2p::v11::phrase_segmenter();
    std::size_t differing = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const std::string& s = sentences[i];
        const bool same = cut(s) == expected.words[i] && texts(phrases.cut(s)) == expected.phrase_words[i] &&
                          texts(phrases.tag(s)) == expected.tagged[i] &&
                          texts(phrases.cut_for_search(s)) == expected.search[i];
        if (!same && ++differing <= 5)
            ADD_FAILURE() << "sentence " << i << ": " << s;
    }
    EXPECT_EQ(differing, 0u);
}

} // namespace
} // namespace fendrel_tts
