// English text to phonemes against Debian's libespeak-ng on the same 50,000-word text in the same
// process (espeak_TextToPhonemes in IPA, no audio made: the espeak-ng program synthesises speech as
// well, even with --ipa, so it would time more than the phonemes), and the cost of the first call
// of a process (the pronouncing dictionary and the segmenter read from their built-in tables).
// Ends with the FIGURE lines.
#include <benchmark/benchmark.h>
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fendrel_tts/src/g2p.h"
#include "first_call.h"
#include "reporter.h"

namespace {

constexpr std::size_t word_count = 50'000;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "g2p_bench: %s\n", why.c_str());
    std::exit(1);
}

// Sentences of 6 to 20 words drawn from common words, some names and some words no dictionary
// has, each starting with a capital and ending in a mark, as read-aloud would hand them over.
std::vector<std::string> sentences()
{
    // clang-format off
    const std::vector<std::string> words = {
        "the", "of", "and", "to", "a", "in", "is", "it", "you", "that", "he", "was", "for", "on", "are", "with",
        "as", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by", "word", "but", "what",
        "some", "we", "can", "out", "other", "were", "all", "there", "when", "up", "use", "your", "how", "said",
        "an", "each", "she", "which", "do", "their", "time", "if", "will", "way", "about", "many", "then", "them",
        "write", "would", "like", "so", "these", "her", "long", "make", "thing", "see", "him", "two", "has", "look",
        "more", "day", "could", "go", "come", "did", "number", "sound", "no", "most", "people", "my", "over",
        "know", "water", "than", "call", "first", "who", "may", "down", "side", "been", "now", "find", "government",
        "information", "development", "understanding", "particularly", "environmental", "responsibility",
        "London", "Mary", "Einstein", "quickly", "weather", "through", "thought", "although", "children",
        "computer", "keyboard", "selection", "reading", "aloud", "history", "dictation", "clipboard",
        "zorblat", "fenwickish", "quandrix",
    };
    // clang-format on
    std::mt19937 random(50'000);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> length(6, 20), mark(0, 9);
    std::vector<std::string> out;
    for (std::size_t total = 0; total < word_count;) {
        std::string sentence;
        const int n = std::min<int>(length(random), static_cast<int>(word_count - total));
        for (int i = 0; i < n; ++i) {
            std::string word = words[pick(random)];
            if (i == 0)
                word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            sentence += word;
            sentence += i + 1 == n ? (mark(random) == 0 ? "?" : ".") : (mark(random) == 0 ? ", " : " ");
        }
        total += static_cast<std::size_t>(n);
        out.push_back(sentence);
    }
    return out;
}

std::vector<std::string> text;

void BM_g2p_text(benchmark::State& state)
{
    for (auto _ : state) {
        for (const std::string& sentence : text) {
            auto phonemes = fendrel_tts::g2p::g2p(sentence, fendrel_tts::g2p::ModelVersion::V10);
            benchmark::DoNotOptimize(phonemes);
        }
    }
}

// The phonemes of each sentence, one clause per call (the library stops at commas and full stops).
std::size_t espeak_phonemes(const std::string& sentence)
{
    std::size_t bytes = 0;
    const void* rest = sentence.c_str();
    while (rest != nullptr) {
        const char* phonemes = espeak_TextToPhonemes(&rest, espeakCHARS_UTF8, espeakPHONEMES_IPA);
        if (phonemes != nullptr)
            bytes += std::strlen(phonemes);
    }
    return bytes;
}

void BM_espeak_text(benchmark::State& state)
{
    for (auto _ : state) {
        for (const std::string& sentence : text)
            benchmark::DoNotOptimize(espeak_phonemes(sentence));
    }
}

// Both the same way, in random order so that both see the same machine.
BENCHMARK(BM_g2p_text)->Apply(talvine::bench::fastest_of_five_passes);
BENCHMARK(BM_espeak_text)->Apply(talvine::bench::fastest_of_five_passes);

// The library with American English (the pronouncing dictionary's), made to hand phonemes back
// and never to play: nothing is synthesised here.
void start_espeak()
{
    if (espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0)
        fail("libespeak-ng did not start (scripts/bootstrap installs it)");
    if (espeak_SetVoiceByName("en-us") != EE_OK)
        fail("libespeak-ng has no en-us voice");
    if (espeak_phonemes(text.front()) == 0)
        fail("libespeak-ng gave no phonemes");
}

} // namespace

int main(int argc, char** argv)
{
    // The first call of a fresh process: English and Chinese, so both tables are read.
    const auto first_call = [] {
        const auto phonemes = fendrel_tts::g2p::g2p("Hello, 你好世界.", fendrel_tts::g2p::ModelVersion::V10);
        if (!phonemes)
            fail(phonemes.error().text());
    };
    if (talvine::bench::run_first_call(argc, argv, first_call))
        return 0;
    talvine::bench::initialize_interleaved(argc, argv);
    const auto first_ms = talvine::bench::median_first_call_ms();
    if (!first_ms)
        fail("the first-call run failed");
    text = sentences();
    start_espeak();

    talvine::bench::AggregateReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    espeak_Terminate();
    const auto ours_ms = reporter.milliseconds("BM_g2p_text");
    const auto espeak_ms = reporter.milliseconds("BM_espeak_text");
    if (!ours_ms || !espeak_ms)
        fail("the benchmarks did not run");
    const double ours_words_per_s = word_count / (*ours_ms / 1000.0);
    const double espeak_words_per_s = word_count / (*espeak_ms / 1000.0);
    std::fprintf(stderr, "%zu words: ours %.0f words/s, libespeak-ng %.0f words/s\n", word_count, ours_words_per_s,
                 espeak_words_per_s);
    std::printf("FIGURE g2p_vs_espeak %.1f x\n", ours_words_per_s / espeak_words_per_s);
    std::printf("FIGURE g2p_first_call_ms %.2f ms\n", *first_ms);
    return 0;
}
