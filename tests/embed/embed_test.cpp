// The embedding module's process-wide life on a real store and the tiny model: loading through
// the registry and the downloader, the worker thread, the start-up backfill with embedder_version,
// the provider choice, and the console lines (row ids, never texts). Scenarios that need the
// process-wide cells empty run in a fresh process of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embed/embed.h"
#include "extensions/download.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "tests/embed/embed_fixture.h"
#include "util/log.h"

namespace talvine::embed {
namespace {

using namespace test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using RowKind = db::RowKind;

std::vector<float> embedded(std::string_view text)
{
    const auto vector = embed_one(text);
    EXPECT_OK(vector);
    return vector.value_or(std::vector<float>{});
}

// What the downloader answers for the test provider while its folder is missing.
std::string downloader_error()
{
    const auto answer = extensions::download::ensure_provider(Globals::download());
    EXPECT_FALSE(answer);
    return answer ? std::string() : answer.error();
}

std::vector<util::LogLine> lines_on(const util::LogCapture& capture, util::Stream stream)
{
    std::vector<util::LogLine> out;
    for (const util::LogLine& line : capture.lines()) {
        if (line.stream == stream && line.tag == "embed")
            out.push_back(line);
    }
    return out;
}

TEST(EmbedOne, LoadsTheRegistryModelOnceAndKeepsIt)
{
    Globals& globals = Globals::get();
    install_model(globals.provider_dir());
    util::LogCapture capture;

    const std::vector<float> first = embedded("hello world");
    EXPECT_EQ(first, expected_embedding({tok_cls, tok_hello, tok_world, tok_sep}));
    const auto loaded = EMBEDDER.get();
    ASSERT_TRUE(loaded);

    // The files going away later changes nothing: the loaded model stays.
    fs::remove_all(globals.provider_dir());
    EXPECT_EQ(embedded("hello world"), first);
    EXPECT_EQ(EMBEDDER.get(), loaded);
    EXPECT_THAT(lines_on(capture, util::Stream::Err), IsEmpty());
}

TEST(EmbedOne, NoRegistryMeansNoProvider)
{
    in_fresh_process([] {
        const auto vector = embed_one("hello");
        ASSERT_FALSE(vector);
        EXPECT_EQ(vector.error(), "no embeddings provider in registry");
    });
}

TEST(EmbedOne, ProviderWithoutDownloadMeansNoProvider)
{
    in_fresh_process([] {
        Globals::set_registry({Globals::manifest("embed-test", {Globals::provider("embed-test", true, std::nullopt)})});
        (void)Globals::get();
        const auto vector = embed_one("hello");
        ASSERT_FALSE(vector);
        EXPECT_EQ(vector.error(), "no embeddings provider in registry");
    });
}

TEST(EmbedOne, FirstDefaultProviderWinsElseTheFirst)
{
    using extensions::Registry;
    const auto download_in = [](std::string dir) {
        extensions::manifest::DownloadSpec download = Globals::download();
        download.dir = std::move(dir);
        return download;
    };
    const Registry two_defaults{
        {Globals::manifest("embed-local", {Globals::provider("embed-local", true, download_in("a"))}),
         Globals::manifest("user", {Globals::provider("user-embed", true, download_in("b"))})}};
    ASSERT_TRUE(internal::embeddings_provider(two_defaults));
    EXPECT_EQ(internal::embeddings_provider(two_defaults)->id, "embed-local");

    const Registry later_default{{Globals::manifest("first", {Globals::provider("first", false, download_in("a"))}),
                                  Globals::manifest("second", {Globals::provider("second", true, download_in("b"))})}};
    EXPECT_EQ(internal::embeddings_provider(later_default)->id, "second");

    const Registry no_default{{Globals::manifest("first", {Globals::provider("first", false, download_in("a")),
                                                           Globals::provider("second", false, download_in("b"))})}};
    EXPECT_EQ(internal::embeddings_provider(no_default)->id, "first");

    extensions::manifest::ProviderDef speech = Globals::provider("stt-local", true, download_in("c"));
    speech.capability = "stt";
    const Registry none{{Globals::manifest("speech", {speech})}};
    EXPECT_EQ(internal::embeddings_provider(none), nullptr);
}

// With no model files and no way to fetch them: the download fails once, and while the wait after
// that failure runs the backfill skips and clears nothing and every job answers that failure at
// once, printed with the row id; once the files are there the next load succeeds.
TEST(EmbedOne, UnavailableModelFailsEveryJobUntilItLoads)
{
    in_fresh_process([] {
        Globals& globals = Globals::get();
        TempStore store;
        const std::string secret_text = "hello world my card is private";
        const std::string clip = store.clip(secret_text);
        ASSERT_OK(store->set_embedding(RowKind::Clip, clip, std::vector<float>{9, 9}));
        const std::string error = downloader_error();
        ASSERT_THAT(error, Not(IsEmpty()));
        const std::string waiting = error + " (next automatic download in 10 min)";

        util::LogCapture capture;
        const auto first = embed_one("hello");
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), waiting);

        internal::run_backfill(*store);
        EXPECT_THAT(
            lines_on(capture, util::Stream::Err),
            ElementsAre(util::LogLine{"embed", util::Stream::Err, "backfill skipped — model unavailable: " + waiting}));
        EXPECT_EQ(store.vector_of(RowKind::Clip, clip), (std::vector<float>{9, 9}));
        EXPECT_FALSE(store->get_setting(embedder_version_key).has_value());

        const std::string dictation = store.dictation(secret_text);
        embed_row_async(store.shared(), RowKind::Dictation, dictation, secret_text);
        ASSERT_TRUE(capture.wait_for_line(dictation, 60s));
        EXPECT_EQ(lines_on(capture, util::Stream::Err).back().text, dictation + ": " + waiting);
        EXPECT_THAT(capture.out() + capture.err(), Not(HasSubstr("private")));
        EXPECT_FALSE(EMBEDDER.get());

        install_model(globals.provider_dir());
        EXPECT_EQ(embedded("hello world"), expected_embedding({tok_cls, tok_hello, tok_world, tok_sep}));
        embed_row_async(store.shared(), RowKind::Dictation, dictation, secret_text);
        EXPECT_TRUE(eventually([&] { return !store.vector_of(RowKind::Dictation, dictation).empty(); }));
    });
}

