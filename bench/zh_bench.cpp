// Chinese segmentation of the newer model's path against two peers on the same 1 MB text with the
// same dictionary (the phrase list added), in the same run: the tagged segmentation against
// Debian's python3-jieba (posseg, HMM on), and the plain cut against the native @node-rs/jieba
// (jieba-rs, HMM on), whose words are checked against ours; and the first conversion of a
// process, which reads the phrase readings and the phrase segmenter's tables. Ends with the FIGURE
// lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>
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

// One pass of the phrase segmenter over the text.
template <typename Cut>
void each_line(benchmark::State& state, Cut cut)
{
    const auto& segmenter = fendrel_tts::g2p::v11::phrase_segmenter();
    for (auto _ : state) {
        for (const std::string& line : text) {
            auto words = cut(segmenter, line);
            benchmark::DoNotOptimize(words);
        }
    }
}

void BM_zh_tagged_segmentation(benchmark::State& state)
{
    each_line(state, [](const auto& segmenter, const std::string& line) { return segmenter.tag(line); });
}

// The words alone, as the native peer finds them: it tags by looking each word of its plain cut
// up, without jieba's tagging model, so only the cut does the same work as ours.
void BM_zh_segmentation(benchmark::State& state)
{
    each_line(state, [](const auto& segmenter, const std::string& line) { return segmenter.cut(line); });
}

BENCHMARK(BM_zh_tagged_segmentation)->Apply(talvine::bench::fastest_of_five_passes);
BENCHMARK(BM_zh_segmentation)->Apply(talvine::bench::fastest_of_five_passes);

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

// python3-jieba's dictionary, which the built-in tables are made from (data/tables.cmake).
constexpr const char* jieba_dictionary = "/usr/lib/python3/dist-packages/jieba/dict.txt";

// The native peer has no add_word: its dictionary is python3-jieba's with each phrase given the
// frequency and tag that adding it gave ours, in place where the dictionary has the word and after
// it where not, and one more word no text holds, to bring its total up to ours (jieba's total grows
// by the whole new frequency of a word it already had).
void write_native_dictionary(const fs::path& file)
{
    const auto& segmenter = fendrel_tts::g2p::v11::phrase_segmenter();
    const auto& list = fendrel_tts::g2p::v11::PhraseReadings::builtin();
    std::unordered_set<std::string_view> pending;
    for (std::size_t i = 0; i < list.size(); ++i)
        pending.insert(list.phrase_at(i));
    std::ifstream in(jieba_dictionary, std::ios::binary);
    if (!in)
        fail(std::string("no ") + jieba_dictionary + " (scripts/bootstrap installs python3-jieba)");
    std::ofstream out(file, std::ios::binary);
    std::uint64_t total = 0;
    const auto put_phrase = [&](std::string_view phrase) {
        const std::uint32_t frequency = segmenter.frequency(phrase).value_or(0);
        out << phrase << ' ' << frequency << " x\n";
        total += frequency;
    };
    for (std::string line; std::getline(in, line);) {
        const std::string_view word = std::string_view(line).substr(0, line.find(' '));
        if (pending.erase(word) != 0) {
            put_phrase(word);
        } else {
            out << line << '\n';
            total += segmenter.frequency(word).value_or(0);
        }
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (pending.erase(list.phrase_at(i)) != 0)
            put_phrase(list.phrase_at(i));
    }
    if (segmenter.total() > total)
        out << "\uE000 " << segmenter.total() - total << " x\n";
}

