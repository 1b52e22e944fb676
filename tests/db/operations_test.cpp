// The store's operations on a real encrypted file: duplicate detection by content and time, the
// LIKE search and its escaping, limits and order, deletes and the purge boundary, settings,
// embedding blobs, image blobs, dictation edits, and two threads inserting the same text at once.
#include <algorithm>
#include <chrono>
#include <latch>
#include <map>
#include <regex>
#include <thread>

#include <gmock/gmock.h>

#include "store_fixture.h"
#include "support/expected.h"
#include "util/sha256.h"

namespace talvine::db {
namespace {

using test::OpenWorld;
using test::TempDir;
using test::inspect;
using test::scalar;
using test::exec;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Image blobs and hashes go in as bytes, so tests write them as readable text. The iterator pair
// converts each char to an unsigned byte and adds no terminator, so "png bytes" becomes exactly 9
// bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Each test gets its own directory, world and store, so nothing carries over from one to the next.
// The helpers record a failed insert and go on with a blank Clip, so a later check on its id may
// fail as a consequence.
class StoreOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = m_world.open(m_dir.path() / "talvine.db");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // m_store without checking it for null.
        ASSERT_OK(opened);
        m_store = *opened;
    }

    // A second connection on the same file, for what the store's operations do not show.
    internal::Connection& raw()
    {
        // Opened at first use and then kept for the whole test. It has to come after SetUp,
        // because opening the store in a fresh world is what puts the key in the keychain that
        // this connection reads with.
        if (!m_raw)
            m_raw = inspect(m_dir.path() / "talvine.db", *m_world.key());
        return *m_raw;
    }

    // Returns what the store answers, which is the earlier row when the text counts as a
    // duplicate. Callers compare ids to tell a new clip from an old one.
    Clip clip(std::string_view text)
    {
        auto inserted = m_store->insert_clip(std::string(text), std::nullopt, std::nullopt);
        EXPECT_OK(inserted);
        return inserted.value_or(Clip{});
    }

    // The size is fixed at 640 by 480, so only the two blobs vary between calls. Tests that do not
    // look at the thumbnail leave it at its default.
    Clip image(std::string_view png, std::string_view thumb = "thumb")
    {
        const auto full = bytes_of(png);
        const auto small = bytes_of(thumb);
        auto inserted = m_store->insert_image_clip(640, 480, full, small, std::nullopt);
        EXPECT_OK(inserted);
        return inserted.value_or(Clip{});
    }

    std::vector<std::string> clip_texts(std::int64_t limit = -1)
    {
        std::vector<std::string> texts;
        // The rows get a name of their own so that they outlive the temporary result while the
        // loop runs over them.
        const std::vector<Clip> clips = m_store->list_clips(limit).value();
        for (const Clip& c : clips)
            texts.push_back(c.text.value_or("<image>"));
        return texts;
    }

    // Moves the world's clock and waits for no real time. Lists sort by this time, so tests step
    // it between inserts whose order they check; two rows with the same ts would have no order to
    // rely on.
    void advance_ms(std::int64_t ms) { m_world.clock.advance(std::chrono::milliseconds(ms)); }

    TempDir m_dir;
    OpenWorld m_world;
    std::shared_ptr<Store> m_store;
    // Members are destroyed in reverse order, so this connection closes first, then the store, and
    // the directory with the database file goes last.
    std::unique_ptr<internal::Connection> m_raw;
};

