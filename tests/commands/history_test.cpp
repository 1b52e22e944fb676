// The history commands through the dispatcher against a real store: listing and keyword search,
// pinning, deleting, purging, editing, thumbnails, semantic search with the tiny embedding model,
// pasting, and the store's failures answered as their texts.
#include <atomic>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embed/embed.h"
#include "embed/embed_fixture.h"
#include "extensions/download.h"
#include "harness.h"
#include "media/media.h"
#include "search/search.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "support/instrumented.h"
#include "support/lasting_clock.h"
#include "support/skipping_clock.h"
#include "util/base64.h"

namespace talvine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Commands go through the dispatcher on the running shell, while the helpers write rows straight
// into the store behind it, so a test can set up data without relying on the command it checks.
// Each test has its own harness and so its own database.
class History : public ::testing::Test {
protected:
    // A shell that does not come up in time is a fatal failure inside start(), and a fatal failure
    // during SetUp keeps the test body from running.
    void SetUp() override { harness.start(); }

    // The same store that AppState holds, so a row inserted here is visible to the next command.
    db::Store& store() { return *harness.store; }

    // A text clip stored a minute after the one before.
    std::string clip(std::string text)
    {
        // The clock stands still unless moved. Advancing before the insert gives each clip its own
        // time, which the newest-first checks depend on: the first clip gets 1'700'000'060'000,
        // the next one 60'000 ms more.
        harness.store_clock.advance(std::chrono::minutes(1));
        auto inserted = store().insert_clip(text, std::nullopt, std::nullopt);
        EXPECT_OK(inserted);
        // A failed insert is recorded but does not stop the test; the caller then gets an empty
        // id.
        return inserted ? inserted->id : std::string();
    }

    // Shares the clock with clip(), so clips and dictations made in turn are also a minute apart.
    std::string dictation(std::string text)
    {
        harness.store_clock.advance(std::chrono::minutes(1));
        // The duration and the model are fixed because the listing test expects them back as
        // duration_ms and model.
        auto inserted = store().insert_dictation(text, 900, std::string("stt-cloud"));
        EXPECT_OK(inserted);
        return inserted ? inserted->id : std::string();
    }

    // A 3 × 2 image clip; its PNG and thumbnail are real.
    std::string image_clip(std::vector<std::uint8_t>* png_out = nullptr, std::vector<std::uint8_t>* thumb_out = nullptr)
    {
        // Four bytes for each of the six pixels, 24 in all.
        std::vector<std::uint8_t> rgba(3 * 2 * 4, 0x80);
        const auto png = media::rgba_to_png(3, 2, rgba);
        const auto thumb = media::rgba_to_thumb_png(3, 2, rgba);
        EXPECT_TRUE(png && thumb);
        harness.store_clock.advance(std::chrono::minutes(1));
        // The row has no text, which is why texts() has to show it by a placeholder.
        auto inserted = store().insert_image_clip(3, 2, *png, *thumb, std::nullopt);
        EXPECT_OK(inserted);
        // The encoded bytes are handed out so that a test can compare an answer with exactly what
        // was stored.
        if (png_out)
            *png_out = *png;
        if (thumb_out)
            *thumb_out = *thumb;
        return inserted ? inserted->id : std::string();
    }

    // The text of each row in the order answered. A rejected answer fails the test here and then
    // reads as an empty list, so an expected empty list cannot hide an error.
    static std::vector<std::string> texts(const platform::Answer& rows)
    {
        std::vector<std::string> out;
        EXPECT_OK(rows);
        // A null text becomes "<image>", because get<std::string>() throws on null.
        for (const auto& row : rows.value_or(json::array()))
            out.push_back(row["text"].is_null() ? "<image>" : row["text"].get<std::string>());
        return out;
    }

    // Built before SetUp and destroyed after the body; its destructor ends the shell's loop and
    // joins the thread.
    Harness harness;
};

