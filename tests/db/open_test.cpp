// Opening the store on real SQLCipher files: the key in the keychain and its faults, the schema,
// files the key cannot read (moved aside whole, never lost), a writer killed mid-stream, and a
// console that never shows the key or SQLCipher's own log.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "store_fixture.h"
#include "support/expected.h"
#include "util/log.h"

namespace talvine::db {
namespace {

namespace fs = std::filesystem;
using test::OpenWorld;
using test::TempDir;
using test::inspect;
using test::scalar;
using test::exec;
using test::file_bytes;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t start_ms = 1'700'000'000'000;
const std::string suffix = ".unreadable-" + std::to_string(start_ms);

std::unique_ptr<internal::Key> random_key()
{
    auto key = std::make_unique<internal::Key>();
    EXPECT_EQ(RAND_bytes(key->bytes.data(), static_cast<int>(key->bytes.size())), 1);
    return key;
}

std::string random_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)), 1);
    return bytes;
}

fs::path companion(const fs::path& path, std::string_view tail)
{
    return fs::path(path.string() + std::string(tail));
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

class StoreOpen : public ::testing::Test {
protected:
    fs::path db_path() const { return m_dir.path() / "data" / "talvine.db"; }

    TempDir m_dir;
    OpenWorld m_world;
};

TEST_F(StoreOpen, FirstStartMakesAKeyTheFileAndTheSchema)
{
    util::LogCapture log;
    auto store = m_world.open(db_path());
    ASSERT_OK(store);
    EXPECT_FALSE((*store)->was_reset());
    EXPECT_THAT(m_world.journal->calls(), ElementsAre("keychain.get", "random.fill", "keychain.set"));

    auto item = m_world.keychain.get("com.talvine.desktop", "db-key");
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->size(), 44u);
    auto decoded = util::base64_decode(**item);
    ASSERT_OK(decoded);
    EXPECT_EQ(decoded->size(), 32u);

    const std::string header = file_bytes(db_path()).substr(0, 16);
    EXPECT_NE(header, std::string("SQLite format 3\0", 16)) << "the file is not encrypted";

    auto raw = inspect(db_path(), *m_world.key());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(scalar(*raw, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT "
                           "LIKE 'sqlite_%' ORDER BY name)"),
              "clips,dictations,idx_clips_hash,idx_clips_pinned_ts,idx_clips_ts,idx_dictations_pinned_ts,"
              "idx_dictations_ts,settings");
    EXPECT_EQ(scalar(*raw, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(log.lines().size(), 0u);

    // The key is a raw key: SQLCipher's own raw-key statement with the same digits reads the file.
    auto plain = internal::Connection::open(db_path());
    ASSERT_OK(plain);
    exec(**plain, ("PRAGMA key = \"x'" + util::hex(m_world.key()->bytes) + "'\"").c_str());
    EXPECT_EQ(scalar(**plain, "SELECT count(*) FROM clips"), "0");
}

TEST_F(StoreOpen, SecondStartReadsTheSameKeyAndKeepsTheRows)
{
    std::string id;
    {
        auto store = m_world.open(db_path());
        ASSERT_OK(store);
        auto clip = (*store)->insert_clip("kept across starts", std::nullopt, std::nullopt);
        ASSERT_OK(clip);
        id = clip->id;
        ASSERT_OK((*store)->set_setting("tts_voice", "alba"));
    }
    const auto item_before = m_world.item();
    m_world.journal->clear();

    auto store = m_world.open(db_path());
    ASSERT_OK(store);
    EXPECT_FALSE((*store)->was_reset());
    EXPECT_THAT(m_world.journal->calls(), ElementsAre("keychain.get"));
    EXPECT_EQ(m_world.item(), item_before);
    auto clips = (*store)->list_clips(-1);
    ASSERT_OK(clips);
    ASSERT_EQ(clips->size(), 1u);
    EXPECT_EQ(clips->front().id, id);
    EXPECT_EQ((*store)->get_setting("tts_voice"), "alba");
    EXPECT_EQ(names_in(db_path().parent_path()),
              (std::vector<std::string>{"talvine.db", "talvine.db-shm", "talvine.db-wal"}));
}

// Each file here is one the key cannot read: it is moved aside untouched and a new database opens.
TEST_F(StoreOpen, AFileTheKeyCannotReadIsMovedAsideWholeAndANewOneOpens)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"random bytes, two pages", [](const fs::path& path) { write_file(path, random_bytes(8192)); }},
        {"random bytes, shorter than a header", [](const fs::path& path) { write_file(path, random_bytes(100)); }},
        {"a text file", [](const fs::path& path) { write_file(path, "not a database at all\n"); }},
        {"a plain SQLite file",
         [](const fs::path& path) {
             auto plain = internal::Connection::open(path);
             ASSERT_OK(plain);
             exec(**plain, "CREATE TABLE clips (text TEXT); INSERT INTO clips VALUES ('plain');");
         }},
        {"a file encrypted with another key",
         [](const fs::path& path) {
             auto other = internal::open_keyed(path, *random_key());
             ASSERT_OK(other);
             exec(**other, "CREATE TABLE clips (text TEXT); INSERT INTO clips VALUES ('other');");
         }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / "talvine.db";
        c.make(path);
        ASSERT_FALSE(fs::exists(companion(path, "-wal")));
        const std::string before = file_bytes(path);

        OpenWorld world;
        util::LogCapture log;
        auto store = world.open(path);
        ASSERT_OK(store);
        EXPECT_TRUE((*store)->was_reset());

        EXPECT_EQ(file_bytes(companion(path, suffix)), before) << "the moved file changed";
        EXPECT_EQ(log.err(), "[talvine/desktop] DB at " + path.string() +
                                 " couldn't be decrypted with the current key (keychain key likely deleted/rotated); "
                                 "moved aside, starting fresh\n");
        EXPECT_EQ(log.out(), "");

        auto clips = (*store)->list_clips(-1);
        ASSERT_OK(clips);
        EXPECT_TRUE(clips->empty());
        EXPECT_OK((*store)->insert_clip("fresh", std::nullopt, std::nullopt));
        EXPECT_EQ(names_in(dir.path()),
                  (std::vector<std::string>{"talvine.db", "talvine.db-shm", "talvine.db-wal", "talvine.db" + suffix}));
    }
}