// @node-rs/jieba cutting the same lines in a node process of its own (bench/zh_native_jieba.js),
// kept running so that its passes over the text take turns with ours on the same machine load.
class NativeJieba {
public:
    explicit NativeJieba(const fs::path& dir)
        : m_words(dir / "native-words.txt")
    {
        write_native_dictionary(dir / "native-dict.txt");
        const fs::path source = TALVINE_SOURCE_DIR;
        const std::vector<std::string> argv = {"node",
                                               (source / "bench/zh_native_jieba.js").string(),
                                               (source / ".deps").string(),
                                               (dir / "native-dict.txt").string(),
                                               (dir / "text.txt").string(),
                                               m_words.string()};
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            fail("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        const int spawned = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        if (spawned != 0)
            fail("node did not start (scripts/bootstrap installs it)");
        // A peer that died is told by its missing answer, not by a signal that ends this process.
        std::signal(SIGPIPE, SIG_IGN);
        m_requests = ::fdopen(to_child[1], "w");
        m_answers = ::fdopen(from_child[0], "r");
    }

    NativeJieba(const NativeJieba&) = delete;
    NativeJieba& operator=(const NativeJieba&) = delete;

    ~NativeJieba()
    {
        if (m_requests)
            std::fclose(m_requests);
        std::fclose(m_answers);
        if (m_pid != 0)
            ::waitpid(m_pid, nullptr, 0);
    }

    // The seconds of one pass over the text.
    double pass()
    {
        double seconds = 0;
        if (std::fputs("pass\n", m_requests) < 0 || std::fflush(m_requests) != 0 ||
            std::fscanf(m_answers, "%lf", &seconds) != 1)
            fail("@node-rs/jieba did not answer (scripts/bootstrap fetches it)");
        return seconds;
    }

    // Ends the process and answers how many lines it cut otherwise than ours.
    std::size_t differing_lines()
    {
        std::fclose(m_requests);
        m_requests = nullptr;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("@node-rs/jieba did not write its words");
        std::ifstream in(m_words, std::ios::binary);
        const auto& segmenter = fendrel_tts::g2p::v11::phrase_segmenter();
        std::size_t differing = 0;
        std::string theirs;
        for (const std::string& line : text) {
            if (!std::getline(in, theirs))
                fail("@node-rs/jieba gave fewer lines than it was given");
            std::string ours;
            for (const std::string_view word : segmenter.cut(line)) {
                if (!ours.empty())
                    ours += '\t';
                ours += word;
            }
            if (ours != theirs)
                ++differing;
        }
        return differing;
    }

private:
    fs::path m_words;
    pid_t m_pid = 0;
    FILE* m_requests = nullptr;
    FILE* m_answers = nullptr;
};

NativeJieba* native = nullptr;

void BM_zh_native_segmentation(benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime(native->pass());
}

BENCHMARK(BM_zh_native_segmentation)->Apply(talvine::bench::fastest_of_five_passes)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    // The first conversion of a fresh process reads the phrase readings and the phrase segmenter.
    const auto first_call = [] {
        auto phonemes = fendrel_tts::g2p::v11::g2p("你好世界", fendrel_tts::g2p::v11::Erhua::On);
        benchmark::DoNotOptimize(phonemes);
    };
    if (talvine::bench::run_first_call(argc, argv, first_call))
        return 0;
    talvine::bench::initialize_interleaved(argc, argv);
    const auto first_ms = talvine::bench::median_first_call_ms();
    if (!first_ms)
        fail("the first-call run failed");
    text = lines();
    std::size_t chars = 0;
    const talvine::test::TempDir temp("zh-bench");
    const fs::path& dir = temp.path();
    {
        std::ofstream out(dir / "text.txt", std::ios::binary);
        for (const std::string& line : text) {
            out << line << '\n';
            chars += fendrel_tts::internal::scalars(line).size();
        }
    }
    const double jieba_s = jieba_seconds(dir);
    NativeJieba native_peer(dir);
    native = &native_peer;

    talvine::bench::AggregateReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::size_t differing_lines = native_peer.differing_lines();
    const auto ours_ms = reporter.milliseconds("BM_zh_tagged_segmentation");
    const auto ours_cut_ms = reporter.milliseconds("BM_zh_segmentation");
    const auto native_ms = reporter.milliseconds("BM_zh_native_segmentation");
    if (!ours_ms || !ours_cut_ms || !native_ms)
        fail("the benchmarks did not run");
    const auto per_s = [&](double ms) { return static_cast<double>(chars) / (ms / 1000.0); };
    const double jieba_per_s = static_cast<double>(chars) / jieba_s;
    std::fprintf(stderr, "%zu characters: ours %.0f characters/s, python3-jieba %.0f characters/s\n", chars,
                 per_s(*ours_ms), jieba_per_s);
    std::fprintf(stderr,
                 "%zu characters cut: ours %.0f characters/s, @node-rs/jieba %.0f characters/s, %zu of %zu lines "
                 "cut otherwise\n",
                 chars, per_s(*ours_cut_ms), per_s(*native_ms), differing_lines, text.size());
    std::printf("FIGURE zh_segment_vs_jieba %.1f x\n", per_s(*ours_ms) / jieba_per_s);
    std::printf("FIGURE zh_segment_vs_native_jieba %.1f x\n", *native_ms / *ours_cut_ms);
    std::printf("FIGURE zh_first_call_ms %.2f ms\n", *first_ms);
    return 0;
}