// A model host that refuses while a row comes every minute for an hour: the backfill's run at
// start and two more, 10 and then 20 minutes after each failure, reach it; every other job fails
// at once with the last failure and its row keeps no vector. Once the host serves the model, the
// first job after the next wait embeds its row, and the next start's backfill embeds the others.
TEST(EmbedOne, AMissingModelIsFetchedOnlyAfterEachFailuresWait)
{
    in_fresh_process([] {
        auto server = test::HttpServer::start();
        ASSERT_NE(server, nullptr);
        server->route("/m/model.onnx", {{.status = 503}});
        extensions::manifest::DownloadSpec download = Globals::download();
        download.base_url = server->url("/m");
        download.files = {"model.onnx", "tokenizer.json"};
        Globals::set_registry({Globals::manifest("embed-test", {Globals::provider("embed-test", true, download)})});
        test::SkippingClock& clock = Globals::clock();
        TempStore store;
        util::LogCapture capture;
        const std::string error =
            "download " + server->url("/m/model.onnx") + " failed after 3 attempts: HTTP 503 Service Unavailable";

        internal::run_backfill(*store);
        EXPECT_EQ(server->hits("/m/model.onnx"), 3u);
        // A run takes 12 s of pauses, so the waits end at minutes 10 and 30 of the loop.
        std::vector<std::string> texts;
        std::vector<std::string> rows;
        const auto job_line = [&](std::size_t minute) {
            for (const util::LogLine& line : lines_on(capture, util::Stream::Err)) {
                if (line.text.starts_with(rows[minute - 1] + ": "))
                    return line.text.substr(rows[minute - 1].size() + 2);
            }
            return std::string("no line");
        };
        for (std::size_t minute = 1; minute <= 60; ++minute) {
            clock.advance(1min);
            texts.push_back("row " + std::to_string(minute));
            rows.push_back(store.clip(texts.back()));
            embed_row_async(store.shared(), RowKind::Clip, rows.back(), texts.back());
            ASSERT_TRUE(capture.wait_for_line(rows.back(), 60s)) << minute;
        }
        EXPECT_EQ(server->hits("/m/model.onnx"), 9u);
        EXPECT_EQ(job_line(5), error + " (next automatic download in 5 min)");
        EXPECT_EQ(job_line(10), error);
        EXPECT_EQ(job_line(11), error + " (next automatic download in 19 min)");
        EXPECT_EQ(job_line(30), error);
        EXPECT_EQ(job_line(60), error + " (next automatic download in 10 min)");
        for (const std::string& row : rows)
            EXPECT_TRUE(store.vector_of(RowKind::Clip, row).empty());

        server->route("/m/model.onnx", {{.body = file_bytes(fixture_model("tiny_embed"))}});
        server->route("/m/tokenizer.json", {{.body = tokenizer_file().dump()}});
        clock.advance(9min);
        const std::string waited = store.clip("minute 69");
        embed_row_async(store.shared(), RowKind::Clip, waited, "hello world");
        ASSERT_TRUE(capture.wait_for_line(waited, 60s));
        EXPECT_EQ(server->hits("/m/model.onnx"), 9u);

        clock.advance(1min);
        const std::string fetched = store.clip("minute 70");
        embed_row_async(store.shared(), RowKind::Clip, fetched, "hello world");
        ASSERT_TRUE(eventually([&] { return !store.vector_of(RowKind::Clip, fetched).empty(); }));
        EXPECT_EQ(server->hits("/m/model.onnx"), 10u);
        EXPECT_TRUE(store.vector_of(RowKind::Clip, rows.front()).empty());

        internal::run_backfill(*store);
        for (std::size_t k = 0; k < rows.size(); ++k)
            EXPECT_EQ(store.vector_of(RowKind::Clip, rows[k]), embedded(texts[k]));
    });
}