// SQLite takes an empty file for a new database: the key then encrypts it, and nothing is lost.
TEST_F(StoreOpen, AnEmptyFileBecomesTheNewDatabaseWithoutAReset)
{
    fs::create_directories(db_path().parent_path());
    write_file(db_path(), "");
    util::LogCapture log;
    auto store = m_world.open(db_path());
    ASSERT_OK(store);
    EXPECT_FALSE((*store)->was_reset());
    EXPECT_EQ(log.err(), "");
    EXPECT_OK((*store)->insert_clip("first", std::nullopt, std::nullopt));
    EXPECT_GT(fs::file_size(db_path()), 0u);
    EXPECT_EQ(names_in(db_path().parent_path()),
              (std::vector<std::string>{"talvine.db", "talvine.db-shm", "talvine.db-wal"}));
}

// The key item deleted while a database with uncheckpointed commits exists (as a crash leaves
// it): the three files move aside as one set that SQLite pairs ("<name>.unreadable-<ms>" with
// "-wal" and "-shm" after it), and the old key reads every row of that set where it lies.
TEST_F(StoreOpen, AfterTheKeyWasDeletedTheDatabaseAndItsLogMoveAsideAndStayReadable)
{
    const fs::path live = m_dir.path() / "live" / "talvine.db";
    const fs::path path = db_path();
    fs::create_directories(path.parent_path());
    std::shared_ptr<Store> writer;
    {
        auto opened = m_world.open(live);
        ASSERT_OK(opened);
        writer = *opened;
    }
    for (int i = 0; i < 20; ++i)
        ASSERT_OK(writer->insert_clip("row " + std::to_string(i), std::nullopt, std::nullopt));
    // A copy taken while the writer runs is the state a crash leaves: commits still in the log.
    for (const char* tail : {"", "-wal", "-shm"})
        fs::copy_file(companion(live, tail), companion(path, tail));
    ASSERT_GT(fs::file_size(companion(path, "-wal")), 0u);
    const std::string main_before = file_bytes(path);
    const std::string wal_before = file_bytes(companion(path, "-wal"));
    const auto old_key = m_world.key();

    OpenWorld fresh; // no key item any more
    util::LogCapture log;
    auto store = fresh.open(path);
    ASSERT_OK(store);
    EXPECT_TRUE((*store)->was_reset());
    EXPECT_EQ(std::ranges::count(log.err(), '\n'), 1);
    const fs::path moved = companion(path, suffix);
    EXPECT_EQ(file_bytes(moved), main_before);
    EXPECT_EQ(file_bytes(companion(moved, "-wal")), wal_before);
    EXPECT_TRUE(fs::exists(companion(moved, "-shm")));
    EXPECT_EQ(names_in(path.parent_path()),
              (std::vector<std::string>{"talvine.db", "talvine.db-shm", "talvine.db-wal", "talvine.db" + suffix,
                                        "talvine.db" + suffix + "-shm", "talvine.db" + suffix + "-wal"}));
    auto clips = (*store)->list_clips(-1);
    ASSERT_OK(clips);
    EXPECT_TRUE(clips->empty());

    // Opened where it lies with the old key, the moved-aside set shows every row it had.
    OpenWorld old;
    old.set_key(*old_key);
    auto reopened = old.open(moved);
    ASSERT_OK(reopened);
    EXPECT_FALSE((*reopened)->was_reset());
    auto rows = (*reopened)->list_clips(-1);
    ASSERT_OK(rows);
    EXPECT_EQ(rows->size(), 20u);
}