TEST_F(History, ListsAndSearchesPinnedFirstThenNewestWithTheirLimits)
{
    clip("alpha one");
    // Stored second of three, so by time alone it would be listed in the middle; being first below
    // can come only from the pin.
    const std::string pinned = clip("beta pinned");
    clip("gamma one");
    // Fatal on failure, since the orders checked next rest on this pin.
    ASSERT_EQ(resolved(harness.call("set_pinned", {{"kind", "clip"}, {"id", pinned}, {"pinned", true}})), "null");

    EXPECT_THAT(texts(harness.call("list_clips")), ElementsAre("beta pinned", "gamma one", "alpha one"));
    // The limit cuts after sorting: the pinned clip takes one of the two places and "alpha one",
    // the oldest, drops out.
    EXPECT_THAT(texts(harness.call("list_clips", {{"limit", 2}})), ElementsAre("beta pinned", "gamma one"));
    EXPECT_THAT(texts(harness.call("search_clips", {{"q", "one"}})), ElementsAre("gamma one", "alpha one"));
    EXPECT_THAT(texts(harness.call("search_clips", {{"q", "one"}, {"limit", 1}})), ElementsAre("gamma one"));
    // The percent sign is searched for literally. Taken as an SQL LIKE wildcard it would match all
    // three clips.
    EXPECT_THAT(texts(harness.call("search_clips", {{"q", "%"}})), ElementsAre());

    dictation("first said");
    const std::string said = dictation("second said");
    // The clock has not moved since the second dictation, so its ts must equal now_ms() in the
    // record below. The char_count of 11 is "second" (6), a space and "said" (4).
    const auto listed = harness.call("list_dictations");
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 2u);
    // Every member of the record, in declaration order.
    EXPECT_EQ(listed->front().dump(), json({{"id", said},
                                            {"text", "second said"},
                                            {"duration_ms", 900},
                                            {"model", "stt-cloud"},
                                            {"ts", harness.store_clock.now_ms()},
                                            {"pinned", false},
                                            {"edited", false},
                                            {"char_count", 11}})
                                          .dump());
    EXPECT_THAT(texts(harness.call("search_dictations", {{"q", "first"}})), ElementsAre("first said"));
}

TEST_F(History, TheDefaultLimitIs200)
{
    // Inserted without moving the clock, since the test looks at counts and not at order. 203 rows
    // are three more than the default lets through.
    for (int i = 0; i < 203; ++i)
        ASSERT_OK(store().insert_clip("clip " + std::to_string(i), std::nullopt, std::nullopt));
    EXPECT_EQ(harness.call("list_clips").value().size(), 200u);
    // A negative limit means no limit, so all 203 rows come back.
    EXPECT_EQ(harness.call("list_clips", {{"limit", -1}}).value().size(), 203u);
    // Every row contains "clip", so the 200 here shows that search applies the same default as
    // listing.
    EXPECT_EQ(harness.call("search_clips", {{"q", "clip"}}).value().size(), 200u);
}

TEST_F(History, PinDeleteAndDeleteAllChangeTheRightTable)
{
    const std::string kept = clip("kept");
    const std::string gone = clip("gone");
    const std::string said = dictation("said");
    const std::string pinned_said = dictation("pinned said");

    // Unknown ids change nothing and are no error.
    EXPECT_EQ(resolved(harness.call("set_pinned", {{"kind", "clip"}, {"id", "no-such-id"}, {"pinned", true}})), "null");
    // Deleting an unknown id answers null just like a real deletion, so a page cannot tell from
    // the answer whether a row went.
    EXPECT_EQ(resolved(harness.call("delete_row", {{"kind", "dictation"}, {"id", "no-such-id"}})), "null");
    // A clip id given as a dictation touches nothing.
    EXPECT_EQ(resolved(harness.call("delete_row", {{"kind", "dictation"}, {"id", gone}})), "null");
    // Both clips are still there, the later one first.
    EXPECT_THAT(texts(harness.call("list_clips")), ElementsAre("gone", "kept"));

    EXPECT_EQ(resolved(harness.call("delete_row", {{"kind", "clip"}, {"id", gone}})), "null");
    EXPECT_THAT(texts(harness.call("list_clips")), ElementsAre("kept"));

    ASSERT_EQ(resolved(harness.call("set_pinned", {{"kind", "dictation"}, {"id", pinned_said}, {"pinned", true}})),
              "null");
    // The answer is the number of rows deleted: "said" goes, the pinned one stays, hence 1.
    EXPECT_EQ(resolved(harness.call("delete_all", {{"kind", "dictation"}, {"keepPinned", true}})), "1");
    EXPECT_THAT(texts(harness.call("list_dictations")), ElementsAre("pinned said"));
    // Without keepPinned the pin no longer protects the remaining row.
    EXPECT_EQ(resolved(harness.call("delete_all", {{"kind", "dictation"}, {"keepPinned", false}})), "1");
    EXPECT_THAT(texts(harness.call("list_dictations")), ElementsAre());
    // Emptying the dictations has left the clips alone.
    EXPECT_THAT(texts(harness.call("list_clips")), ElementsAre("kept"));
    (void)kept;
    (void)said;
}

