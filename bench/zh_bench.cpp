// Chinese tagged segmentation of the newer model's path against Debian's python3-jieba (posseg,
// HMM on) on the same 1 MB text with the same dictionary (the phrase list added), in the same run;
// and the first conversion of a process, which builds the phrase readings and the phrase
// segmenter. Ends with the FIGURE lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "fendrel_tts/src/g2p/v11.h"
#include "fendrel_tts/src/text.h"
#include "first_call.h"
#include "reporter.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::size_t text_bytes = 1'000'000;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "zh_bench: %s\n", why.c_str());
    std::exit(1);
}

// Lines of 10 to 40 pieces: phrases of the list, common single words, now and then a character no
// word holds, a number or a Latin word, with commas and a full stop.
std::vector<std::string> lines()
{
    const auto& phrases = fendrel_tts::g2p::v11::PhraseReadings::builtin();
    const std::vector<std::string> singles = {"的", "了", "是", "在", "我", "他", "她", "不", "一", "有",
                                              "这", "个", "们", "和", "就", "也", "要", "会", "说", "儿"};
    const std::vector<std::string> others = {"2024", "3.14%", "iPhone", "C++", "A股"};
    std::mt19937 random(1'000'000);
    std::uniform_int_distribution<std::size_t> phrase(0, phrases.size() - 1), single(0, singles.size() - 1),
        other(0, others.size() - 1);
    std::uniform_int_distribution<int> length(10, 40), kind(0, 19), han(0x4E00, 0x9FA5);
    std::vector<std::string> out;
    for (std::size_t total = 0; total < text_bytes;) {
        std::string line;
        for (int n = length(random); n > 0; --n) {
            const int k = kind(random);
            if (k < 10)
                line += phrases.phrase_at(phrase(random));
            else if (k < 16)
                line += singles[single(random)];
            else if (k < 17)
                fendrel_tts::internal::append_utf8(line, static_cast<char32_t>(han(random)));
            else if (k < 18)
                line += others[other(random)];
            else
                line += "，";
        }
        line += "。";
        total += line.size() + 1;
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> text;

void BM_zh_tagged_segmentation(benchmark::State& state)
{
    const auto& segmenter = fendrel_tts::g2p::v11::phrase_segmenter();
    for (auto _ : state) {
        for (const std::string& line : text) {
            auto words = segmenter.tag(line);
            benchmark::DoNotOptimize(words);
        }
    }
}

BENCHMARK(BM_zh_tagged_segmentation)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->Iterations(1)
    ->ComputeStatistics("min", [](const std::vector<double>& t) { return *std::min_element(t.begin(), t.end()); })
    ->ReportAggregatesOnly(true);

// python3-jieba tagging the same lines with the same dictionary: the seconds of the cutting alone,
// the dictionary's loading and the added phrases left out.
double jieba_seconds(const fs::path& dir)
{
    {
        std::ofstream phrases(dir / "phrases.txt", std::ios::binary);
        const auto& list = fendrel_tts::g2p::v11::PhraseReadings::builtin();
        for (std::size_t i = 0; i < list.size(); ++i)
            phrases << list.phrase_at(i) << '\n';
        std::ofstream program(dir / "tag.py");
        program << "import sys, time, jieba, jieba.posseg\n"
                   "jieba.setLogLevel(60)\n"
                   "d = sys.argv[1]\n"
                   "tk = jieba.Tokenizer()\n"
                   "tk.tmp_dir = d\n"
                   "tk.initialize()\n"
                   "with open(d + '/phrases.txt', encoding='utf-8') as f:\n"
                   "    for line in f:\n"
                   "        tk.add_word(line[:-1], tag='x')\n"
                   "tagger = jieba.posseg.POSTokenizer(tk)\n"
                   "with open(d + '/text.txt', encoding='utf-8', newline='\\n') as f:\n"
                   "    lines = [line[:-1] for line in f]\n"
                   "list(tagger.cut(lines[0]))\n"
                   "start = time.perf_counter()\n"
                   "for line in lines:\n"
                   "    for pair in tagger.cut(line):\n"
                   "        pass\n"
                   "print(time.perf_counter() - start)\n";
    }
    const std::string command = "/usr/bin/python3 '" + (dir / "tag.py").string() + "' '" + dir.string() + "'";
    FILE* child = ::popen(command.c_str(), "r");
    double seconds = 0;
    if (!child || std::fscanf(child, "%lf", &seconds) != 1)
        fail("python3-jieba did not answer (scripts/bootstrap installs it)");
    ::pclose(child);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    // The first conversion of a fresh process builds the phrase readings and the phrase segmenter.
    const auto first_call = [] {
        auto phonemes = fendrel_tts::g2p::v11::g2p("你好世界", fendrel_tts::g2p::v11::Erhua::On);
        benchmark::DoNotOptimize(phonemes);
    };
    if (talvine::bench::run_first_call(argc, argv, first_call))
        return 0;
    benchmark::Initialize(&argc, argv);
    const auto first_ms = talvine::bench::median_first_call_ms();
    if (!first_ms)
        fail("the first-call run failed");
    text = lines();
    std::size_t chars = 0;
    double jieba_s = 0;
    {
        const talvine::test::TempDir temp("zh-bench");
        const fs::path& dir = temp.path();
        {
            std::ofstream out(dir / "text.txt", std::ios::binary);
            for (const std::string& line : text) {
                out << line << '\n';
                chars += fendrel_tts::internal::scalars(line).size();
            }
        }
        jieba_s = jieba_seconds(dir);
    }

    talvine::bench::AggregateReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto ours_ms = reporter.milliseconds("BM_zh_tagged_segmentation");
    if (!ours_ms)
        fail("the benchmark did not run");
    const double ours_per_s = static_cast<double>(chars) / (*ours_ms / 1000.0);
    const double jieba_per_s = static_cast<double>(chars) / jieba_s;
    std::fprintf(stderr, "%zu characters: ours %.0f characters/s, python3-jieba %.0f characters/s\n", chars,
                 ours_per_s, jieba_per_s);
    std::printf("FIGURE zh_segment_vs_jieba %.1f x\n", ours_per_s / jieba_per_s);
    std::printf("FIGURE zh_first_call_ms %.2f ms\n", *first_ms);
    return 0;
}