// A clean end of the store puts the log into the database file: the file alone then holds every
// row, later operations fail without touching it, and the next open reads it all.
TEST_F(StoreOpen, CloseCheckpointsTheLogIntoTheFileAndEndsEveryLaterOperation)
{
    auto store = m_world.open(db_path());
    ASSERT_OK(store);
    for (int i = 0; i < 50; ++i)
        ASSERT_OK((*store)->insert_clip("row " + std::to_string(i), std::nullopt, std::nullopt));
    ASSERT_GT(fs::file_size(companion(db_path(), "-wal")), 0u);

    ASSERT_OK((*store)->close());
    EXPECT_EQ(names_in(db_path().parent_path()), std::vector<std::string>{"talvine.db"});
    const std::string closed_file = file_bytes(db_path());
    auto late = (*store)->insert_clip("after the close", std::nullopt, std::nullopt);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "sqlite: the store is closed");
    EXPECT_FALSE((*store)->list_clips(-1));
    EXPECT_EQ((*store)->get_setting("tts_voice"), std::nullopt);
    EXPECT_OK((*store)->close()) << "a second close does nothing";
    EXPECT_EQ(file_bytes(db_path()), closed_file);

    // Only the file: the rows are in it, not in a log beside it.
    TempDir elsewhere;
    fs::copy_file(db_path(), elsewhere.path() / "talvine.db");
    auto reopened = m_world.open(elsewhere.path() / "talvine.db");
    ASSERT_OK(reopened);
    auto rows = (*reopened)->list_clips(-1);
    ASSERT_OK(rows);
    EXPECT_EQ(rows->size(), 50u);
}

// A millisecond whose set already holds any of the three names is taken: the next free one is used.
TEST_F(StoreOpen, AMovedAsideFileIsNeverOverwrittenByALaterReset)
{
    fs::create_directories(db_path().parent_path());
    const std::string taken_by_log = "talvine.db.unreadable-" + std::to_string(start_ms + 1) + "-wal";
    write_file(companion(db_path(), suffix), "an earlier unreadable database");
    write_file(db_path().parent_path() / taken_by_log, "an earlier log");
    write_file(db_path(), random_bytes(4096));
    write_file(companion(db_path(), "-wal"), "this log");
    const std::string second = file_bytes(db_path());

    auto store = m_world.open(db_path());
    ASSERT_OK(store);
    EXPECT_TRUE((*store)->was_reset());
    EXPECT_EQ(file_bytes(companion(db_path(), suffix)), "an earlier unreadable database");
    EXPECT_EQ(file_bytes(db_path().parent_path() / taken_by_log), "an earlier log");
    const fs::path moved = companion(db_path(), ".unreadable-" + std::to_string(start_ms + 2));
    EXPECT_EQ(file_bytes(moved), second);
    EXPECT_EQ(file_bytes(companion(moved, "-wal")), "this log");
}

