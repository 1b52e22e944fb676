// What the embedding and search tests share: temp folders and stores, a small BERT tokenizer file
// for the tiny generated models (tests/fixtures/make_tiny_embed.py) with the model's exact output
// recomputed here, the process-wide application handle and registry pointing at a models folder
// of this process, and a way to run a scenario in a fresh process.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/skipping_clock.h"
#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "db/store.h"
#include "extensions/registry.h"
#include "platform/memory/journal.h"
#include "platform/memory/keychain.h"
#include "platform/memory/platform.h"
#include "platform/memory/system.h"
#include "support/expected.h"
#include "util/clock.h"

namespace talvine::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A real encrypted store in a temp folder, keyed through the memory keychain.
class TempStore {
public:
    TempStore()
    {
        auto opened = db::Store::open(m_dir.path() / "talvine.db", db::OpenDeps{m_keychain, m_random, m_clock});
        EXPECT_OK(opened);
        if (opened)
            m_store = *opened;
    }

    db::Store& operator*() const { return *m_store; }
    db::Store* operator->() const { return m_store.get(); }
    const std::shared_ptr<db::Store>& shared() const { return m_store; }

    std::string clip(std::string_view text)
    {
        // Apart by a minute, so equal texts are two rows.
        m_clock.advance(std::chrono::minutes(1));
        auto inserted = m_store->insert_clip(std::string(text), std::nullopt, std::nullopt);
        EXPECT_OK(inserted);
        return inserted ? inserted->id : std::string();
    }

    std::string dictation(std::string_view text)
    {
        auto inserted = m_store->insert_dictation(text, std::nullopt, std::nullopt);
        EXPECT_OK(inserted);
        return inserted ? inserted->id : std::string();
    }

    std::string image()
    {
        const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
        auto inserted = m_store->insert_image_clip(2, 2, png, png, std::nullopt);
        EXPECT_OK(inserted);
        return inserted ? inserted->id : std::string();
    }

    std::vector<std::pair<std::string, std::vector<float>>> vectors(db::RowKind kind)
    {
        auto all = m_store->all_embeddings(kind);
        EXPECT_OK(all);
        return all.value_or(std::vector<std::pair<std::string, std::vector<float>>>{});
    }

    // The row's vector; empty when it has none.
    std::vector<float> vector_of(db::RowKind kind, const std::string& id)
    {
        for (auto& [row, vector] : vectors(kind)) {
            if (row == id)
                return vector;
        }
        return {};
    }

private:
    TempDir m_dir;
    util::ManualClock m_clock;
    std::shared_ptr<platform::memory::Journal> m_journal = std::make_shared<platform::memory::Journal>(m_clock);
    platform::memory::MemoryKeychain m_keychain{m_journal};
    platform::memory::MemorySecureRandom m_random{m_journal};
    std::shared_ptr<db::Store> m_store;
};

// ---- The tiny models and their tokenizer ----

inline fs::path fixture_model(std::string_view name)
{
    return fs::path(TALVINE_FIXTURES) / "embed" / (std::string(name) + ".onnx");
}

// The vocabulary of tokenizer_file(): ids below the tiny models' table size of 48.
enum : std::uint32_t {
    tok_pad,
    tok_unk,
    tok_cls,
    tok_sep,
    tok_hello,
    tok_world,
    tok_cafe,
    tok_the,
    tok_quick,
    tok_brown,
    tok_fox,
    tok_lazy,
    tok_dog,
};

