// Proves the pinned SQLCipher build does what the store relies on: real encryption of a file with a
// raw 256-bit key, refusal of a wrong or missing key, and the SQLite features newer than Debian's.
// Keys appear only inside PRAGMA statements, and a failed key statement reports only SQLite's error text.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Two unrelated raw keys, 64 hex digits each.
constexpr std::string_view store_key = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
constexpr std::string_view other_key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// A value that must never be readable in any file on disk.
constexpr std::string_view secret_text = "talvine-plaintext-marker-7f3a";

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

struct Outcome {
    int rc;
    std::string message;
};

Outcome exec(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    return {rc, message};
}

// The first column of the first row, or the failing return code and SQLite's message.
struct Scalar {
    int rc;
    std::optional<std::string> text;
    std::string message;
};

Scalar scalar(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK)
        return {rc, std::nullopt, sqlite3_errmsg(db)};
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE)
        return {SQLITE_OK, std::nullopt, ""};
    if (rc != SQLITE_ROW)
        return {rc, std::nullopt, sqlite3_errmsg(db)};
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    return {SQLITE_OK, text ? std::optional<std::string>(text) : std::nullopt, ""};
}

std::string raw_key_pragma(std::string_view hex)
{
    return "PRAGMA key = \"x'" + std::string(hex) + "'\";";
}

std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SqlcipherFile : public ::testing::Test {
protected:
    void SetUp() override { m_path = m_dir / "store.db"; }

    // Opens the file and, when given, runs the key statement first as SQLCipher requires.
    Db open(std::optional<std::string> key_statement = std::nullopt)
    {
        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(m_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        Db db(raw);
        EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
        if (key_statement) {
            auto keyed = exec(db.get(), *key_statement);
            EXPECT_EQ(keyed.rc, SQLITE_OK) << "setting the key failed: " << keyed.message;
        }
        return db;
    }

    Db open_with_key(std::string_view hex) { return open(raw_key_pragma(hex)); }

    void expect_ok(sqlite3* db, const std::string& sql)
    {
        auto outcome = exec(db, sql);
        EXPECT_EQ(outcome.rc, SQLITE_OK) << sql << ": " << outcome.message;
    }

    talvine::test::TempDir m_temp{"deps"};
    fs::path m_dir = m_temp.path();
    fs::path m_path;
};

TEST(SqlcipherBuild, IsSqlcipher4OnSqlite351WithOpenssl)
{
    EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION) << "header and library disagree: another libsqlite3 is linked";
    EXPECT_EQ(std::string_view(sqlite3_libversion()).substr(0, 5), "3.51.");
    EXPECT_GE(sqlite3_libversion_number(), 3051000);
    EXPECT_LT(sqlite3_libversion_number(), 3052000);

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    Db db(raw);
    auto cipher = scalar(db.get(), "PRAGMA cipher_version;");
    ASSERT_EQ(cipher.rc, SQLITE_OK) << cipher.message;
    ASSERT_TRUE(cipher.text) << "no cipher_version: this is plain SQLite, not SQLCipher";
    EXPECT_EQ(cipher.text->substr(0, 2), "4.") << *cipher.text;
}

TEST_F(SqlcipherFile, RawKeyEncryptsTheFileAndReopensWithTheSameKey)
{
    {
        Db db = open_with_key(store_key);
        auto cipher = scalar(db.get(), "PRAGMA cipher_version;");
        ASSERT_TRUE(cipher.text);
        EXPECT_EQ(cipher.text->substr(0, 2), "4.");
        // The provider is only known once a key gives the connection a codec.
        EXPECT_EQ(scalar(db.get(), "PRAGMA cipher_provider;").text, "openssl");
        expect_ok(db.get(), "CREATE TABLE clips (id INTEGER PRIMARY KEY, body TEXT NOT NULL);");
        expect_ok(db.get(), "INSERT INTO clips (body) VALUES ('" + std::string(secret_text) + "');");
    }

    std::string bytes = file_bytes(m_path);
    ASSERT_GE(bytes.size(), 4096u);
    EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16)) << "the file has a plain SQLite header";
    EXPECT_EQ(bytes.find(secret_text), std::string::npos) << "stored text is readable in the file";

    Db db = open_with_key(store_key);
    auto body = scalar(db.get(), "SELECT body FROM clips WHERE id = 1;");
    ASSERT_EQ(body.rc, SQLITE_OK) << body.message;
    EXPECT_EQ(body.text, secret_text);
}

TEST_F(SqlcipherFile, OnlyTheSameRawKeyOpensTheFile)
{
    {
        Db db = open_with_key(store_key);
        expect_ok(db.get(), "CREATE TABLE clips (body TEXT);");
        expect_ok(db.get(), "INSERT INTO clips VALUES ('kept');");
    }

    struct Case {
        const char* name;
        std::optional<std::string> key_statement;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"same raw key", raw_key_pragma(store_key), true},
        // A raw key bypasses the passphrase KDF, so its iteration count cannot matter.
        {"same raw key, other KDF iterations", raw_key_pragma(store_key) + " PRAGMA kdf_iter = 1;", true},
        {"different raw key", raw_key_pragma(other_key), false},
        {"no key", std::nullopt, false},
        // The same digits as a passphrase derive another key: the x'' form really is read as raw.
        {"same digits as a passphrase", "PRAGMA key = '" + std::string(store_key) + "';", false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Db db = open(c.key_statement);
        auto read = scalar(db.get(), "SELECT body FROM clips;");
        if (c.opens) {
            EXPECT_EQ(read.rc, SQLITE_OK) << read.message;
            EXPECT_EQ(read.text, "kept");
            continue;
        }
        EXPECT_EQ(read.rc, SQLITE_NOTADB);
        EXPECT_EQ(read.message, "file is not a database");
        EXPECT_FALSE(read.text);
    }
}

TEST_F(SqlcipherFile, WalAndUpsertWorkOnTheEncryptedFile)
{
    {
        Db db = open_with_key(store_key);
        auto mode = scalar(db.get(), "PRAGMA journal_mode = WAL;");
        ASSERT_EQ(mode.rc, SQLITE_OK) << mode.message;
        EXPECT_EQ(mode.text, "wal");

        expect_ok(db.get(), "CREATE TABLE counts (name TEXT PRIMARY KEY, n INTEGER NOT NULL);");
        const std::string upsert = "INSERT INTO counts VALUES ('" + std::string(secret_text) +
                                   "', 1) ON CONFLICT (name) DO UPDATE SET n = n + excluded.n;";
        for (int i = 0; i < 3; ++i)
            expect_ok(db.get(), upsert);

        auto n = scalar(db.get(), "SELECT n FROM counts;");
        EXPECT_EQ(n.text, "3");
        auto rows = scalar(db.get(), "SELECT count(*) FROM counts;");
        EXPECT_EQ(rows.text, "1");

        // Committed pages sit in the write-ahead log until a checkpoint; it must be encrypted too.
        fs::path wal = m_path.string() + "-wal";
        ASSERT_TRUE(fs::exists(wal));
        EXPECT_EQ(file_bytes(wal).find(secret_text), std::string::npos) << "stored text is readable in the WAL";
    }

    Db db = open_with_key(store_key);
    auto mode = scalar(db.get(), "PRAGMA journal_mode;");
    EXPECT_EQ(mode.text, "wal") << "WAL mode did not persist in the file";
    auto n = scalar(db.get(), "SELECT n FROM counts;");
    ASSERT_EQ(n.rc, SQLITE_OK) << n.message;
    EXPECT_EQ(n.text, "3");
}

} // namespace
