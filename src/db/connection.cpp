// The one wrapper around SQLite: opening and keying a connection (the only place where pragmas
// are set), statements prepared once and cached, and every return code turned into a DbError.
#include "db/internal.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <utility>

#include <openssl/crypto.h>

#include "util/hex.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine::db::internal {

namespace {

// The text "x'<64 lower-case hex digits>'" as an SQL string literal, its inner apostrophes
// doubled; wiped when it goes.
class KeyStatement {
public:
    explicit KeyStatement(const Key& key)
    {
        std::string digits = util::hex(key.bytes);
        m_sql = util::str_cat("PRAGMA key = 'x''", digits, "'''");
        OPENSSL_cleanse(digits.data(), digits.size());
    }
    KeyStatement(const KeyStatement&) = delete;
    KeyStatement& operator=(const KeyStatement&) = delete;
    ~KeyStatement() { OPENSSL_cleanse(m_sql.data(), m_sql.size()); }

    [[nodiscard]] const char* sql() const { return m_sql.c_str(); }

private:
    std::string m_sql;
};

std::expected<void, DbError> set_config(Connection& connection, int option, int value)
{
    const int rc = sqlite3_db_config(connection.handle(), option, value, static_cast<int*>(nullptr));
    if (rc != SQLITE_OK)
        return std::unexpected(connection.error(rc));
    return {};
}

std::expected<void, DbError> set_checkpoint_on_close(Connection& connection, bool enabled)
{
    return set_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, enabled ? 0 : 1);
}