TEST(StoreValues, HexHashAndJsonHaveTheirExactForms)
{
    // Two lower-case digits for each byte, with leading zeros kept: 0x0f gives "0f", not "f".
    EXPECT_EQ(util::hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
    EXPECT_EQ(util::hex(std::vector<std::uint8_t>{}), "");
    // The hash is SHA-256 cut to its first 16 bytes, written as 32 hex digits. Stored clips carry
    // it in text_hash, so a change of length or form would stop new clips from matching rows
    // already on disk.
    EXPECT_EQ(util::bytes_hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(util::bytes_hash(""), "e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_EQ(util::bytes_hash(bytes_of("abc")), util::bytes_hash("abc"));

    // Fields left unset must appear as null and not be dropped, and the comparison of the dumped
    // text also fixes the order of the keys.
    Clip c{.id = "i", .kind = "text", .text = "t", .ts = 5, .char_count = 1};
    EXPECT_EQ(to_json(c).dump(),
              R"({"id":"i","kind":"text","text":"t","source_app":null,"ts":5,"pinned":false,"redacted_reason":null,)"
              R"("char_count":1,"image_width":null,"image_height":null,"image_bytes":null})");
    Dictation d{.id = "i", .text = "t", .duration_ms = 1200, .ts = 5, .edited = true, .char_count = 1};
    EXPECT_EQ(to_json(d).dump(), R"({"id":"i","text":"t","duration_ms":1200,"model":null,"ts":5,"pinned":false,)"
                                 R"("edited":true,"char_count":1})");
    EXPECT_EQ(debug_name(RowKind::Clip), "Clip");
    EXPECT_EQ(debug_name(RowKind::Dictation), "Dictation");
}

TEST_F(StoreOps, AnInsertedClipCarriesAFreshIdTheClockTimeAndItsCounts)
{
    auto inserted = m_store->insert_clip("héllo wörld 👋", "Editor", "note");
    ASSERT_OK(inserted);
    // The pattern is that of a random UUID, version 4: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(inserted->id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << inserted->id;
    EXPECT_EQ(inserted->kind, "text");
    EXPECT_EQ(inserted->text, "héllo wörld 👋");
    EXPECT_EQ(inserted->source_app, "Editor");
    EXPECT_EQ(inserted->redacted_reason, "note");
    EXPECT_EQ(inserted->ts, m_world.clock.now_ms());
    // Code points are counted, not bytes: 5 + 1 + 5 + 1 + 1 = 13, while the same text takes 18
    // bytes in UTF-8 and 14 units in UTF-16.
    EXPECT_EQ(inserted->char_count, 13);
    EXPECT_FALSE(inserted->pinned);
    EXPECT_FALSE(inserted->image_width);
    EXPECT_EQ(scalar(raw(), "SELECT text_hash FROM clips"), util::bytes_hash("héllo wörld 👋"));
    // A new row starts with NULL here, which is different from an empty vector; that one is stored
    // as a blob of length 0.
    EXPECT_EQ(scalar(raw(), "SELECT typeof(embedding) FROM clips"), "null");

    // A wall clock before 1970 gives a negative time, which is stored as 0.
    m_world.clock.set_wall_ms(-5);
    EXPECT_EQ(clip("before the epoch").ts, 0);
}

// The same text again is the same clip while under 60,000 ms lie between the two times, in
// either direction (a clock moved back counts too).
TEST_F(StoreOps, TheSameTextWithinTheWindowIsTheSameClip)
{
    struct Case {
        std::int64_t later_ms;
        bool same;
    };
    // The limits are exclusive on both sides: 59,999 ms apart is still the same clip, 60,000 ms is
    // a new one, and the same holds with the sign turned round.
    const std::vector<Case> cases = {{0, true},       {59'000, true},  {59'999, true},  {60'000, false},
                                     {61'000, false}, {-59'999, true}, {-60'000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.later_ms);
        // Without this, a row left by the case before could be the newest one, and the first
        // insert here could match it or the count come out too high.
        ASSERT_OK(m_store->delete_all(RowKind::Clip, false));
        m_world.clock.set_wall_ms(1'700'000'000'000);
        const Clip first = clip("copied twice");
        m_world.clock.set_wall_ms(1'700'000'000'000 + c.later_ms);
        const Clip second = clip("copied twice");
        EXPECT_EQ(second.id == first.id, c.same);
        // A match returns the stored row with its time unchanged, so repeated copies do not extend
        // the window; it runs from the first insert.
        EXPECT_EQ(second.ts, c.same ? first.ts : first.ts + c.later_ms);
        EXPECT_EQ(m_store->list_clips(-1)->size(), c.same ? 1u : 2u);
    }
}

TEST_F(StoreOps, OnlyTheNewestClipIsComparedAndImagesNeverMatchText)
{
    clip("A");
    advance_ms(100);
    clip("B");
    advance_ms(100);
    // The first "A" is only 200 ms old, far inside the window, but "B" is now the newest row, so
    // this "A" is stored again.
    clip("A");
    EXPECT_THAT(clip_texts(), ElementsAre("A", "B", "A"));

    ASSERT_OK(m_store->delete_all(RowKind::Clip, false));
    advance_ms(100);
    // Image and text have identical bytes and lie 100 ms apart, so only their kind can keep them
    // from being taken for duplicates.
    image("same bytes");
    advance_ms(100);
    const Clip text = clip("same bytes");
    EXPECT_EQ(text.kind, "text");
    EXPECT_EQ(m_store->list_clips(-1)->size(), 2u);
}

TEST_F(StoreOps, TheSamePngWithinTheWindowIsTheSameImageClip)
{
    const Clip first = image("png bytes", "thumb one");
    EXPECT_EQ(first.kind, "image");
    EXPECT_FALSE(first.text);
    EXPECT_EQ(first.char_count, 0);
    EXPECT_EQ(first.image_width, 640);
    EXPECT_EQ(first.image_height, 480);
    // The length of the full image, "png bytes", which is 9 bytes.
    EXPECT_EQ(first.image_bytes, 9);

    advance_ms(59'999);
    // Only the full image decides a match. The other thumbnail does not make this a new clip, and
    // it does not replace the stored one either.
    const Clip again = image("png bytes", "another thumb");
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.ts, first.ts);
    EXPECT_EQ(m_store->get_clip_thumb(first.id).value(), bytes_of("thumb one"));

    // Now 60,000 ms since the first insert. The match in between left the time as it was, so the
    // window has ended and the same image makes a second row.
    advance_ms(1);
    EXPECT_NE(image("png bytes").id, first.id);
    EXPECT_EQ(m_store->list_clips(-1)->size(), 2u);
}

TEST_F(StoreOps, SearchIsLikeWithOnlyThePercentSignEscaped)
{
    for (const char* text : {"50% off", "500 off", "abc", "axc", "ac", "hello", "é", "xabc%", "abc\\", "abcd"}) {
        clip(text);
        advance_ms(1);
    }
    // An image has no text, and LIKE on NULL never matches. That is why even the empty query below
    // does not return this row.
    image("abc");

    struct Case {
        std::string query;
        std::vector<std::string> matches;
    };
    // The query is looked for anywhere in the text. In "50%" the sign is escaped, so "500 off"
    // does not match; "_" stays a wildcard for exactly one character, so "a_c" finds "axc" but not
    // "ac". SQLite's LIKE ignores case for ASCII letters only, so "HELLO" finds "hello" while "É"
    // does not find "é".
    const std::vector<Case> cases = {
        {"50%", {"50% off"}},
        {"a_c", {"abc", "axc", "xabc%", "abc\\", "abcd"}},
        {"HELLO", {"hello"}},
        {"É", {}},
        {"abc\\", {"xabc%"}}, // the backslash escapes the closing "%"
        {"\\_", {}},          // an escaped "_" is a literal underscore
        {"", {"50% off", "500 off", "abc", "axc", "ac", "hello", "é", "xabc%", "abc\\", "abcd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> found;
        const std::vector<Clip> rows = m_store->search_clips(c.query, -1).value();
        for (const Clip& row : rows)
            found.push_back(row.text.value_or("<image>"));
        // The expected texts stand in the order of insertion and results come newest first, so
        // only the set of rows is compared here.
        EXPECT_THAT(found, UnorderedElementsAreArray(c.matches));
    }

    ASSERT_OK(m_store->insert_dictation("Dictated 50% of it", std::nullopt, std::nullopt));
    ASSERT_OK(m_store->insert_dictation("dictated 500", std::nullopt, std::nullopt));
    auto dictations = m_store->search_dictations("50%", 10);
    ASSERT_OK(dictations);
    ASSERT_EQ(dictations->size(), 1u);
    EXPECT_EQ(dictations->front().text, "Dictated 50% of it");
    // Both dictations match when case is ignored, so the single row is the work of the limit.
    EXPECT_EQ(m_store->search_dictations("DICTATED", 1)->size(), 1u);
}

TEST_F(StoreOps, ListsPutPinnedFirstThenNewestAndHonourTheLimit)
{
    const Clip old_pinned = clip("old pinned");
    advance_ms(1000);
    clip("middle");
    advance_ms(1000);
    clip("newest");
    // The oldest clip is the one pinned, so it can come first only through its pin and not through
    // its time.
    ASSERT_OK(m_store->set_pinned(RowKind::Clip, old_pinned.id, true));

    struct Case {
        std::int64_t limit;
        std::vector<std::string> texts;
    };
    // A negative limit, whatever its size, means no limit, and 0 means no rows. The limit applies
    // after sorting, so a limit of 1 returns the pinned clip and not the newest.
    const std::vector<Case> cases = {
        {-1, {"old pinned", "newest", "middle"}},
        {-5, {"old pinned", "newest", "middle"}},
        {0, {}},
        {1, {"old pinned"}},
        {2, {"old pinned", "newest"}},
        {100, {"old pinned", "newest", "middle"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(clip_texts(c.limit), c.texts);
    }
    // All three texts contain an "e", so an empty result can only come from the limit of 0.
    EXPECT_EQ(m_store->search_clips("e", 0)->size(), 0u);
    EXPECT_EQ(m_store->search_clips("e", -1)->front().text, "old pinned");

    const auto a = m_store->insert_dictation("first", 1200, "osprine").value();
    advance_ms(10);
    const auto b = m_store->insert_dictation("second", std::nullopt, std::nullopt).value();
    EXPECT_EQ(a.duration_ms, 1200);
    EXPECT_EQ(a.model, "osprine");
    EXPECT_FALSE(b.duration_ms);
    // The older dictation is pinned, so the order by pin and the order by time disagree.
    ASSERT_OK(m_store->set_pinned(RowKind::Dictation, a.id, true));
    auto dictations = m_store->list_dictations(-1).value();
    ASSERT_EQ(dictations.size(), 2u);
    EXPECT_EQ(dictations[0].id, a.id);
    EXPECT_TRUE(dictations[0].pinned);
    EXPECT_EQ(dictations[1].id, b.id);
    EXPECT_EQ(m_store->list_dictations(0)->size(), 0u);
}

TEST_F(StoreOps, DeleteAllWithKeepPinnedLeavesThePinnedRows)
{
    for (const RowKind kind : {RowKind::Clip, RowKind::Dictation}) {
        SCOPED_TRACE(debug_name(kind));
        for (int i = 0; i < 8; ++i) {
            advance_ms(1);
            const std::string text = "row " + std::to_string(i);
            const std::string id =
                kind == RowKind::Clip ? clip(text).id : m_store->insert_dictation(text, std::nullopt, std::nullopt)->id;
            if (i < 3) {
                ASSERT_OK(m_store->set_pinned(kind, id, true));
            }
        }
        // The return value is the number of rows deleted: 8 rows with 3 pinned give 5, a repeat
        // finds nothing more to delete, and without keeping pins the last 3 go.
        EXPECT_EQ(m_store->delete_all(kind, true), 5u);
        EXPECT_EQ(m_store->delete_all(kind, true), 0u);
        EXPECT_EQ(m_store->delete_all(kind, false), 3u);
    }
}

TEST_F(StoreOps, OperationsOnAnUnknownIdSucceedAndChangeNothing)
{
    const Clip kept = clip("kept");
    const std::vector<float> vector = {1.0f};
    for (const RowKind kind : {RowKind::Clip, RowKind::Dictation}) {
        // A change that finds no row counts as success in these calls. Editing a dictation is
        // different: it has to return the row, so an unknown id is an error there.
        EXPECT_OK(m_store->set_pinned(kind, "no-such-id", true));
        EXPECT_OK(m_store->remove(kind, "no-such-id"));
        EXPECT_OK(m_store->set_embedding(kind, "no-such-id", vector));
        EXPECT_OK(m_store->clear_embeddings(kind));
    }
    auto clips = m_store->list_clips(-1).value();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].id, kept.id);
    EXPECT_FALSE(clips[0].pinned);

    ASSERT_OK(m_store->remove(RowKind::Clip, kept.id));
    EXPECT_TRUE(m_store->list_clips(-1)->empty());
}

TEST_F(StoreOps, PurgeDeletesUnpinnedClipsBelowTheCutoffOnly)
{
    const std::int64_t t = m_world.clock.now_ms();
    // Sets the clock to an absolute time, so each row gets exactly the ts that the cutoff is
    // compared with.
    auto at = [&](std::int64_t ts, std::string_view text) {
        m_world.clock.set_wall_ms(ts);
        return clip(text);
    };
    at(t - 2, "older");
    const Clip pinned = at(t - 1, "old but pinned");
    ASSERT_OK(m_store->set_pinned(RowKind::Clip, pinned.id, true));
    at(t - 1, "just below");
    at(t, "at the cutoff");
    at(t + 1, "after");
    // Well below the cutoff, so the dictation stays because of its table and not because of its
    // age.
    m_world.clock.set_wall_ms(t - 10);
    ASSERT_OK(m_store->insert_dictation("dictations are never purged", std::nullopt, std::nullopt));

    // The cutoff itself is excluded: "older" at t - 2 and "just below" at t - 1 go, while the row
    // at exactly t stays. The pinned row shares t - 1 with a deleted one, so only its pin saves
    // it.
    EXPECT_EQ(m_store->purge_clips_older_than(t), 2u);
    EXPECT_THAT(clip_texts(), ElementsAre("old but pinned", "after", "at the cutoff"));
    EXPECT_EQ(m_store->list_dictations(-1)->size(), 1u);
}

TEST_F(StoreOps, SettingsAreUpsertedAndAbsentKeysReadAsNone)
{
    EXPECT_EQ(m_store->get_setting("tts_speed"), std::nullopt);
    ASSERT_OK(m_store->set_setting("tts_speed", "1.25"));
    ASSERT_OK(m_store->set_setting("tts_speed", "1.5"));
    // An empty value is a value: it must read back as "" and not as the none of a key that was
    // never set.
    ASSERT_OK(m_store->set_setting("tts_voice", ""));
    EXPECT_EQ(m_store->get_setting("tts_speed"), "1.5");
    EXPECT_EQ(m_store->get_setting("tts_voice"), "");
    // The second write replaced the first in place; there is no second row for the key.
    EXPECT_EQ(scalar(raw(), "SELECT count(*) FROM settings WHERE key = 'tts_speed'"), "1");

    // A value that is no text (written by someone else) reads as none, never as an error.
    exec(raw(), "INSERT INTO settings (key, value) VALUES ('odd', x'3432')");
    EXPECT_EQ(m_store->get_setting("odd"), std::nullopt);
}

TEST_F(StoreOps, EmbeddingsAreLittleEndianFloatBlobs)
{
    const Clip a = clip("a");
    advance_ms(1);
    const Clip b = clip("b");
    advance_ms(1);
    const Clip c = clip("c");
    image("png");
    const std::vector<float> vector = {1.0f, -0.5f, 3.25e-8f};
    ASSERT_OK(m_store->set_embedding(RowKind::Clip, a.id, vector));
    // An empty vector is written as a blob of length 0 and not as NULL, so the row counts as
    // having an embedding.
    ASSERT_OK(m_store->set_embedding(RowKind::Clip, b.id, std::vector<float>{}));
    // 1.0f has the bit pattern 3F800000; with the lowest byte first it is stored as 00 00 80 3F.
    EXPECT_EQ(scalar(raw(), "SELECT hex(substr(embedding, 1, 4)) FROM clips WHERE text = 'a'"), "0000803F");
    EXPECT_EQ(scalar(raw(), "SELECT typeof(embedding) || length(embedding) FROM clips WHERE text = 'b'"), "blob0");
    // 7 bytes: one value, and 3 bytes that are ignored.
    exec(raw(), ("UPDATE clips SET embedding = x'0000803f010203' WHERE id = '" + c.id + "'").c_str());

    auto all = m_store->all_embeddings(RowKind::Clip);
    ASSERT_OK(all);
    // Put into a map because this test checks only the values; the order of the rows has its own
    // test.
    std::map<std::string, std::vector<float>> by_id(all->begin(), all->end());
    EXPECT_EQ(by_id.size(), 3u);
    EXPECT_EQ(by_id[a.id], vector);
    EXPECT_EQ(by_id[b.id], std::vector<float>{});
    EXPECT_EQ(by_id[c.id], std::vector<float>{1.0f});

    // Rows with text and no embedding: none here (the image has no text).
    EXPECT_TRUE(m_store->rows_missing_embedding(RowKind::Clip)->empty());
    ASSERT_OK(m_store->clear_embeddings(RowKind::Clip));
    EXPECT_TRUE(m_store->all_embeddings(RowKind::Clip)->empty());
    // Clearing sets all three text clips back to missing, the one with the empty vector included.
    // The image still does not count, as it has no text to embed.
    auto missing = m_store->rows_missing_embedding(RowKind::Clip).value();
    EXPECT_EQ(missing.size(), 3u);

    const auto d = m_store->insert_dictation("spoken", std::nullopt, std::nullopt).value();
    EXPECT_THAT(m_store->rows_missing_embedding(RowKind::Dictation).value(),
                ElementsAre(std::pair<std::string, std::string>(d.id, "spoken")));
    ASSERT_OK(m_store->set_embedding(RowKind::Dictation, d.id, vector));
    EXPECT_TRUE(m_store->rows_missing_embedding(RowKind::Dictation)->empty());
    EXPECT_EQ(m_store->all_embeddings(RowKind::Dictation)->front().second, vector);
}

// The table is read a page at a time; more than two pages, with gaps in the rowids and rows
// without a vector between them, come back whole and in rowid order.
TEST_F(StoreOps, EmbeddingsOfATableLongerThanAPageComeBackWholeInRowidOrder)
{
    // Written past the store, because its duplicate check would take equal texts for one clip. The
    // table is empty, so the rowids run from 1 to 3000 along with i, and every seventh row has no
    // vector.
    exec(raw(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                "INSERT INTO clips (id, text, text_hash, ts, char_count, embedding) "
                "SELECT 'row' || i, 't', 'h', i, 1, CASE WHEN i % 7 = 0 THEN NULL ELSE x'0000803f' END FROM n");
    // Cuts a hole of 101 rowids and one single gap. With the rows lacking a vector left out too,
    // 2485 ids are expected.
    exec(raw(), "DELETE FROM clips WHERE rowid BETWEEN 1000 AND 1100 OR rowid = 2048");
    std::vector<std::string> expected;
    for (int i = 1; i <= 3000; ++i)
        if (i % 7 != 0 && !(i >= 1000 && i <= 1100) && i != 2048)
            expected.push_back("row" + std::to_string(i));

    auto all = m_store->all_embeddings(RowKind::Clip);
    ASSERT_OK(all);
    std::vector<std::string> ids;
    for (const auto& [id, vector] : *all) {
        ids.push_back(id);
        EXPECT_EQ(vector, std::vector<float>{1.0f});
    }
    // One comparison of the whole list finds a lost row, a row read twice and a wrong order alike.
    EXPECT_EQ(ids, expected);
}

// Another caller waiting for the store ends a page of the read early; the next page goes on from
// the row after, so no row is lost or read twice.
TEST_F(StoreOps, AWholeTableReadThatGivesWayMidPageReturnsEveryRowOnceInOrder)
{
    exec(raw(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                "INSERT INTO clips (id, text, text_hash, ts, char_count, embedding) "
                "SELECT 'row' || i, 't', 'h', i, 1, x'0000803f' FROM n");
    std::vector<std::string> expected;
    for (int i = 1; i <= 3000; ++i)
        expected.push_back("row" + std::to_string(i));

    // Commands one after another, not a spin: a thread that takes the lock back the moment it
    // lets go leaves the read only the instants its 500 us rechecks happen to find the lock free,
    // a row each, and on an idle machine the 3000 rows took minutes.
    std::jthread other([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            ASSERT_OK(m_store->list_clips(1));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    bool ended_early = false;
    // Whether the two callers meet inside a page is a matter of timing, so the scan is repeated up
    // to 50 times and ends at the first one that shows a short page.
    for (int scan = 0; scan < 50 && !ended_early; ++scan) {
        std::vector<std::string> ids;
        std::vector<std::size_t> sizes;
        ASSERT_OK(m_store->each_embedding_page(RowKind::Clip, [&](Store::EmbeddingPage& page) {
            sizes.push_back(page.size());
            for (const auto& [id, vector] : page)
                ids.push_back(id);
        }));
        // Must hold for every scan, whether it gave way or not. It also proves that at least one
        // page came, so the pop_back below has something to remove.
        ASSERT_EQ(ids, expected);
        // The last page may be short just because the table ends: 11 full pages of 256 hold 2816
        // rows, which leaves 184. Only a short page before the last shows that the read gave way.
        sizes.pop_back();
        ended_early = std::ranges::any_of(sizes, [](std::size_t size) { return size < 256; });
    }
    EXPECT_TRUE(ended_early) << "no page gave way to the other caller";
}

TEST_F(StoreOps, ImageBlobsAreNoneForTextClipsUnknownIdsAndDeletedRows)
{
    const Clip text = clip("text clip");
    advance_ms(1);
    const Clip picture = image("full png", "small png");
    EXPECT_EQ(m_store->get_clip_image(picture.id).value(), bytes_of("full png"));
    EXPECT_EQ(m_store->get_clip_thumb(picture.id).value(), bytes_of("small png"));

    for (const std::string& id : {text.id, std::string("no-such-id")}) {
        SCOPED_TRACE(id);
        // Having no image is a successful result that holds no value, not an error, so callers
        // must check both levels.
        auto full = m_store->get_clip_image(id);
        ASSERT_OK(full);
        EXPECT_EQ(*full, std::nullopt);
        auto thumb = m_store->get_clip_thumb(id);
        ASSERT_OK(thumb);
        EXPECT_EQ(*thumb, std::nullopt);
    }
    ASSERT_OK(m_store->remove(RowKind::Clip, picture.id));
    EXPECT_EQ(m_store->get_clip_image(picture.id).value(), std::nullopt);
}

TEST_F(StoreOps, EditingADictationMarksItAndRecountsOnlyTheText)
{
    const auto original = m_store->insert_dictation("first take", 900, "cloud").value();
    ASSERT_OK(m_store->set_pinned(RowKind::Dictation, original.id, true));
    // Moves the clock on so that an edit which wrongly renewed ts would differ from the original
    // below.
    advance_ms(5000);

    auto edited = m_store->update_dictation_text(original.id, "zweite Änderung");
    ASSERT_OK(edited);
    EXPECT_EQ(edited->text, "zweite Änderung");
    EXPECT_TRUE(edited->edited);
    // Counted in code points again: 6 + 1 + 8 = 15, though "Ä" takes two bytes.
    EXPECT_EQ(edited->char_count, 15);
    EXPECT_EQ(edited->ts, original.ts);
    EXPECT_TRUE(edited->pinned);
    EXPECT_EQ(edited->duration_ms, 900);

    auto unknown = m_store->update_dictation_text("no-such-id", "x");
    ASSERT_FALSE(unknown);
    // The edit returns the changed row, and with no such row there is nothing to return. The count
    // after it shows that no row was made for the id.
    EXPECT_EQ(unknown.error().text(), "sqlite: Query returned no rows");
    EXPECT_EQ(m_store->list_dictations(-1)->size(), 1u);
}

// A row the mapping cannot read fails the whole list; no partial list comes back.
TEST_F(StoreOps, ARowThatCannotBeMappedFailsTheWholeList)
{
    clip("fine");
    // SQLite accepts NULL in a primary key that is not an INTEGER one, so a row like this can
    // exist. With ts 1 it sorts after "fine", so the list fails although a good row was read
    // before it.
    exec(raw(), "INSERT INTO clips (id, kind, text, text_hash, ts, char_count) VALUES (NULL, 'text', 'x', 'h', 1, 1)");
    auto clips = m_store->list_clips(-1);
    ASSERT_FALSE(clips);
    EXPECT_EQ(clips.error().text(), "sqlite: Invalid column type Null at index: 0, name: id");
}

// The duplicate check and the insert run under one hold of the lock, so two threads copying the
// same text at the same moment store it once.
TEST_F(StoreOps, TwoThreadsInsertingTheSameTextAtOnceStoreOneRow)
{
    for (int round = 0; round < 25; ++round) {
        const std::string text = "raced " + std::to_string(round);
        // Holds each thread until both have arrived, so the two inserts start as close together as
        // possible; 25 rounds give the race more chances to show.
        std::latch start(2);
        std::string ids[2];
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t) {
            // The index is captured by value, since the loop changes t while the thread runs. Each
            // thread writes only its own slot of ids, so the array needs no lock.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                ids[t] = m_store->insert_clip(text, std::nullopt, std::nullopt).value().id;
            });
        }
        // Destroying the jthreads joins them, so both ids are written before they are compared,
        // and the latch is no longer in use when the round ends.
        threads.clear();
        // The thread that comes second gets the row of the first, so both callers hold an id that
        // exists.
        EXPECT_EQ(ids[0], ids[1]);
        EXPECT_EQ(scalar(raw(), "SELECT count(*) FROM clips WHERE text = '" + text + "'"), "1");
        advance_ms(60'000);
    }
}

} // namespace
} // namespace talvine::db