// A stored item is accepted only as the canonical Base64 of exactly 32 bytes; anything else fails
// the open, touches no file and leaves the item as it was.
TEST_F(StoreOpen, AKeyItemThatIsNotCanonicalBase64Of32BytesFailsTheOpen)
{
    const std::string valid = util::base64_encode(random_key()->bytes);
    ASSERT_EQ(valid.size(), 44u);
    ASSERT_EQ(valid.back(), '=');
    // The symbol before the padding carries 2 unused bits; "B" sets one of them.
    std::string trailing_bits = valid;
    trailing_bits[42] = 'B';

    struct Case {
        const char* name;
        std::string item;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"44 symbols outside the alphabet", std::string(44, '!'), "keyring: decode: invalid symbol at offset 0"},
        {"unpadded", valid.substr(0, 43), "keyring: decode: invalid length 43, not a multiple of 4"},
        {"non-zero trailing bits", trailing_bits, "keyring: decode: non-canonical trailing bits"},
        {"padding inside", "A=" + valid.substr(2), "keyring: decode: invalid padding at offset 1"},
        {"three padding symbols", valid.substr(0, 41) + "===", "keyring: decode: invalid padding at offset 41"},
        {"URL-safe alphabet", std::string(43, '-') + "=", "keyring: decode: invalid symbol at offset 0"},
        {"a trailing line feed", valid + "\n", "keyring: decode: invalid length 45, not a multiple of 4"},
        {"16 bytes", util::base64_encode(std::vector<std::uint8_t>(16, 7)), "keyring: stored key wrong length"},
        {"48 bytes", util::base64_encode(std::vector<std::uint8_t>(48, 7)), "keyring: stored key wrong length"},
        {"empty", "", "keyring: stored key wrong length"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / "talvine.db";
        write_file(path, "an existing file");
        OpenWorld world;
        ASSERT_OK(world.keychain.set(keychain_service, keychain_account, c.item));
        world.journal->clear();

        auto store = world.open(path);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, DbError::Kind::Keychain);
        EXPECT_EQ(store.error().text(), c.error);
        EXPECT_EQ(world.item(), std::optional<std::string>(c.item));
        EXPECT_THAT(world.journal->calls(), ElementsAre("keychain.get", "keychain.get"));
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"talvine.db"});
        EXPECT_EQ(file_bytes(path), "an existing file");
    }
}

// Only a real "not found" makes a key. A locked or unreachable keychain, or one that refuses the
// new item, is an error: no key is made or replaced, and no database file is touched.
TEST_F(StoreOpen, KeychainFailuresAreErrorsAndTouchNoDatabase)
{
    struct Case {
        const char* name;
        const char* call;
        platform::KeychainErrorKind kind;
        bool existing_item;
    };
    const std::vector<Case> cases = {
        {"locked on get", "keychain.get", platform::KeychainErrorKind::Locked, true},
        {"unavailable on get", "keychain.get", platform::KeychainErrorKind::Unavailable, true},
        {"other failure on get", "keychain.get", platform::KeychainErrorKind::Other, false},
        {"locked on set", "keychain.set", platform::KeychainErrorKind::Locked, false},
        {"refused on set", "keychain.set", platform::KeychainErrorKind::Other, false},
    };
    for (const Case& c : cases) {
        for (const bool existing_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (existing_file ? ", with a database" : ", no database"));
            TempDir dir;
            const fs::path path = dir.path() / "talvine.db";
            if (existing_file)
                write_file(path, random_bytes(4096));
            const std::string file_before = existing_file ? file_bytes(path) : "";
            OpenWorld world;
            const auto key = random_key();
            if (c.existing_item)
                world.set_key(*key);
            const auto item_before = world.item();
            world.journal->clear();
            world.journal->fail_keychain(c.call, c.kind, "the keychain said no", 1, platform::memory::Journal::always);

            util::LogCapture log;
            auto store = world.open(path);
            ASSERT_FALSE(store);
            EXPECT_EQ(store.error().text(), "keyring: the keychain said no");
            EXPECT_EQ(world.journal->count("keychain.set"), std::string_view(c.call) == "keychain.set" ? 1u : 0u);
            EXPECT_EQ(world.journal->count("keychain.remove"), 0u);
            world.journal->heal(c.call);
            EXPECT_EQ(world.item(), item_before);
            EXPECT_EQ(names_in(dir.path()),
                      existing_file ? std::vector<std::string>{"talvine.db"} : std::vector<std::string>{});
            EXPECT_EQ(file_bytes(path), file_before);
            EXPECT_EQ(log.lines().size(), 0u);
        }
    }
}

