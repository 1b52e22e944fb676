// The Chinese word segmenter: the word graph, the most probable route and the hidden Markov model
// for unknown words, checked against Debian's python3-jieba itself on the same dictionary.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fendrel_tts/src/text.h"
#include "fendrel_tts/src/zh/segmenter.h"

namespace fendrel_tts {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

Words cut(std::string_view text)
{
    // Copies the words into strings, so that a result can be kept and compared whatever becomes of
    // the storage the views point into.
    Words out;
    for (const std::string_view word : zh::Segmenter::builtin().cut(text))
        out.emplace_back(word);
    return out;
}

// Sentences built from dictionary words, random characters (unknown words for the model), ASCII
// words and numbers, punctuation and white space, and characters just outside the segmenter's range.
std::vector<std::string> generated_sentences()
{
    // No piece may hold a line feed or the byte 0x1F: jieba_words writes one sentence a line and
    // splits the answer on 0x1F, so either would shift or break up the words compared.
    const std::vector<std::string> pieces = {
        "我们", "今天", "北京", "清华大学", "的", "了", "是", "在", "中国", "人民", "银行", "一个", "研究生",
        "命", "起源", "结婚", "和", "尚未", "他", "来到", "网易", "杭研", "大厦", "小明", "硕士", "毕业于",
        "中国科学院", "计算所", "后", "日本", "京都", "大学", "深造", "，", "。", "？", "、", " ", "　",
        "iPhone", "2024", "3.14%", "C++", "a-b", "x_y", "\u9FD6", "\u9FFF", "😀", "\t", "Ⅻ", "１２",
    };
    // A fixed seed gives the same sentences on each run with the same standard library, so the
    // index in a failure message can be looked up again.
    std::mt19937 random(19);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> kind(0, 3), length(1, 24), han(0x4E00, 0x9FA5);
    std::vector<std::string> out;
    for (int s = 0; s < 300; ++s) {
        std::string sentence;
        for (int n = length(random); n > 0; --n) {
            // About one draw in four is a random character, the rest come from the list; a
            // sentence has 1 to 24 draws and is never empty.
            if (kind(random) == 0)
                internal::append_utf8(sentence, static_cast<char32_t>(han(random)));
            else
                sentence += pieces[piece(random)];
        }
        out.push_back(sentence);
    }
    return out;
}

// jieba's own words for each sentence, run once for the whole list with its cache in a folder of ours.
std::vector<Words> jieba_words(const std::vector<std::string>& sentences)
{
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
    // string then holds the folder's real name.
    std::string pattern = (fs::temp_directory_path() / "fendrel-jieba-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return {};
    const fs::path dir = pattern;
    {
        // The inner block closes the stream, which flushes the sentences to disk before Python
        // opens the file.
        std::ofstream input(dir / "in.txt", std::ios::binary);
        for (const std::string& sentence : sentences)
            input << sentence << '\n';
    }
    // Opening with newline='\n' keeps Python from translating line ends, and line[:-1] drops just
    // the line feed added above. Log level 60 lies above Python's highest standard level, 50, so
    // jieba prints no messages.
    const std::string script =
        "import sys, jieba\n"
        "jieba.setLogLevel(60)\n"
        "jieba.dt.tmp_dir = sys.argv[1]\n"
        "with open(sys.argv[1] + '/in.txt', encoding='utf-8', newline='\\n') as f, "
        "open(sys.argv[1] + '/out.txt', 'w', encoding='utf-8', newline='\\n') as out:\n"
        "    for line in f:\n"
        "        out.write('\\x1f'.join(jieba.cut(line[:-1], HMM=True)) + '\\n')\n";
    {
        std::ofstream program(dir / "cut.py");
        program << script;
    }
    const std::string command = "/usr/bin/python3 '" + (dir / "cut.py").string() + "' '" + dir.string() + "'";
    std::vector<Words> out;
    // A failed run leaves the list empty, which the caller notices by its size; the folder is
    // removed below in either case.
    if (std::system(command.c_str()) == 0) {
        std::ifstream answers(dir / "out.txt", std::ios::binary);
        for (std::string line; std::getline(answers, line);) {
            Words words;
            std::stringstream split(line);
            for (std::string word; std::getline(split, word, '\x1f');)
                words.push_back(word);
            out.push_back(words);
        }
    }
    fs::remove_all(dir);
    return out;
}

TEST(Segmenter, KnownSentences)
{
    // An empty text gives no words at all, not one empty word, and a CR LF pair stays together as
    // a single word.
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

TEST(Segmenter, WordsCoverTheTextExactly)
{
    // The bytes 0xFF and 0xFE are not valid UTF-8; they have to come back unchanged, neither
    // dropped nor replaced.
    const std::string text = "他来到了网易杭研大厦\xff\xfe，iPhone 3.14%";
    std::string joined;
    for (const std::string& word : cut(text))
        joined += word;
    EXPECT_EQ(joined, text);
}

TEST(Segmenter, AgreesWithJiebaOnGeneratedSentences)
{
    const std::vector<std::string> sentences = generated_sentences();
    const std::vector<Words> expected = jieba_words(sentences);
    // Equal sizes make expected[i] valid for each index below. Where Python or jieba is absent the
    // test fails here instead of passing with nothing compared.
    ASSERT_EQ(expected.size(), sentences.size()) << "python3-jieba did not answer";
    std::size_t differing = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const Words ours = cut(sentences[i]);
        // The count goes up only for a sentence that differs, and it goes on after the fifth, so
        // the total is right while the output stays short.
        if (ours != expected[i] && ++differing <= 5)
            ADD_FAILURE() << "sentence " << i << ": " << sentences[i];
    }
    EXPECT_EQ(differing, 0u);
}

} // namespace
} // namespace fendrel_tts
