// The store's own machinery, shared by the files of src/db and its tests only: the one wrapper
// around SQLite (connection, cached statements, typed binds and reads), the keyed open, the key
// kept in the keychain, the row readers, and the per-table statements and the row collector that
// the rows and the embeddings both use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "db/store.h"
#include "util/try.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace talvine::db::internal {

// The raw 256-bit database key; wiped when it goes.
struct Key {
    std::array<std::uint8_t, 32> bytes{};

    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();
};

// The key from the keychain item, or a new one stored there when (and only when) the keychain
// says the item does not exist.
[[nodiscard]] std::expected<std::unique_ptr<Key>, DbError> load_or_create_key(platform::Keychain& keychain,
                                                                              platform::SecureRandom& random);

// A null SQL value, for binding.
struct Null {};

// One run of a cached statement. Binds go to ?1, ?2, ... in order. The statement is reset and its
// bindings cleared when the run goes, so it is ready for the next one.
class Query {
public:
    Query(sqlite3* db, sqlite3_stmt* statement);
    Query(Query&& other) noexcept;
    Query& operator=(Query&&) = delete;
    ~Query();

    template <class... Values>
    [[nodiscard]] std::expected<void, DbError> bind(const Values&... values)
    {
        int index = 0;
        std::expected<void, DbError> result;
        (void)(((result = bind_one(++index, values)).has_value()) && ...);
        return result;
    }

    // True with a row to read, false when the statement has finished.
    [[nodiscard]] std::expected<bool, DbError> step();
    // Steps a statement that returns no rows to its end.
    [[nodiscard]] std::expected<void, DbError> run();

    // Typed reads of the current row. A value of another storage class is an error, as is NULL
    // where no optional is read.
    [[nodiscard]] std::expected<std::string, DbError> text(int column) const;
    [[nodiscard]] std::expected<std::optional<std::string>, DbError> optional_text(int column) const;
    // Valid until the next step.
    [[nodiscard]] std::expected<std::optional<std::string_view>, DbError> optional_text_view(int column) const;
    [[nodiscard]] std::expected<std::int64_t, DbError> integer(int column) const;
    [[nodiscard]] std::expected<std::optional<std::int64_t>, DbError> optional_integer(int column) const;
    // Integer column read as a flag: true when not 0.
    [[nodiscard]] std::expected<bool, DbError> flag(int column) const;
    // Valid until the next step; a NULL column gives none.
    [[nodiscard]] std::expected<std::optional<std::span<const std::uint8_t>>, DbError> optional_blob(int column) const;

private:
    [[nodiscard]] std::expected<void, DbError> bind_one(int index, std::string_view text);
    [[nodiscard]] std::expected<void, DbError> bind_one(int index, const std::string& text)
    {
        return bind_one(index, std::string_view(text));
    }
    [[nodiscard]] std::expected<void, DbError> bind_one(int index, std::optional<std::string_view> text);
    [[nodiscard]] std::expected<void, DbError> bind_one(int index, std::int64_t value);
    [[nodiscard]] std::expected<void, DbError> bind_one(int index, std::optional<std::int64_t> value);
    [[nodiscard]] std::expected<void, DbError> bind_one(int index, std::span<const std::uint8_t> blob);
    [[nodiscard]] std::expected<void, DbError> bind_one(int index, Null);
    [[nodiscard]] std::expected<void, DbError> check(int rc) const;
    [[nodiscard]] sqlite3_value* value(int column) const;
    [[nodiscard]] DbError wrong_type(int column, int found) const;

    sqlite3* m_db;
    sqlite3_stmt* m_statement;
};

// One open SQLite connection and its statements, each prepared on first use and kept until the
// connection closes. Not thread-safe: the store's mutex guards it.
class Connection {
public:
    // Closes the connection; never fails.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the file read-write, creating it when absent.
    [[nodiscard]] static std::expected<std::unique_ptr<Connection>, DbError> open(const std::filesystem::path& path);