inline Json tokenizer_file()
{
    const auto added = [](std::uint32_t id, const char* content) {
        return Json{{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
                    {"rstrip", false}, {"normalized", false}, {"special", true}};
    };
    // clang-format off
    return {
        {"version", "1.0"},
        {"truncation", {{"direction", "Right"}, {"max_length", 8}, {"strategy", "LongestFirst"}, {"stride", 0}}},
        {"padding", nullptr},
        {"added_tokens", {added(tok_pad, "[PAD]"), added(tok_unk, "[UNK]"), added(tok_cls, "[CLS]"), added(tok_sep, "[SEP]")}},
        {"normalizer",
         {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true}, {"strip_accents", nullptr},
          {"lowercase", true}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single",
           {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
            {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
            {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
          {"pair", Json::array()},
          {"special_tokens",
           {{"[CLS]", {{"id", "[CLS]"}, {"ids", {tok_cls}}, {"tokens", {"[CLS]"}}}},
            {"[SEP]", {{"id", "[SEP]"}, {"ids", {tok_sep}}, {"tokens", {"[SEP]"}}}}}}}},
        {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
        {"model",
         {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 100},
          {"vocab",
           {{"[PAD]", tok_pad}, {"[UNK]", tok_unk}, {"[CLS]", tok_cls}, {"[SEP]", tok_sep}, {"hello", tok_hello},
            {"world", tok_world}, {"cafe", tok_cafe}, {"the", tok_the}, {"quick", tok_quick}, {"brown", tok_brown},
            {"fox", tok_fox}, {"lazy", tok_lazy}, {"dog", tok_dog}}}}},
    };
    // clang-format on
}

// A model folder as a provider download leaves it.
inline void install_model(const fs::path& dir, std::string_view model = "tiny_embed",
                          const Json& tokenizer = tokenizer_file())
{
    fs::create_directories(dir);
    fs::copy_file(fixture_model(model), dir / "model.onnx", fs::copy_options::overwrite_existing);
    write_file(dir / "tokenizer.json", tokenizer.dump());
    write_file(dir / ".complete", "ok");
}

// The tiny model's row for one token: E[id] + mask × M + type × T, token type always 0.
inline std::vector<float> model_row(std::uint32_t id, std::uint32_t mask)
{
    std::vector<float> row;
    for (int j = 0; j < 5; ++j) {
        const float table = static_cast<float>((7 * static_cast<int>(id) + 3 * j) % 17 - 8) / 4.0f;
        const float mask_part = static_cast<float>(mask) * (static_cast<float>(j + 1) / 8.0f);
        row.push_back(table + mask_part + 0.0f);
    }
    return row;
}

// The embedding as defined: the mean of every row (sums in row order, times the float reciprocal of
// the row count), then divided by the square root of its float sum of squares.
inline std::vector<float> expected_embedding(const std::vector<std::uint32_t>& ids,
                                             const std::vector<std::uint32_t>& mask)
{
    std::vector<float> mean(5, 0.0f);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::vector<float> row = model_row(ids[i], mask[i]);
        for (std::size_t j = 0; j < mean.size(); ++j)
            mean[j] = mean[j] + row[j];
    }
    const float scale = 1.0f / static_cast<float>(ids.size());
    float sum = 0.0f;
    for (float& value : mean) {
        value = value * scale;
        const float square = value * value;
        sum = sum + square;
    }
    const float length = std::sqrt(sum);
    for (float& value : mean)
        value = value / length;
    return mean;
}

inline std::vector<float> expected_embedding(const std::vector<std::uint32_t>& ids)
{
    return expected_embedding(ids, std::vector<std::uint32_t>(ids.size(), 1));
}

inline float length_of(const std::vector<float>& vector)
{
    double sum = 0;
    for (const float value : vector)
        sum += static_cast<double>(value) * value;
    return static_cast<float>(std::sqrt(sum));
}

// ---- The process-wide cells ----

inline constexpr std::string_view provider_dir_name = "embed-test";

// APP_HANDLE (a memory platform on a skipping clock, whose data folder is a temp folder of this
// process) and REGISTRY (one "embeddings" provider) are set by the first call and kept for the
// process. The provider's file list is empty, so ensure_provider never downloads: a missing folder
// fails at once (and later calls answer that failure while its wait runs), and a folder made by
// install_model() is ready.
class Globals {
public:
    static Globals& get()
    {
        static Globals globals;
        s_made = &globals;
        return globals;
    }

    // For a process that leaves without static destructors: its data folder goes now.
    static void remove_data()
    {
        std::error_code ignored;
        if (s_made)
            fs::remove_all(s_made->m_data.path(), ignored);
    }

    fs::path provider_dir() const { return m_data.path() / "models" / std::string(provider_dir_name); }

    static extensions::manifest::DownloadSpec download()
    {
        extensions::manifest::DownloadSpec download;
        download.source = "url";
        download.dir = std::string(provider_dir_name);
        download.base_url = "http://127.0.0.1:9";
        return download;
    }

    static extensions::manifest::ProviderDef provider(std::string id, bool is_default,
                                                      std::optional<extensions::manifest::DownloadSpec> download)
    {
        extensions::manifest::ProviderDef provider;
        provider.capability = "embeddings";
        provider.id = std::move(id);
        provider.runtime = "onnx";
        provider.download = std::move(download);
        provider.is_default = is_default;
        return provider;
    }

    static extensions::manifest::Manifest manifest(std::string id,
                                                   std::vector<extensions::manifest::ProviderDef> providers)
    {
        extensions::manifest::Manifest manifest;
        manifest.id = std::move(id);
        manifest.name = manifest.id;
        manifest.version = "1.0.0";
        manifest.contributes.providers = std::move(providers);
        return manifest;
    }

    // The registry to publish, when a test needs another than the one provider.
    static void set_registry(std::vector<extensions::manifest::Manifest> manifests)
    {
        EXPECT_TRUE(extensions::REGISTRY.set(
            std::make_shared<const extensions::Registry>(extensions::Registry{std::move(manifests)})));
    }

    // The platform's clock, which download pauses and the waits after failed downloads follow.
    static SkippingClock& clock() { return get().m_clock; }

private:
    Globals()
    {
        m_platform = platform::memory::make_memory_platform({.data_dir = m_data.path(), .clock = &m_clock});
        APP_HANDLE.set(m_platform.app);
        if (!extensions::REGISTRY.get())
            set_registry({manifest("embed-test", {provider("embed-test", true, download())})});
    }

    static inline Globals* s_made = nullptr;
    SkippingClock m_clock;
    TempDir m_data;
    platform::memory::MemoryPlatform m_platform;
};

// Waits in real time until done() holds; false after the timeout. Generous, for loaded machines.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The child's failures, written where the parent shows them ("Actual msg"), then its exit.
[[noreturn]] inline void leave_fresh_process()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                         part.message());
    }
    std::fflush(nullptr);
    Globals::remove_data();
    // No static destructors: a detached worker may still be parked on its channel.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs body in a child started afresh from this test binary, so that the process-wide cells (the
// loaded model, the worker, the registry) start empty whatever ran before in this process. The
// child's failures fail the test.
inline void in_fresh_process(const std::function<void()>& body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            leave_fresh_process();
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace talvine::test