TEST_F(StoreOpen, AFailingRandomSourceMakesNoKey)
{
    m_world.journal->fail("random.fill", "no entropy");
    auto store = m_world.open(db_path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), "keyring: secure random: no entropy");
    EXPECT_EQ(m_world.journal->count("keychain.set"), 0u);
    EXPECT_FALSE(fs::exists(db_path()));
}

TEST_F(StoreOpen, MissingParentsAreCreatedAndAnImpossibleOneIsAnIoError)
{
    const fs::path deep = m_dir.path() / "a" / "b" / "c" / "talvine.db";
    auto store = m_world.open(deep);
    ASSERT_OK(store);
    EXPECT_TRUE(fs::exists(deep));

    write_file(m_dir.path() / "plain-file", "x");
    auto blocked = m_world.open(m_dir.path() / "plain-file" / "talvine.db");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, DbError::Kind::Io);
    EXPECT_THAT(blocked.error().text(), HasSubstr("io: "));
}

TEST_F(StoreOpen, AFileThatCannotBeOpenedIsAnErrorNotAReset)
{
    fs::create_directories(db_path()); // a directory where the file should be
    util::LogCapture log;
    auto store = m_world.open(db_path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, DbError::Kind::Sqlite);
    EXPECT_EQ(store.error().text(), "sqlite: unable to open database file");
    EXPECT_EQ(log.err(), "");
    EXPECT_EQ(names_in(db_path().parent_path()), std::vector<std::string>{"talvine.db"});
}

// A table from elsewhere that lacks columns is left as it is; what needs them fails.
TEST_F(StoreOpen, AnExistingTableIsNotAltered)
{
    const auto key = random_key();
    m_world.set_key(*key);
    fs::create_directories(db_path().parent_path());
    {
        auto raw = inspect(db_path(), *key);
        ASSERT_NE(raw, nullptr);
        exec(*raw, "CREATE TABLE clips (id TEXT PRIMARY KEY, kind TEXT NOT NULL DEFAULT 'text', text TEXT, "
                   "text_hash TEXT NOT NULL, ts INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, "
                   "char_count INTEGER NOT NULL)");
    }
    auto store = m_world.open(db_path());
    ASSERT_OK(store);
    auto clips = (*store)->list_clips(10);
    ASSERT_FALSE(clips);
    EXPECT_EQ(clips.error().text(), "sqlite: no such column: source_app");
    auto raw = inspect(db_path(), *key);
    EXPECT_EQ(scalar(*raw, "SELECT count(*) FROM pragma_table_info('clips')"), "7");
}