    [[nodiscard]] std::expected<Query, DbError> query(std::string_view sql);
    // Runs statements that need no caching (the schema batch, the pragmas).
    [[nodiscard]] std::expected<void, DbError> exec(const char* sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    [[nodiscard]] std::uint64_t changes() const;
    // The library's description of the last failure, with its result code.
    [[nodiscard]] DbError error(int rc) const;

    sqlite3* handle() const { return m_db; }

private:
    explicit Connection(sqlite3* db);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
    };

    sqlite3* m_db;
    std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> m_statements;
};

[[nodiscard]] DbError sqlite_error(int code, std::string message);

// The schema batch every open runs; every statement uses IF NOT EXISTS.
[[nodiscard]] const char* schema_sql();
// The list-order indexes, which start-up makes one by one after the schema; here as one script.
[[nodiscard]] std::string order_indexes_sql();

// Opens the file, keys it with the raw key and checks that the key reads it; then sets the
// journal pragmas. Every failure closes the connection again. A key that does not fit the file,
// or a file that is no database, fails with SQLITE_NOTADB.
[[nodiscard]] std::expected<std::unique_ptr<Connection>, DbError> open_keyed(const std::filesystem::path& path,
                                                                             const Key& key);

// One clip or dictation by id, on a connection the caller has locked; no row is an error
// ("Query returned no rows").
[[nodiscard]] std::expected<Clip, DbError> read_clip_by_id(Connection& connection, std::string_view id);
[[nodiscard]] std::expected<Dictation, DbError> read_dictation_by_id(Connection& connection, std::string_view id);

// The statements that name the table of a RowKind. Constants, so a worker inside a statement
// while the process exits never reads a string that static destruction has freed.
struct TableSql {
    std::string_view set_pinned;
    std::string_view remove;
    std::string_view delete_all;
    std::string_view delete_unpinned;
    std::string_view set_embedding;
    std::string_view all_embeddings;
    std::string_view clear_embeddings;
    std::string_view rows_missing_embedding;
};

#define TABLE_SQL(table)                                                                                         \
    TableSql                                                                                                     \
    {                                                                                                            \
        .set_pinned = "UPDATE " table " SET pinned = ?1 WHERE id = ?2",                                          \
        .remove = "DELETE FROM " table " WHERE id = ?1", .delete_all = "DELETE FROM " table,                     \
        .delete_unpinned = "DELETE FROM " table " WHERE pinned = 0",                                             \
        .set_embedding = "UPDATE " table " SET embedding = ?1 WHERE id = ?2",                                    \
        .all_embeddings = "SELECT rowid, id, embedding FROM " table                                              \
                          " WHERE embedding IS NOT NULL AND rowid > ?1 ORDER BY rowid LIMIT ?2",                 \
        .clear_embeddings = "UPDATE " table " SET embedding = NULL",                                             \
        .rows_missing_embedding = "SELECT id, text FROM " table " WHERE embedding IS NULL AND text IS NOT NULL", \
    }

inline constexpr TableSql clips_table_sql = TABLE_SQL("clips");
inline constexpr TableSql dictations_table_sql = TABLE_SQL("dictations");

#undef TABLE_SQL

inline const TableSql& sql_for(RowKind kind)
{
    switch (kind) {
    case RowKind::Clip:
        return clips_table_sql;
    case RowKind::Dictation:
        return dictations_table_sql;
    }
    return clips_table_sql;
}

// Every row of the query, or the first failure; never a partial list.
template <class Map>
auto collect(Query& query, Map map)
    -> std::expected<std::vector<typename std::invoke_result_t<Map, const Query&>::value_type>, DbError>
{
    std::vector<typename std::invoke_result_t<Map, const Query&>::value_type> rows;
    while (TRY(query.step()))
        rows.push_back(TRY(map(query)));
    return rows;
}

} // namespace talvine::db::internal