// The key statement's failure carries only the generic text of its code: the library's message
// for a statement may quote the statement, and this one holds the key.
std::expected<void, DbError> set_key(Connection& connection, const Key& key)
{
    const KeyStatement statement(key);
    const int rc = sqlite3_exec(connection.handle(), statement.sql(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(sqlite_error(rc, sqlite3_errstr(rc)));
    return {};
}

// The statement that fails with SQLITE_NOTADB when the key does not fit the file. It runs once
// per connection, so it is not kept among the cached statements.
std::expected<void, DbError> check_key(Connection& connection)
{
    return connection.exec("SELECT count(*) FROM sqlite_master");
}

// SQLCipher keeps these two settings for the whole process, in globals that every thread freeing
// memory of any connection reads: they are set through the first connection only, so no later open
// writes them while another connection is being freed on another thread.
std::expected<void, DbError> configure_process(Connection& connection)
{
    static std::mutex mutex;
    static bool done = false;
    const std::lock_guard lock(mutex);
    if (done)
        return {};
    // SQLCipher would print its own lines about a failed decryption to stderr; the console is ours.
    TRY(connection.exec("PRAGMA cipher_log_level = NONE"));
    // Freed memory is wiped from here on, so nothing of the key statement below stays behind.
    TRY(connection.exec("PRAGMA cipher_memory_security = ON"));
    done = true;
    return {};
}

// Every pragma and connection setting of the store, in the order they must run.
std::expected<void, DbError> key_and_configure(Connection& connection, const Key& key)
{
    TRY(configure_process(connection));
    // A wrong key must leave the file and its write-ahead log as they are: no checkpoint on close.
    TRY(set_checkpoint_on_close(connection, false));
    // The raw 256-bit key: no passphrase derivation, SQLCipher 4 defaults for everything else.
    TRY(set_key(connection, key));
    TRY(check_key(connection));
    TRY(set_checkpoint_on_close(connection, true));
    // Write-ahead journal: a commit is one append, and readers never wait for the writer.
    TRY(connection.exec("PRAGMA journal_mode = 'WAL'"));
    // With the write-ahead journal, NORMAL loses no commit to a process crash, only to power loss.
    TRY(connection.exec("PRAGMA synchronous = 'NORMAL'"));
    // Plans never look at bound values; otherwise binding a new limit or search pattern to a cached
    // statement discards it, and preparing it again costs more than reading 200 clips.
    TRY(set_config(connection, SQLITE_DBCONFIG_ENABLE_QPSG, 1));
    return {};
}

} // namespace

DbError sqlite_error(int code, std::string message)
{
    return DbError{DbError::Kind::Sqlite, SqliteError{code, std::move(message)}, {}};
}

Query::Query(sqlite3* db, sqlite3_stmt* statement)
    : m_db(db)
    , m_statement(statement)
{
}

Query::Query(Query&& other) noexcept
    : m_db(other.m_db)
    , m_statement(std::exchange(other.m_statement, nullptr))
{
}

Query::~Query()
{
    if (!m_statement)
        return;
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

std::expected<void, DbError> Query::check(int rc) const
{
    if (rc != SQLITE_OK)
        return std::unexpected(sqlite_error(rc, sqlite3_errmsg(m_db)));
    return {};
}

// The bound bytes are the caller's and stay in place while the query runs (SQLITE_STATIC).
std::expected<void, DbError> Query::bind_one(int index, std::string_view text)
{
    return check(sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

std::expected<void, DbError> Query::bind_one(int index, std::optional<std::string_view> text)
{
    if (!text)
        return bind_one(index, Null{});
    return bind_one(index, *text);
}

std::expected<void, DbError> Query::bind_one(int index, std::int64_t value)
{
    return check(sqlite3_bind_int64(m_statement, index, value));
}

std::expected<void, DbError> Query::bind_one(int index, std::optional<std::int64_t> value)
{
    if (!value)
        return bind_one(index, Null{});
    return bind_one(index, *value);
}

// An empty blob is bound as a zero-length blob, which is not NULL (a null pointer would be).
std::expected<void, DbError> Query::bind_one(int index, std::span<const std::uint8_t> blob)
{
    if (blob.empty())
        return check(sqlite3_bind_zeroblob(m_statement, index, 0));
    return check(sqlite3_bind_blob64(m_statement, index, blob.data(), blob.size(), SQLITE_STATIC));
}

std::expected<void, DbError> Query::bind_one(int index, Null)
{
    return check(sqlite3_bind_null(m_statement, index));
}

std::expected<bool, DbError> Query::step()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(sqlite_error(rc, sqlite3_errmsg(m_db)));
}

std::expected<void, DbError> Query::run()
{
    while (TRY(step())) {}
    return {};
}

DbError Query::wrong_type(int column, int found) const
{
    const char* name = sqlite3_column_name(m_statement, column);
    const char* type = found == SQLITE_NULL      ? "Null"
                       : found == SQLITE_INTEGER ? "Integer"
                       : found == SQLITE_FLOAT   ? "Real"
                       : found == SQLITE_TEXT    ? "Text"
                                                 : "Blob";
    return sqlite_error(SQLITE_MISMATCH, util::str_cat("Invalid column type ", type, " at index: ", column,
                                                       ", name: ", name ? name : ""));
}

// The strings are built in place in the result: a list maps every column of every row.
std::expected<std::string, DbError> Query::text(int column) const
{
    const auto view = TRY(optional_text_view(column));
    if (!view)
        return std::unexpected(wrong_type(column, SQLITE_NULL));
    return std::expected<std::string, DbError>(std::in_place, *view);
}

std::expected<std::optional<std::string>, DbError> Query::optional_text(int column) const
{
    const auto view = TRY(optional_text_view(column));
    if (!view)
        return std::nullopt;
    return std::expected<std::optional<std::string>, DbError>(std::in_place, std::in_place, *view);
}

// Each sqlite3_column_* call takes the connection's own mutex; the value's readers do not, so a
// column costs one lock rather than three. The store's mutex already keeps every other thread off
// the connection, which is what reading an unprotected value needs.
sqlite3_value* Query::value(int column) const
{
    return sqlite3_column_value(m_statement, column);
}

std::expected<std::optional<std::string_view>, DbError> Query::optional_text_view(int column) const
{
    sqlite3_value* const cell = value(column);
    const int type = sqlite3_value_type(cell);
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type != SQLITE_TEXT)
        return std::unexpected(wrong_type(column, type));
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(cell));
    const int size = sqlite3_value_bytes(cell);
    if (!data)
        return std::unexpected(sqlite_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
    return std::string_view(data, static_cast<std::size_t>(size));
}

std::expected<std::int64_t, DbError> Query::integer(int column) const
{
    auto value = TRY(optional_integer(column));
    if (!value)
        return std::unexpected(wrong_type(column, SQLITE_NULL));
    return *value;
}

std::expected<std::optional<std::int64_t>, DbError> Query::optional_integer(int column) const
{
    sqlite3_value* const cell = value(column);
    const int type = sqlite3_value_type(cell);
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type != SQLITE_INTEGER)
        return std::unexpected(wrong_type(column, type));
    return sqlite3_value_int64(cell);
}

std::expected<bool, DbError> Query::flag(int column) const
{
    return TRY(integer(column)) != 0;
}

std::expected<std::optional<std::span<const std::uint8_t>>, DbError> Query::optional_blob(int column) const
{
    sqlite3_value* const cell = value(column);
    const int type = sqlite3_value_type(cell);
    if (type == SQLITE_NULL)
        return std::nullopt;
    if (type != SQLITE_BLOB)
        return std::unexpected(wrong_type(column, type));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(cell));
    const int size = sqlite3_value_bytes(cell);
    if (size == 0)
        return std::span<const std::uint8_t>();
    if (!data)
        return std::unexpected(sqlite_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
    return std::span<const std::uint8_t>(data, static_cast<std::size_t>(size));
}

Connection::Connection(sqlite3* db)
    : m_db(db)
{
}

Connection::~Connection()
{
    for (auto& [sql, statement] : m_statements)
        sqlite3_finalize(statement);
    sqlite3_close(m_db);
}

std::expected<std::unique_ptr<Connection>, DbError> Connection::open(const std::filesystem::path& path)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (!db)
        return std::unexpected(sqlite_error(rc, sqlite3_errstr(rc)));
    std::unique_ptr<Connection> connection(new Connection(db));
    if (rc != SQLITE_OK)
        return std::unexpected(connection->error(rc));
    return connection;
}

std::expected<Query, DbError> Connection::query(std::string_view sql)
{
    if (const auto found = m_statements.find(sql); found != m_statements.end())
        return Query(m_db, found->second);
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::unexpected(error(rc));
    }
    m_statements.emplace(std::string(sql), statement);
    return Query(m_db, statement);
}

std::expected<void, DbError> Connection::exec(const char* sql)
{
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return {};
    DbError failure = sqlite_error(rc, message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return std::unexpected(std::move(failure));
}

std::uint64_t Connection::changes() const
{
    return static_cast<std::uint64_t>(sqlite3_changes64(m_db));
}

DbError Connection::error(int rc) const
{
    return sqlite_error(rc, sqlite3_errmsg(m_db));
}

std::expected<std::unique_ptr<Connection>, DbError> open_keyed(const std::filesystem::path& path, const Key& key)
{
    auto connection = TRY(Connection::open(path));
    TRY(key_and_configure(*connection, key));
    return connection;
}

} // namespace talvine::db::internal