TEST(EmbedAndStore, StoresTheVectorOfTheFirst1024Characters)
{
    install_model(Globals::get().provider_dir());
    TempStore store;
    std::string text;
    while (text.size() < 1020)
        text += "hello ";
    text += "the quick brown fox jumps over the lazy dog ";
    while (text.size() < 5000)
        text += "cafe ";
    ASSERT_EQ(text.substr(1020, 4), "the ");
    const std::string clip = store.clip(text);
    const std::string dictation = store.dictation("lazy dog");

    embed_and_store(*store, RowKind::Clip, clip, text);
    embed_and_store(*store, RowKind::Dictation, dictation, "lazy dog");

    const std::vector<float> stored = store.vector_of(RowKind::Clip, clip);
    EXPECT_EQ(stored, embedded(text.substr(0, max_row_chars)));
    EXPECT_NE(stored, embedded(text));
    EXPECT_EQ(store.vector_of(RowKind::Dictation, dictation), embedded("lazy dog"));

    // Counted in Unicode scalar values, not bytes: "é" is two bytes and one character.
    std::string accented;
    for (std::size_t k = 0; k < max_row_chars; ++k)
        accented += "é";
    embed_and_store(*store, RowKind::Clip, clip, accented + " hello");
    EXPECT_EQ(store.vector_of(RowKind::Clip, clip), embedded(accented));
}

TEST(Worker, EmbedsQueuedRowsIntoItsFirstStore)
{
    in_fresh_process([] {
        install_model(Globals::get().provider_dir());
        TempStore store;
        TempStore other;
        util::LogCapture capture;
        const std::vector<std::pair<RowKind, std::string>> texts = {{RowKind::Clip, "hello world"},
                                                                    {RowKind::Dictation, "the quick brown fox"},
                                                                    {RowKind::Clip, "lazy dog"},
                                                                    {RowKind::Clip, "cafe"}};
        std::vector<std::string> ids;
        for (const auto& [kind, text] : texts)
            ids.push_back(kind == RowKind::Clip ? store.clip(text) : store.dictation(text));

        // The first call's store is the worker's for good; later calls' stores are only released.
        std::vector<std::jthread> first_calls;
        for (std::size_t k = 0; k < texts.size(); ++k)
            first_calls.emplace_back(
                [&, k] { embed_row_async(store.shared(), texts[k].first, ids[k], texts[k].second); });
        first_calls.clear();
        const std::string late = store.clip("fox");
        embed_row_async(other.shared(), RowKind::Clip, late, "fox");

        ASSERT_TRUE(eventually([&] { return !store.vector_of(RowKind::Clip, late).empty(); }));
        for (std::size_t k = 0; k < texts.size(); ++k) {
            SCOPED_TRACE(texts[k].second);
            EXPECT_EQ(store.vector_of(texts[k].first, ids[k]), embedded(texts[k].second));
        }
        EXPECT_TRUE(WORKER.get());
        EXPECT_THAT(capture.lines(), IsEmpty());
    });
}