// An old clips table without the pinned column cannot take the index of the lists' order: one
// line, and the store opens and works without it, at every start.
TEST_F(StoreOpen, AnOldTableWithoutPinnedOpensWithoutTheOrderIndex)
{
    const auto key = random_key();
    m_world.set_key(*key);
    fs::create_directories(db_path().parent_path());
    {
        auto raw = inspect(db_path(), *key);
        ASSERT_NE(raw, nullptr);
        exec(*raw, "CREATE TABLE clips (id TEXT PRIMARY KEY, text TEXT, text_hash TEXT NOT NULL, ts INTEGER NOT NULL)");
    }
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        util::LogCapture log;
        auto store = m_world.open(db_path());
        ASSERT_OK(store);
        EXPECT_EQ(log.err(), "[talvine/desktop] db index idx_clips_pinned_ts not created, lists run without it: "
                             "sqlite: no such column: pinned\n");
        ASSERT_OK((*store)->insert_dictation("still works", std::nullopt, std::nullopt));
        EXPECT_EQ((*store)->list_dictations(-1)->size(), static_cast<std::size_t>(start + 1));
    }
    auto raw = inspect(db_path(), *key);
    EXPECT_EQ(scalar(*raw, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                           "AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "idx_clips_hash,idx_clips_ts,idx_dictations_pinned_ts,idx_dictations_ts");
}

// Only the user may read the history: directories the open makes are 0700, the database's own
// directory is kept at 0700, and the database with its log and index are 0600, whatever the umask
// and whatever an earlier run left.
TEST_F(StoreOpen, TheDataDirectoryAndTheDatabaseFilesAreTheUsersAlone)
{
    const mode_t saved_umask = ::umask(022);
    auto mode_of = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 0777;
    };
    const fs::path data = m_dir.path() / "share" / "com.talvine.desktop";
    const fs::path path = data / "talvine.db";
    {
        auto store = m_world.open(path);
        ASSERT_OK(store);
        ASSERT_OK((*store)->insert_clip("private", std::nullopt, std::nullopt));
        EXPECT_EQ(mode_of(m_dir.path() / "share"), 0700u);
        EXPECT_EQ(mode_of(data), 0700u);
        for (const char* tail : {"", "-wal", "-shm"})
            EXPECT_EQ(mode_of(companion(path, tail)), 0600u) << tail;
    }
    // As an earlier version left them: readable by everyone.
    ::chmod(data.c_str(), 0755);
    ::chmod(path.c_str(), 0644);
    {
        auto store = m_world.open(path);
        ASSERT_OK(store);
        EXPECT_EQ(mode_of(data), 0700u);
        ASSERT_OK((*store)->insert_clip("still private", std::nullopt, std::nullopt));
        for (const char* tail : {"", "-wal", "-shm"})
            EXPECT_EQ(mode_of(companion(path, tail)), 0600u) << tail;
        EXPECT_EQ((*store)->list_clips(-1)->size(), 2u);
    }
    ::umask(saved_umask);
}