TEST_F(History, PurgeDeletesUnpinnedClipsBeforeTheCutOffAndSaturates)
{
    // The purge counts its days back from the platform's clock, which is the real one here. The
    // store's clock is therefore set relative to the real time; its usual fixed start would make
    // every row look far older than intended.
    const std::int64_t now = util::system_clock().now_ms();
    // 86'400'000 is the number of milliseconds in a day.
    harness.store_clock.set_wall_ms(now - 3 * 86'400'000LL);
    ASSERT_OK(store().insert_clip("three days old", std::nullopt, std::nullopt));
    // One second younger than the first row but still beyond the two-day cut-off used below, so
    // its pin alone saves it.
    harness.store_clock.set_wall_ms(now - 3 * 86'400'000LL + 1000);
    const std::string pinned = store().insert_clip("pinned and old", std::nullopt, std::nullopt)->id;
    ASSERT_OK(store().set_pinned(db::RowKind::Clip, pinned, true));
    harness.store_clock.set_wall_ms(now - 60'000);
    ASSERT_OK(store().insert_clip("a minute old", std::nullopt, std::nullopt));
    // Also a minute old and unpinned, it would go in the last purge if purging reached dictations.
    ASSERT_OK(store().insert_dictation("a dictation", std::nullopt, std::nullopt));

    // A huge number of days saturates to the earliest cut-off instead of wrapping into the future.
    EXPECT_EQ(resolved(harness.call("purge_clips", {{"days", std::numeric_limits<std::int64_t>::max()}})), "0");
    // A cut-off four days back lies before the oldest clip, which is three days old.
    EXPECT_EQ(resolved(harness.call("purge_clips", {{"days", 4}})), "0");
    // With the cut-off two days back, the unpinned three-day-old clip goes. The pinned one is just
    // as old but stays, and the clip from a minute ago is too new.
    EXPECT_EQ(resolved(harness.call("purge_clips", {{"days", 2}})), "1");
    EXPECT_THAT(texts(harness.call("list_clips")), ElementsAre("pinned and old", "a minute old"));
    // A negative number moves the cut-off into the future: every unpinned clip goes.
    EXPECT_EQ(resolved(harness.call("purge_clips", {{"days", std::numeric_limits<std::int64_t>::min()}})), "1");
    // The 1 answered above was the minute-old clip; a pin holds even against a cut-off in the
    // future.
    EXPECT_THAT(texts(harness.call("list_clips")), ElementsAre("pinned and old"));
    EXPECT_THAT(texts(harness.call("list_dictations")), ElementsAre("a dictation"));
}

TEST_F(History, AnEditedDictationIsAnsweredAndKeepsItsFirstVector)
{
    const std::string id = dictation("the fox");
    const std::vector<float> vector = {0.6f, 0.8f};
    // Stored while the text is still "the fox", so the check after the edit can tell whether the
    // vector was dropped or replaced.
    ASSERT_OK(store().set_embedding(db::RowKind::Dictation, id, vector));

    const auto edited = harness.call("update_dictation_text", {{"id", id}, {"text", "the quick brown fox"}});
    ASSERT_OK(edited);
    EXPECT_EQ((*edited)["text"], "the quick brown fox");
    EXPECT_EQ((*edited)["edited"], true);
    // The count follows the new text: 3 + 5 + 5 + 3 letters and three spaces make 19.
    EXPECT_EQ((*edited)["char_count"], 19);
    // One entry with the same numbers means the edit neither removed the vector nor added a
    // second.
    const auto stored = store().all_embeddings(db::RowKind::Dictation);
    ASSERT_OK(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().second, vector);

    // Unlike pinning and deleting, an edit has to answer the row, so an unknown id is an error
    // here.
    EXPECT_EQ(rejection(harness.call("update_dictation_text", {{"id", "no-such-id"}, {"text", "x"}})),
              "sqlite: Query returned no rows");
}

TEST_F(History, ThumbnailsAreBase64OrNull)
{
    std::vector<std::uint8_t> thumb;
    const std::string image = image_clip(nullptr, &thumb);
    const std::string text = clip("plain text");
    // Both sides are JSON text, so the quotes around the base64 string are part of the comparison.
    EXPECT_EQ(resolved(harness.call("get_clip_thumb", {{"id", image}})), json(util::base64_encode(thumb)).dump());
    // A clip without an image and an id that does not exist give the same null.
    EXPECT_EQ(resolved(harness.call("get_clip_thumb", {{"id", text}})), "null");
    EXPECT_EQ(resolved(harness.call("get_clip_thumb", {{"id", "no-such-id"}})), "null");
}

TEST_F(History, PasteTextAnswersAtOnceThenPastesWhileTheMonitorIsPaused)
{
    // The window is shown first so that finding it hidden later proves the command hid it.
    ASSERT_OK(harness.memory.shell->show_window("main"));
    // Gives the pasteboard something to restore after the paste.
    harness.memory.pasteboard->copy_from_other_app(std::string("the user's text"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(resolved(harness.call("paste_text", {{"text", "pasted words"}})), "null");
    // Answered before the paste's first wait is over, with the window hidden and the monitor paused.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120ms * instrumented_slowdown);
    // The answer came first: no paste keystroke has been sent yet, though the hiding and the pause
    // are already done.
    EXPECT_EQ(harness.memory.journal->count("keys.paste_chord"), 0u);
    EXPECT_FALSE(harness.memory.shell->is_visible("main").value());
    EXPECT_TRUE(harness.state->clipboard_paused->load());

    // The paste runs on after the answer, so the test waits on the journal for the keystroke
    // instead of sleeping a fixed time.
    ASSERT_TRUE(harness.memory.journal->wait_for("keys.paste_chord", 1, patience));
    // The user's text comes back after the paste, and the pause ends 600 ms later.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The pause is lifted by other code in its own time, so it is polled. The deadline only ends
    // the loop; the check after it reports a pause that never ended.
    while (harness.state->clipboard_paused->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(harness.state->clipboard_paused->load());
    std::vector<std::string> written;
    // Every text written to the pasteboard in order, including the copy this test made itself.
    // That copy is the first of the three expected, followed by the pasted words and the restored
    // text.
    for (const auto& write : harness.memory.pasteboard->writes()) {
        if (const auto* text = std::get_if<std::string>(&write.content))
            written.push_back(*text);
    }
    EXPECT_THAT(written, ElementsAre("the user's text", "pasted words", "the user's text"));
}

TEST_F(History, PasteClipImageNeedsAStoredImage)
{
    ASSERT_OK(harness.memory.shell->show_window("main"));
    const std::string text = clip("no picture");
    // An existing text clip and an unknown id are refused with the same words.
    for (const std::string& id : {text, std::string("no-such-id")}) {
        EXPECT_EQ(rejection(harness.call("paste_clip_image", {{"id", id}})), "clip has no image");
        // The image is looked up before anything is touched: after a refusal the window is still
        // visible and the monitor still running.
        EXPECT_TRUE(harness.memory.shell->is_visible("main").value());
        EXPECT_FALSE(harness.state->clipboard_paused->load());
    }

    const std::string image = image_clip();
    ASSERT_EQ(resolved(harness.call("paste_clip_image", {{"id", image}})), "null");
    EXPECT_FALSE(harness.memory.shell->is_visible("main").value());
    EXPECT_TRUE(harness.state->clipboard_paused->load());
    // The image must be on the pasteboard before the keystroke, so once the keystroke is journaled
    // the write can be looked for.
    ASSERT_TRUE(harness.memory.journal->wait_for("keys.paste_chord", 1, patience));
    const auto writes = harness.memory.pasteboard->writes();
    const auto pasted =
        std::ranges::find_if(writes, [](const auto& w) { return std::holds_alternative<platform::Image>(w.content); });
    ASSERT_NE(pasted, writes.end());
    // The width is that of the 3 × 2 picture image_clip() stored.
    EXPECT_EQ(std::get<platform::Image>(pasted->content).width, 3u);
}

// Every store failure is answered as the store's own text, and nothing else happens.
TEST_F(History, StoreFailuresAreAnsweredAsTheirText)
{
    // The rows must exist before the triggers do their work: SQLite fires a trigger for each
    // affected row, so a statement that matches no row would succeed.
    const std::string id = clip("a clip");
    const std::string said = dictation("a dictation");
    harness.fail_writes("clips", "UPDATE");
    harness.fail_writes("clips", "DELETE");
    harness.fail_writes("dictations", "UPDATE");
    const std::string full = "sqlite: disk is full";
    EXPECT_EQ(rejection(harness.call("set_pinned", {{"kind", "clip"}, {"id", id}, {"pinned", true}})), full);
    EXPECT_EQ(rejection(harness.call("delete_row", {{"kind", "clip"}, {"id", id}})), full);
    // The clip is still there to be hit, because the pin and the deletion before this both failed.
    EXPECT_EQ(rejection(harness.call("delete_all", {{"kind", "clip"}, {"keepPinned", false}})), full);
    // Minus one day puts the cut-off in the future, so the clip qualifies and the DELETE reaches
    // the trigger.
    EXPECT_EQ(rejection(harness.call("purge_clips", {{"days", -1}})), full);
    EXPECT_EQ(rejection(harness.call("update_dictation_text", {{"id", said}, {"text", "x"}})), full);

    // Triggers cannot make a SELECT fail; renaming the tables away does, which covers the commands
    // that read.
    harness.sabotage("ALTER TABLE clips RENAME TO clips_gone");
    harness.sabotage("ALTER TABLE dictations RENAME TO dictations_gone");
    for (const auto& [command, args] :
         std::vector<std::pair<std::string, nlohmann::json>>{{"list_clips", {}},
                                                             {"search_clips", {{"q", "a"}}},
                                                             {"get_clip_thumb", {{"id", id}}},
                                                             {"paste_clip_image", {{"id", id}}}}) {
        // The empty braces for list_clips make a null JSON value, which is turned into the empty
        // object a command without arguments is sent.
        EXPECT_THAT(rejection(harness.call(command, args.is_null() ? nlohmann::json::object() : args)),
                    ::testing::StartsWith("sqlite: no such table: clips"))
            << command;
    }
    EXPECT_THAT(rejection(harness.call("list_dictations")), ::testing::StartsWith("sqlite: no such table: dictations"));
    // paste_clip_image failed while reading the clip, before it paused the monitor.
    EXPECT_FALSE(harness.state->clipboard_paused->load());
}

// The same fixture with the small embedding model in the harness's data folder, so searches by
// meaning can run.
class SemanticSearch : public History {
protected:
    void SetUp() override
    {
        // Installed before the shell starts, so the model is in place by the time start-up code or
        // a command looks for it. The harness is a member and already has its folder.
        test::install_model(harness.dir.path() / "models" / "embed-text");
        History::SetUp();
    }
};

TEST_F(SemanticSearch, ScoresEveryEmbeddedRowBestFirstAndCutsToTheLimit)
{
    // Embedded from the same words the command is given below, so a row storing this vector scores
    // 1.
    const auto query = embed::embed_one("quick fox");
    ASSERT_OK(query);
    // Rows with vectors of known scores against the query: the query itself, its opposite, a
    // vector of another length (score 0), and rows without a vector.
    std::vector<float> opposite = *query;
    // Negating every component turns the score of 1 into -1, the lowest in this set.
    for (float& x : opposite)
        x = -x;
    const std::string same = clip("same");
    const std::string other = clip("other");
    // Will get a vector of one component, which cannot be compared with the query's.
    const std::string short_one = clip("short");
    clip("never embedded");
    // Like the clip before it, this row has no vector and must be missing from the results, which
    // hold four rows out of six.
    image_clip();
    const std::string said = dictation("said");
    ASSERT_OK(store().set_embedding(db::RowKind::Clip, same, *query));
    ASSERT_OK(store().set_embedding(db::RowKind::Clip, other, opposite));
    ASSERT_OK(store().set_embedding(db::RowKind::Clip, short_one, std::vector<float>{1.0f}));
    ASSERT_OK(store().set_embedding(db::RowKind::Dictation, said, *query));

    // Expected scores are 1 for "same" and "said", 0 for "short" and -1 for "other". No row is
    // left out for a low or negative score.
    const auto all = harness.call("semantic_search", {{"query", "quick fox"}});
    ASSERT_OK(all);
    std::vector<std::string> ids;
    for (const auto& row : *all)
        ids.push_back(row["id"]);
    // Equal scores keep clips before dictations.
    EXPECT_THAT(ids, ElementsAre(same, said, short_one, other));
    EXPECT_EQ((*all)[2].dump(), json({{"id", short_one}, {"score", 0.0}}).dump());
    EXPECT_NEAR((*all)[0]["score"].get<double>(), 1.0, 1e-6);

    // Zero is taken literally and gives no rows; it does not mean the default or no limit.
    EXPECT_EQ(resolved(harness.call("semantic_search", {{"query", "quick fox"}, {"limit", 0}})), "[]");
    EXPECT_EQ(harness.call("semantic_search", {{"query", "quick fox"}, {"limit", 1}}).value().size(), 1u);
    // An explicit null behaves like a missing limit: all four embedded rows come back.
    EXPECT_EQ(harness.call("semantic_search", {{"query", "quick fox"}, {"limit", nullptr}}).value().size(), 4u);
}

TEST_F(History, SemanticSearchAnswersTheEmbeddingModelsError)
{
    // A model folder marked complete but without its files: the load fails at once.
    const auto dir = harness.dir.path() / "models" / "embed-text";
    std::filesystem::create_directories(dir);
    // With the marker present the folder counts as downloaded, so the search goes on to load the
    // model and meets the missing tokenizer.
    test::write_file(dir / ".complete", "ok");
    EXPECT_THAT(rejection(harness.call("semantic_search", {{"query", "fox"}})),
                ::testing::StartsWith("load tokenizer: "));
}

// Searches have a thread of their own: while 70 of them wait for the model, which the embedding
// worker has, sign-out is answered at once. Every search is answered: each one replaced by a
// newer one before it ran says so, and the one running and the newest run once the model is free.
// On a loaded machine the search thread may take up its first search only once all 70 are there,
// and then the newest is the one that runs.
TEST_F(SemanticSearch, SignOutIsAnsweredWithin50msWhile70SearchesRun)
{
    // Loads the model, so that EMBEDDER holds a value for the next line to take.
    ASSERT_OK(embed::embed_one("warm"));
    const auto embedder = embed::EMBEDDER.get();
    // The last fatal check before threads exist. From here until they are joined the checks are
    // EXPECT, since leaving the test early would destroy joinable threads and end the whole
    // process.
    ASSERT_TRUE(embedder);
    std::promise<void> held;
    std::promise<void> free_model;
    // Occupies the model until free_model is set, so any search that reaches it has to wait.
    std::thread worker([&] {
        (*embedder)->with([&](embed::Embedder&) {
            held.set_value();
            free_model.get_future().wait();
        });
    });
    // Without this wait a search could get to the model first and finish at once.
    held.get_future().wait();

    constexpr std::size_t searches = 70;
    // One slot for each thread, sized up front: no two threads write the same element, and the
    // test reads them only after the joins, so no lock is needed.
    std::vector<std::optional<platform::Answer>> answers(searches);
    std::atomic<std::size_t> answered = 0;
    std::vector<std::thread> pages;
    for (std::size_t i = 0; i < searches; ++i) {
        pages.emplace_back([&, i] {
            // 30 s instead of the usual patience, because the last searches also sit through the
            // polling below, which may itself take up to 10 s, before the model is freed.
            answers[i] = harness.memory.shell->invoke("main", "semantic_search", {{"query", "quick fox"}}, 30s);
            ++answered;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // At most two searches can still be open while the model is held, the running one and the
    // newest waiting one; the other 68 must already have been told they were replaced.
    while (answered < searches - 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(answered.load(), searches - 2);

    // Timed while the model is still held, so a sign-out queued behind the searches would not be
    // answered within the limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(resolved(harness.call("sign_out_now")), "null");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms * instrumented_slowdown);

    // Lets the worker go and with it the remaining searches; joining the pages before this would
    // leave them waiting for the model.
    free_model.set_value();
    worker.join();
    for (std::thread& page : pages)
        page.join();
    std::size_t replaced = 0;
    std::size_t found = 0;
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.has_value()) << "a search was never answered";
        // Two layers: the optional says whether an answer came, the expected inside it whether the
        // search succeeded.
        if (answer->has_value())
            ++found;
        else if (answer->error() == "replaced by a newer search")
            ++replaced;
    }
    // Any other error is counted in neither number and makes the sum fall short of 70.
    EXPECT_EQ(replaced + found, searches);
    // Either 68 replaced and two found, or 69 replaced and one found when the search thread began
    // after all had arrived.
    EXPECT_TRUE(found == 1 || found == 2) << found;
}

// Without its model a search is answered at once, while the model's download stalls and while
// the wait after its failure runs, so the page shows its keyword results at once.
class SemanticSearchWithoutModel : public ::testing::Test {
protected:
    // The order matters: the harness's constructor has pointed the model sources at a dead local
    // port, so the test server's address is set after it and before the shell starts.
    void SetUp() override
    {
        server = test::HttpServer::start();
        ASSERT_NE(server, nullptr);
        // The request hangs until release() and is then answered with 503, which gives the test
        // first a stalled and then a failed download.
        server->route("/embed-text/model.onnx", {{.status = 503, .hold = true}});
        extensions::set_model_sources_for_testing({server->base(), server->base()});
        harness.start();
    }

    // The error a search is answered with, checking that it came within 50 ms (plain build).
    std::string search_now()
    {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = harness.memory.shell->invoke("main", "semantic_search", {{"query", "fox"}}, patience);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms * instrumented_slowdown);
        // A search that unexpectedly succeeds comes back as "resolved with ...", which matches
        // neither expected error.
        return answer ? rejection(*answer) : "never answered";
    }

    // Outlives the test, as the platform does: the failed download still announces its error
    // through the platform once its wait has begun.
    test::SkippingClock& clock = test::lasting_clock<test::SkippingClock>();
    // Declared after the clock because its initializer takes the clock's address.
    Harness harness{{.clock = &clock}};
    // Empty until SetUp. As the last member it is destroyed first, before the harness.
    std::unique_ptr<test::HttpServer> server;
};

TEST_F(SemanticSearchWithoutModel, IsAnsweredWithin50msWhileTheDownloadStallsAndWhileItsWaitRuns)
{
    const extensions::manifest::DownloadSpec spec = *harness.registry->provider("embeddings", "embed-local")->download;
    // The backfill's download at start, stalled at its first request.
    extensions::download::ensure_provider_bg(spec);
    // Once the server has seen the request the download is certainly under way, so the search
    // below meets it stalled.
    ASSERT_TRUE(server->wait_for_hits("/embed-text/model.onnx", 1, patience));
    EXPECT_EQ(search_now(), "embedding model still downloading");

    server->release();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The failure is handled in the background after the release, so the test polls until the
    // download reports that it is waiting.
    while (!extensions::download::waiting_after_failure(spec) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const std::optional<std::string> waiting = extensions::download::waiting_after_failure(spec);
    ASSERT_TRUE(waiting.has_value());
    // During the wait a search is answered with the failure's own text instead of the "still
    // downloading" message.
    EXPECT_EQ(search_now(), *waiting);
    // The stalled request and two more after it: the download asked three times in all for this
    // file.
    EXPECT_EQ(server->hits("/embed-text/model.onnx"), 3u);
}

} // namespace
} // namespace talvine::test