class Backfill : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_model(Globals::get().provider_dir());
        m_hello = m_store.clip("hello world");
        m_fox = m_store.clip("the quick brown fox");
        m_image = m_store.image();
        m_dog = m_store.dictation("lazy dog");
    }

    void expect_embedded()
    {
        EXPECT_EQ(m_store.vector_of(RowKind::Clip, m_hello), embedded("hello world"));
        EXPECT_EQ(m_store.vector_of(RowKind::Clip, m_fox), embedded("the quick brown fox"));
        EXPECT_EQ(m_store.vector_of(RowKind::Dictation, m_dog), embedded("lazy dog"));
        EXPECT_TRUE(m_store.vector_of(RowKind::Clip, m_image).empty());
    }

    TempStore m_store;
    std::string m_hello, m_fox, m_image, m_dog;
    const std::vector<float> m_stale = {9, 9};
};

TEST_F(Backfill, VersionChangeClearsAndRecomputesEverything)
{
    for (const std::optional<std::string>& version :
         {std::optional<std::string>(), std::optional<std::string>("embed-text-v1")}) {
        SCOPED_TRACE(version.value_or("absent"));
        if (version) {
            ASSERT_OK(m_store->set_setting(embedder_version_key, *version));
        }
        ASSERT_OK(m_store->set_embedding(RowKind::Clip, m_hello, m_stale));
        ASSERT_OK(m_store->set_embedding(RowKind::Dictation, m_dog, m_stale));
        util::LogCapture capture;

        internal::run_backfill(*m_store);

        expect_embedded();
        EXPECT_EQ(m_store->get_setting(embedder_version_key), "embed-text-v2");
        EXPECT_THAT(capture.lines(), IsEmpty());
    }
}

TEST_F(Backfill, CurrentVersionOnlyFillsRowsWithoutVector)
{
    ASSERT_OK(m_store->set_setting(embedder_version_key, embedder_version));
    ASSERT_OK(m_store->set_embedding(RowKind::Clip, m_hello, m_stale));

    internal::run_backfill(*m_store);

    EXPECT_EQ(m_store.vector_of(RowKind::Clip, m_hello), m_stale);
    EXPECT_EQ(m_store.vector_of(RowKind::Clip, m_fox), embedded("the quick brown fox"));
    EXPECT_EQ(m_store.vector_of(RowKind::Dictation, m_dog), embedded("lazy dog"));
    EXPECT_TRUE(m_store.vector_of(RowKind::Clip, m_image).empty());
}

TEST_F(Backfill, SpawnedThreadRunsItOnItsOwnStoreHandle)
{
    ASSERT_OK(spawn_backfill(m_store.shared()));
    ASSERT_TRUE(eventually([&] { return m_store->get_setting(embedder_version_key) == embedder_version; }));
    expect_embedded();
}

// The process exiting while the worker runs the model and stores vectors: ONNX Runtime and
// SQLCipher tear themselves down at exit, and the worker, with the cells it reads, must not run
// into that or into freed process-wide state.
TEST(EmbedExit, TheProcessExitsCleanlyWhileAWorkerEmbeds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child ends with its store still open, so its folders go under one of the parent's, which
    // the parent removes. The child runs this body afresh and makes its own inside the parent's.
    const TempDir scratch("embed-exit");
    const char* const old_tmpdir = std::getenv("TMPDIR");
    const std::string kept = old_tmpdir ? old_tmpdir : "";
    setenv("TMPDIR", scratch.path().c_str(), 1);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(
            {
                install_model(Globals::get().provider_dir());
                auto* store = new TempStore; // outlives the worker, which never stops
                const std::string id = store->clip("hello world");
                (void)embedded("warm up");
                std::thread([store, id] {
                    for (;;)
                        embed_and_store(**store, RowKind::Clip, id, "the quick brown fox");
                }).detach();
                std::this_thread::sleep_for(30ms);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    if (old_tmpdir)
        setenv("TMPDIR", kept.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace
} // namespace talvine::embed