// Neither the key nor its text reaches the console or an error, and SQLCipher writes nothing to
// stderr of its own, even while it fails to decrypt a file.
TEST_F(StoreOpen, TheConsoleShowsNoKeyAndNoLineOfSQLCipher)
{
    const auto key = random_key();
    m_world.set_key(*key);
    fs::create_directories(db_path().parent_path());
    {
        auto other = internal::open_keyed(db_path(), *random_key());
        ASSERT_OK(other);
        exec(**other, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    }

    const fs::path err_file = m_dir.path() / "stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int redirected = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(redirected, 0);
    ::dup2(redirected, 2);
    std::string console;
    {
        util::LogCapture log;
        auto store = m_world.open(db_path());
        EXPECT_TRUE(store && (*store)->was_reset());
        auto wrong = internal::open_keyed(m_dir.path() / "data" / ("talvine.db" + suffix), *key);
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().sqlite.code, 26);
        console = log.out() + log.err() + wrong.error().text();
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(redirected);

    EXPECT_EQ(file_bytes(err_file), "") << "something wrote to stderr past util::log";
    const std::string hex_key = util::hex(key->bytes);
    const std::string base64_key = util::base64_encode(key->bytes);
    EXPECT_THAT(console, Not(HasSubstr(hex_key)));
    EXPECT_THAT(console, Not(HasSubstr(base64_key)));
    EXPECT_THAT(console, HasSubstr("file is not a database"));
}

// A writer killed with SIGKILL between inserts loses none that it had reported done, and the next
// open with the same key is no reset.
TEST(StoreCrash, EveryAcknowledgedInsertSurvivesAWriterKilledMidStream)
{
    TempDir dir;
    const fs::path path = dir.path() / "talvine.db";
    const auto key = random_key();
    const std::string item = util::base64_encode(key->bytes);
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(acks[0]);
        OpenWorld world;
        if (!world.keychain.set(keychain_service, keychain_account, item))
            ::_exit(2);
        auto store = world.open(path);
        if (!store)
            ::_exit(3);
        for (int i = 0; i < 1'000'000; ++i) {
            auto clip = (*store)->insert_clip("insert " + std::to_string(i), std::nullopt, std::nullopt);
            if (!clip)
                ::_exit(4);
            const std::string line = clip->id + "\n";
            if (::write(acks[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                ::_exit(5);
        }
        ::_exit(6);
    }
    ::close(acks[1]);

    // Reads acknowledged ids until `wanted` arrived, or until the writer is gone.
    std::vector<std::string> acked;
    std::string pending;
    auto read_acks = [&](std::size_t wanted) {
        char buffer[4096];
        while (acked.size() < wanted) {
            const ssize_t got = ::read(acks[0], buffer, sizeof buffer);
            if (got <= 0)
                return;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                acked.push_back(pending.substr(0, end));
        }
    };
    read_acks(300);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    read_acks(SIZE_MAX); // what it acknowledged before the signal landed
    ::close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own with status " << WEXITSTATUS(status);
    ASSERT_GE(acked.size(), 300u);

    OpenWorld world;
    world.set_key(*key);
    auto store = world.open(path);
    ASSERT_OK(store);
    EXPECT_FALSE((*store)->was_reset());
    auto clips = (*store)->list_clips(-1);
    ASSERT_OK(clips);
    std::set<std::string> stored;
    for (const Clip& clip : *clips)
        stored.insert(clip.id);
    for (const std::string& id : acked)
        EXPECT_TRUE(stored.contains(id)) << "acknowledged insert " << id << " is gone";
    EXPECT_LE(stored.size(), acked.size() + 1);
}

// The process ending while a worker thread is inside a store operation: the libraries' exit
// handlers tear SQLCipher and OpenSSL down and static objects go, and the worker must not run into
// either, whichever operation (with its table's statement) it is in.
TEST(StoreExit, TheProcessExitsCleanlyWhileAWorkerIsInsideAStoreOperation)
{
    using Operation = std::function<void(Store&, const std::string& id, int i)>;
    const std::vector<std::pair<const char*, Operation>> operations = {
        {"insert_clip",
         [](Store& store, const std::string&, int i) {
             (void)store.insert_clip("written at exit " + std::to_string(i), std::nullopt, std::nullopt);
         }},
        {"set_embedding",
         [](Store& store, const std::string& id, int i) {
             const std::vector<float> vector(384, static_cast<float>(i));
             (void)store.set_embedding(RowKind::Dictation, id, vector);
         }},
        {"clear_embeddings",
         [](Store& store, const std::string&, int) { (void)store.clear_embeddings(RowKind::Clip); }},
        {"rows_missing_embedding",
         [](Store& store, const std::string&, int) { (void)store.rows_missing_embedding(RowKind::Dictation); }},
    };
    for (const auto& [name, operation] : operations) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(name) + ", run " + std::to_string(run));
            TempDir dir;
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto* world = new OpenWorld; // outlives the worker, which never stops
                auto store = world->open(dir.path() / "talvine.db");
                if (!store)
                    ::_exit(3);
                for (int i = 0; i < 20; ++i)
                    (void)(*store)->insert_clip("clip " + std::to_string(i), std::nullopt, std::nullopt);
                auto dictation = (*store)->insert_dictation("said", std::nullopt, std::nullopt);
                if (!dictation)
                    ::_exit(4);
                std::thread([store = *store, id = dictation->id, operation] {
                    for (int i = 0;; ++i)
                        operation(*store, id, i);
                }).detach();
                ::usleep(30'000);
                std::exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
}

} // namespace
} // namespace talvine::db
