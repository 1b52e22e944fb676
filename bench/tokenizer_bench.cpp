// Loading tokenizer.json: the memory a load holds at its peak over the file's size, for files of
// the shapes that cost the most (values the tokenizer never reads, and its long lists of entries
// as short as they come), the first at the 64 MiB bound, as a hostile download could make it;
// and the time a load of that file takes. Ends with the FIGURE line: the largest ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "embed/tokenizer.h"
#include "fendrel/allocation_probe.h"
#include "generated_dir.h"
#include "reporter.h"
#include "tests/support/temp_dir.h"

namespace {

using talvine::embed::internal::Tokenizer;

[[noreturn]] void fail(const std::string& why)
{
    talvine::bench::fail("tokenizer_bench", why);
}

// A BERT file with the lists at the marks, each filled with units up to about size bytes in all.
std::string bert_file(std::size_t size, const std::string& at, const std::function<std::string(std::size_t)>& unit)
{
    std::string text =
        R"({"unread":[@unread],"added_tokens":[{"id":0,"content":"[PAD]","special":true}@added],)"
        R"("normalizer":{"type":"BertNormalizer","unread":[@normalizer]},"pre_tokenizer":{"type":"BertPreTokenizer"},)"
        R"("post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]"}},)"
        R"({"Sequence":{"id":"A"}},{"SpecialToken":{"id":"[SEP]"}}],)"
        R"("special_tokens":{"[CLS]":{"ids":[2]},"[SEP]":{"ids":[3]}@specials}},)"
        R"("model":{"type":"WordPiece","vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"hello":4@vocab}}})";
    std::string filling;
    for (std::size_t k = 0; text.size() + filling.size() < size; ++k)
        filling += unit(k);
    // A list of the unread values holds no first entry to follow.
    if (at == "@unread" || at == "@normalizer")
        filling.erase(0, 1);
    for (const std::string mark : {"@unread", "@added", "@normalizer", "@specials", "@vocab"})
        text.replace(text.find(mark), mark.size(), mark == at ? filling : "");
    return text;
}

struct Shape {
    const char* name;
    std::string text;
};

std::vector<Shape> shapes()
{
    constexpr std::size_t bound = Tokenizer::max_file_bytes;
    constexpr std::size_t size = 8 << 20;
    const auto empty_object = [](std::size_t) { return std::string(",{}"); };
    return {
        {"empty objects under an unread key", bert_file(bound, "@unread", empty_object)},
        {"empty objects inside the normaliser", bert_file(size, "@normalizer", empty_object)},
        {"short vocabulary entries",
         bert_file(size, "@vocab", [](std::size_t k) { return ",\"t" + std::to_string(k) + "\":1"; })},
        {"unnamed special tokens",
         bert_file(size, "@specials", [](std::size_t k) { return ",\"t" + std::to_string(k) + "\":{}"; })},
        {"short added tokens",
         bert_file(size, "@added",
                   [](std::size_t k) { return ",{\"id\":1,\"content\":\"a" + std::to_string(k) + "\"}"; })},
    };
}

std::filesystem::path largest_file;

void BM_load_tokenizer_json(benchmark::State& state)
{
    for (auto _ : state) {
        auto tokenizer = Tokenizer::from_file(largest_file);
        benchmark::DoNotOptimize(tokenizer);
    }
}

BENCHMARK(BM_load_tokenizer_json)->Apply(talvine::bench::fastest_of_five_passes);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const talvine::test::TempDir dir("tokenizer-bench");
    const std::vector<Shape> files = shapes();
    double worst = 0.0;
    for (const Shape& shape : files) {
        const std::filesystem::path path = dir.path() / "tokenizer.json";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << shape.text;
        const std::size_t peak = talvine::test::peak_allocated_during([&] {
            if (!Tokenizer::from_file(path))
                fail(std::string("the file of ") + shape.name + " did not load");
        });
        const double ratio = static_cast<double>(peak) / static_cast<double>(shape.text.size());
        std::fprintf(stderr, "%s: %zu bytes, peak %.2f x\n", shape.name, shape.text.size(), ratio);
        worst = std::max(worst, ratio);
    }
    largest_file = dir.path() / "largest.json";
    std::ofstream(largest_file, std::ios::binary) << files.front().text;

    talvine::bench::AggregateReporter reporter("min");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (const auto fastest_ms = reporter.milliseconds("BM_load_tokenizer_json"))
        std::fprintf(stderr, "a load of the %zu MiB file: %.0f ms\n", Tokenizer::max_file_bytes >> 20, *fastest_ms);
    talvine::bench::print_figure("tokenizer_json_peak_vs_size", worst, "x");
    return 0;
}
