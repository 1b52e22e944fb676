// The history store: opening (key, keyed open, moving an undecryptable file aside, the schema)
// and every operation on clips, dictations, settings and embeddings, each under the one mutex.
#include "db/store.h"

#include <bit>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <array>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sqlite3.h>
#include <uuid/uuid.h>

#include "db/internal.h"
#include "util/exit_hold.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::db {

namespace fs = std::filesystem;
using internal::Connection;
using internal::Null;
using internal::Query;

namespace {

constexpr std::string_view console_tag = "talvine/desktop";

// Two copies of one clip closer in time than this are one clip.
constexpr std::int64_t duplicate_window_ms = 60'000;

// Every statement uses IF NOT EXISTS: an existing table is left as it is.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS clips (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL DEFAULT 'text',
    text TEXT,
    text_hash TEXT NOT NULL,
    source_app TEXT,
    ts INTEGER NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    redacted_reason TEXT,
    char_count INTEGER NOT NULL,
    image BLOB,
    thumb BLOB,
    image_width INTEGER,
    image_height INTEGER,
    image_bytes INTEGER,
    embedding BLOB
);
CREATE INDEX IF NOT EXISTS idx_clips_ts ON clips (ts DESC);
CREATE INDEX IF NOT EXISTS idx_clips_hash ON clips (text_hash);
CREATE TABLE IF NOT EXISTS dictations (
    id TEXT PRIMARY KEY,
    text TEXT NOT NULL,
    duration_ms INTEGER,
    model TEXT,
    ts INTEGER NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    edited INTEGER NOT NULL DEFAULT 0,
    char_count INTEGER NOT NULL,
    embedding BLOB
);
CREATE INDEX IF NOT EXISTS idx_dictations_ts ON dictations (ts DESC);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Beyond the schema: these serve the lists' "ORDER BY pinned DESC, ts DESC", which would otherwise
// sort the whole table. An existing table may lack a column (the schema never alters one), so
// each is made on its own, and one that cannot be made only costs speed.
struct OrderIndex {
    std::string_view name;
    const char* sql;
};
constexpr std::array<OrderIndex, 2> order_indexes = {{
    {"idx_clips_pinned_ts", "CREATE INDEX IF NOT EXISTS idx_clips_pinned_ts ON clips (pinned DESC, ts DESC)"},
    {"idx_dictations_pinned_ts",
     "CREATE INDEX IF NOT EXISTS idx_dictations_pinned_ts ON dictations (pinned DESC, ts DESC)"},
}};

void create_order_indexes(Connection& connection)
{
    for (const OrderIndex& index : order_indexes) {
        if (auto made = connection.exec(index.sql); !made)
            util::log_err(console_tag, util::str_cat("db index ", index.name, " not created, lists run without it: ",
                                                     made.error().text()));
    }
}

#define CLIP_COLUMNS "id, kind, text, source_app, ts, pinned, redacted_reason, char_count, image_width, image_height, image_bytes"
#define DICTATION_COLUMNS "id, text, duration_ms, model, ts, pinned, edited, char_count"

constexpr std::string_view list_clips_sql =
    "SELECT " CLIP_COLUMNS " FROM clips ORDER BY pinned DESC, ts DESC LIMIT ?1";
constexpr std::string_view list_dictations_sql =
    "SELECT " DICTATION_COLUMNS " FROM dictations ORDER BY pinned DESC, ts DESC LIMIT ?1";
constexpr std::string_view search_clips_sql =
    "SELECT " CLIP_COLUMNS " FROM clips WHERE text LIKE ?1 ESCAPE '\\' ORDER BY pinned DESC, ts DESC LIMIT ?2";
constexpr std::string_view search_dictations_sql = "SELECT " DICTATION_COLUMNS
                                                   " FROM dictations WHERE text LIKE ?1 ESCAPE '\\' ORDER BY "
                                                   "pinned DESC, ts DESC LIMIT ?2";
constexpr std::string_view clip_by_id_sql = "SELECT " CLIP_COLUMNS " FROM clips WHERE id = ?1";
constexpr std::string_view dictation_by_id_sql = "SELECT " DICTATION_COLUMNS " FROM dictations WHERE id = ?1";
constexpr std::string_view newest_clip_text_sql = "SELECT id, text, ts FROM clips ORDER BY ts DESC LIMIT 1";
constexpr std::string_view newest_clip_hash_sql = "SELECT id, text_hash, ts FROM clips ORDER BY ts DESC LIMIT 1";
constexpr std::string_view insert_clip_sql =
    "INSERT INTO clips (id, kind, text, text_hash, source_app, ts, pinned, redacted_reason, char_count) "
    "VALUES (?1, 'text', ?2, ?3, ?4, ?5, 0, ?6, ?7)";
constexpr std::string_view insert_image_clip_sql =
    "INSERT INTO clips (id, kind, text, text_hash, source_app, ts, pinned, redacted_reason, char_count, image, "
    "thumb, image_width, image_height, image_bytes) "
    "VALUES (?1, 'image', NULL, ?2, ?3, ?4, 0, NULL, 0, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view insert_dictation_sql =
    "INSERT INTO dictations (id, text, duration_ms, model, ts, pinned, edited, char_count) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6)";
constexpr std::string_view update_dictation_text_sql =
    "UPDATE dictations SET text = ?1, edited = 1, char_count = ?2 WHERE id = ?3";
constexpr std::string_view purge_sql = "DELETE FROM clips WHERE pinned = 0 AND ts < ?1";
constexpr std::string_view get_setting_sql = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view set_setting_sql =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view clip_image_sql = "SELECT image FROM clips WHERE id = ?1";
constexpr std::string_view clip_thumb_sql = "SELECT thumb FROM clips WHERE id = ?1";

#undef CLIP_COLUMNS
#undef DICTATION_COLUMNS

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

#define TABLE_SQL(table)                                                                                 \
    TableSql{                                                                                            \
        .set_pinned = "UPDATE " table " SET pinned = ?1 WHERE id = ?2",                                  \
        .remove = "DELETE FROM " table " WHERE id = ?1",                                                 \
        .delete_all = "DELETE FROM " table,                                                              \
        .delete_unpinned = "DELETE FROM " table " WHERE pinned = 0",                                     \
        .set_embedding = "UPDATE " table " SET embedding = ?1 WHERE id = ?2",                            \
        .all_embeddings = "SELECT rowid, id, embedding FROM " table                                      \
                          " WHERE embedding IS NOT NULL AND rowid > ?1 ORDER BY rowid LIMIT ?2",         \
        .clear_embeddings = "UPDATE " table " SET embedding = NULL",                                     \
        .rows_missing_embedding = "SELECT id, text FROM " table " WHERE embedding IS NULL AND text IS NOT NULL", \
    }

constexpr TableSql clips_table_sql = TABLE_SQL("clips");
constexpr TableSql dictations_table_sql = TABLE_SQL("dictations");

#undef TABLE_SQL

const TableSql& sql_for(RowKind kind)
{
    switch (kind) {
    case RowKind::Clip:
        return clips_table_sql;
    case RowKind::Dictation:
        return dictations_table_sql;
    }
    return clips_table_sql;
}

// The database and its two companions, which SQLite finds by appending "-wal" and "-shm" to the
// database's own name.
constexpr std::array<std::string_view, 3> companion_tails = {"", "-wal", "-shm"};

fs::path with_tail(const fs::path& base, std::string_view tail)
{
    return fs::path(util::str_cat(base.string(), tail));
}

DbError io_error(const std::error_code& error)
{
    return DbError{DbError::Kind::Io, {}, error.message()};
}

// Only the user reads the history: see util::make_private_dir.
std::expected<void, DbError> create_parent(const fs::path& path)
{
    if (!path.has_parent_path())
        return {};
    if (auto made = util::make_private_dir(path.parent_path()); !made)
        return std::unexpected(DbError{DbError::Kind::Io, {}, std::move(made.error())});
    return {};
}

// The database file is made 0600 before SQLite opens it, as SQLite gives its log and index the
// database file's mode; files of an earlier run are brought to 0600. Anything that is not a
// regular file is left for the open to report.
void make_private_files(const fs::path& path)
{
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created >= 0) {
        ::close(created);
        return;
    }
    for (const std::string_view tail : companion_tails) {
        const fs::path file = with_tail(path, tail);
        struct stat status {};
        if (::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0777) != 0600)
            (void)::chmod(file.c_str(), 0600);
    }
}

bool is_not_a_database(const DbError& error)
{
    return error.kind == DbError::Kind::Sqlite && error.sqlite.code == SQLITE_NOTADB;
}

std::expected<bool, DbError> something_at(const fs::path& path)
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found)
        return false;
    if (error)
        return std::unexpected(io_error(error));
    return true;
}

fs::path moved_aside_name(const fs::path& path, std::int64_t ms)
{
    return fs::path(util::str_cat(path.string(), ".unreadable-", ms));
}

// The time value of the suffix: now, or the first later millisecond that no file moved aside
// before already carries, so a moved-aside file is never overwritten.
std::expected<std::int64_t, DbError> free_suffix_time(const fs::path& path, std::int64_t now)
{
    for (std::int64_t ms = now;; ++ms) {
        bool taken = false;
        for (const std::string_view tail : companion_tails)
            taken = taken || TRY(something_at(with_tail(moved_aside_name(path, ms), tail)));
        if (!taken)
            return ms;
    }
}

// Moves the file and its companions that exist aside as one set that SQLite opens together:
// "talvine.db.unreadable-<ms>" with "-wal" and "-shm" after that name. A failed move ends it at
// once, the files moved before it staying moved.
std::expected<void, DbError> move_aside(const fs::path& path, std::int64_t now)
{
    const fs::path moved = moved_aside_name(path, TRY(free_suffix_time(path, now)));
    for (const std::string_view tail : companion_tails) {
        const fs::path file = with_tail(path, tail);
        if (!TRY(something_at(file)))
            continue;
        std::error_code error;
        fs::rename(file, with_tail(moved, tail), error);
        if (error)
            return std::unexpected(io_error(error));
    }
    return {};
}

std::string new_row_id()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text, 36);
}

std::int64_t char_count(std::string_view text)
{
    return static_cast<std::int64_t>(util::utf8::scalar_count(text));
}

bool within_duplicate_window(std::int64_t new_ts, std::int64_t old_ts)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(new_ts, old_ts, &difference))
        return false;
    return difference > -duplicate_window_ms && difference < duplicate_window_ms;
}

// The LIKE pattern of a search: "%" escaped, the query enclosed in "%".
std::string search_pattern(std::string_view query)
{
    std::string pattern = "%";
    pattern.reserve(query.size() + 2);
    for (const char c : query) {
        if (c == '%')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

std::vector<std::uint8_t> embedding_blob(std::span<const float> vector)
{
    std::vector<std::uint8_t> blob(vector.size() * sizeof(float));
    if constexpr (std::endian::native == std::endian::little) {
        if (!vector.empty())
            std::memcpy(blob.data(), vector.data(), blob.size());
        return blob;
    }
    for (std::size_t i = 0; i < vector.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
        for (std::size_t b = 0; b < 4; ++b)
            blob[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return blob;
}

// Consecutive little-endian floats; 1 to 3 bytes left at the end are ignored. The vector keeps its
// storage when it has room.
void read_embedding(std::span<const std::uint8_t> blob, std::vector<float>& vector)
{
    vector.resize(blob.size() / sizeof(float));
    if constexpr (std::endian::native == std::endian::little) {
        if (!vector.empty())
            std::memcpy(vector.data(), blob.data(), vector.size() * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < vector.size(); ++i) {
        std::uint32_t bits = 0;
        for (std::size_t b = 0; b < 4; ++b)
            bits |= static_cast<std::uint32_t>(blob[4 * i + b]) << (8 * b);
        vector[i] = std::bit_cast<float>(bits);
    }
}

std::expected<Clip, DbError> row_to_clip(const Query& row)
{
    Clip clip;
    clip.id = TRY(row.text(0));
    clip.kind = TRY(row.text(1));
    clip.text = TRY(row.optional_text(2));
    clip.source_app = TRY(row.optional_text(3));
    clip.ts = TRY(row.integer(4));
    clip.pinned = TRY(row.flag(5));
    clip.redacted_reason = TRY(row.optional_text(6));
    clip.char_count = TRY(row.integer(7));
    clip.image_width = TRY(row.optional_integer(8));
    clip.image_height = TRY(row.optional_integer(9));
    clip.image_bytes = TRY(row.optional_integer(10));
    return clip;
}

std::expected<Dictation, DbError> row_to_dictation(const Query& row)
{
    Dictation dictation;
    dictation.id = TRY(row.text(0));
    dictation.text = TRY(row.text(1));
    dictation.duration_ms = TRY(row.optional_integer(2));
    dictation.model = TRY(row.optional_text(3));
    dictation.ts = TRY(row.integer(4));
    dictation.pinned = TRY(row.flag(5));
    dictation.edited = TRY(row.flag(6));
    dictation.char_count = TRY(row.integer(7));
    return dictation;
}

// Every row of the query, or the first failure; never a partial list.
template <class Map>
auto collect(Query& query, Map map) -> std::expected<std::vector<typename std::invoke_result_t<Map, const Query&>::value_type>, DbError>
{
    std::vector<typename std::invoke_result_t<Map, const Query&>::value_type> rows;
    while (TRY(query.step())) {
        auto row = map(query);
        if (!row)
            return std::unexpected(std::move(row).error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

template <class Map>
auto read_one(Connection& connection, std::string_view sql, std::string_view id, Map map)
    -> std::invoke_result_t<Map, const Query&>
{
    auto query = TRY(connection.query(sql));
    TRY(query.bind(id));
    if (!TRY(query.step()))
        return std::unexpected(internal::sqlite_error(SQLITE_DONE, "Query returned no rows"));
    return map(query);
}

// The id of the newest clip when it is a copy of the new one: its column (text, or the hash of
// an image) equal to `value` and its time within the window of `ts`. None when it is not, when
// the table is empty, or when the read fails for any reason.
std::optional<std::string> duplicate_of_newest(Connection& connection, std::string_view sql, std::string_view value,
                                               std::int64_t ts)
{
    auto read = [&]() -> std::expected<std::optional<std::string>, DbError> {
        auto query = TRY(connection.query(sql));
        if (!TRY(query.step()))
            return std::nullopt;
        const auto compared = TRY(query.optional_text_view(1));
        const bool duplicate = compared && *compared == value && within_duplicate_window(ts, TRY(query.integer(2)));
        if (!duplicate)
            return std::nullopt;
        return TRY(query.text(0));
    };
    return read().value_or(std::nullopt);
}

} // namespace

std::string DbError::text() const
{
    switch (kind) {
    case Kind::Sqlite:
        return util::str_cat("sqlite: ", sqlite.message);
    case Kind::Keychain:
        return util::str_cat("keyring: ", message);
    case Kind::Io:
        return util::str_cat("io: ", message);
    }
    return message;
}

std::string_view debug_name(RowKind kind)
{
    switch (kind) {
    case RowKind::Clip:
        return "Clip";
    case RowKind::Dictation:
        return "Dictation";
    }
    return "Clip";
}

nlohmann::ordered_json to_json(const Clip& clip)
{
    auto optional = [](const auto& value) -> nlohmann::ordered_json {
        if (!value)
            return nullptr;
        return *value;
    };
    return nlohmann::ordered_json{
        {"id", clip.id},
        {"kind", clip.kind},
        {"text", optional(clip.text)},
        {"source_app", optional(clip.source_app)},
        {"ts", clip.ts},
        {"pinned", clip.pinned},
        {"redacted_reason", optional(clip.redacted_reason)},
        {"char_count", clip.char_count},
        {"image_width", optional(clip.image_width)},
        {"image_height", optional(clip.image_height)},
        {"image_bytes", optional(clip.image_bytes)},
    };
}

nlohmann::ordered_json to_json(const Dictation& dictation)
{
    auto optional = [](const auto& value) -> nlohmann::ordered_json {
        if (!value)
            return nullptr;
        return *value;
    };
    return nlohmann::ordered_json{
        {"id", dictation.id},
        {"text", dictation.text},
        {"duration_ms", optional(dictation.duration_ms)},
        {"model", optional(dictation.model)},
        {"ts", dictation.ts},
        {"pinned", dictation.pinned},
        {"edited", dictation.edited},
        {"char_count", dictation.char_count},
    };
}

std::string bytes_hash(std::span<const std::uint8_t> bytes)
{
    // Fetched once: an implicit fetch on every digest would cost a lookup per insert.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD* const sha256 = fetched ? fetched : EVP_sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256, nullptr) != 1 || size < 16)
        return {};
    return util::hex(std::span<const std::uint8_t>(digest, 16));
}

std::string bytes_hash(std::string_view text)
{
    return bytes_hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::int64_t purge_cutoff_ms(std::int64_t now_ms, std::int64_t days)
{
    constexpr std::int64_t day_ms = 86'400'000;
    const std::int64_t now = now_ms < 0 ? 0 : now_ms;
    std::int64_t span = 0;
    if (__builtin_mul_overflow(days, day_ms, &span))
        return days > 0 ? INT64_MIN : INT64_MAX;
    std::int64_t cutoff = 0;
    if (__builtin_sub_overflow(now, span, &cutoff))
        return span > 0 ? INT64_MIN : INT64_MAX;
    return cutoff;
}

Store::Store(std::unique_ptr<Connection> connection, bool was_reset, util::Clock& clock)
    : m_connection(std::move(connection))
    , m_was_reset(was_reset)
    , m_clock(clock)
{
    // Registered after the first connection opened, so the hold runs before the exit handlers of
    // SQLCipher and OpenSSL: no worker's statement runs into their teardown.
    util::add_to_exit_hold(m_mutex);
}

// A store that goes while the process exits is left open: the libraries may be gone already.
Store::~Store()
{
    if (!util::remove_from_exit_hold(m_mutex))
        (void)m_connection.release();
}

std::expected<std::reference_wrapper<Connection>, DbError> Store::open_connection()
{
    if (!m_connection)
        return std::unexpected(internal::sqlite_error(SQLITE_MISUSE, "the store is closed"));
    return std::ref(*m_connection);
}

std::expected<void, DbError> Store::close()
{
    std::lock_guard lock(m_mutex);
    if (!m_connection)
        return {};
    // Everything in the write-ahead log goes into the database file, so the file alone holds the
    // whole history; closing the last connection then removes the log and its index.
    auto checkpointed = m_connection->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    m_connection.reset();
    return checkpointed;
}

std::expected<std::shared_ptr<Store>, DbError> Store::open(const fs::path& path, const OpenDeps& deps)
{
    TRY(create_parent(path));
    const auto key = TRY(internal::load_or_create_key(deps.keychain, deps.random));
    make_private_files(path);
    auto connection = internal::open_keyed(path, *key);
    bool was_reset = false;
    if (!connection && is_not_a_database(connection.error())) {
        const std::int64_t now = deps.clock.now_ms();
        TRY(move_aside(path, now < 0 ? 0 : now));
        util::log_err(console_tag,
                      util::str_cat("DB at ", path.string(),
                                    " couldn't be decrypted with the current key (keychain key likely "
                                    "deleted/rotated); moved aside, starting fresh"));
        make_private_files(path);
        connection = internal::open_keyed(path, *key);
        was_reset = true;
    }
    if (!connection)
        return std::unexpected(std::move(connection.error()));
    TRY((*connection)->exec(internal::schema_sql()));
    create_order_indexes(**connection);
    return std::shared_ptr<Store>(new Store(std::move(*connection), was_reset, deps.clock));
}

std::int64_t Store::now_ms() const
{
    const std::int64_t now = m_clock.now_ms();
    return now < 0 ? 0 : now;
}

std::expected<std::vector<Clip>, DbError> Store::list_clips(std::int64_t limit)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(list_clips_sql));
    TRY(query.bind(limit));
    return collect(query, row_to_clip);
}

std::expected<std::vector<Dictation>, DbError> Store::list_dictations(std::int64_t limit)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(list_dictations_sql));
    TRY(query.bind(limit));
    return collect(query, row_to_dictation);
}

std::expected<std::vector<Clip>, DbError> Store::search_clips(std::string_view query_text, std::int64_t limit)
{
    const std::string pattern = search_pattern(query_text);
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(search_clips_sql));
    TRY(query.bind(pattern, limit));
    return collect(query, row_to_clip);
}

std::expected<std::vector<Dictation>, DbError> Store::search_dictations(std::string_view query_text,
                                                                      std::int64_t limit)
{
    const std::string pattern = search_pattern(query_text);
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(search_dictations_sql));
    TRY(query.bind(pattern, limit));
    return collect(query, row_to_dictation);
}

std::expected<void, DbError> Store::set_pinned(RowKind kind, std::string_view id, bool pinned)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(sql_for(kind).set_pinned));
    TRY(query.bind(std::int64_t{pinned ? 1 : 0}, id));
    return query.run();
}

std::expected<void, DbError> Store::remove(RowKind kind, std::string_view id)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(sql_for(kind).remove));
    TRY(query.bind(id));
    return query.run();
}

std::expected<std::uint64_t, DbError> Store::delete_all(RowKind kind, bool keep_pinned)
{
    const TableSql& sql = sql_for(kind);
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(keep_pinned ? sql.delete_unpinned : sql.delete_all));
    TRY(query.run());
    return connection.changes();
}

std::expected<std::uint64_t, DbError> Store::purge_clips_older_than(std::int64_t cutoff_ms)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(purge_sql));
    TRY(query.bind(cutoff_ms));
    TRY(query.run());
    return connection.changes();
}

std::expected<Clip, DbError> Store::insert_clip(std::string_view text, std::optional<std::string_view> source_app,
                                                std::optional<std::string_view> redacted_reason)
{
    const std::string id = new_row_id();
    const std::string hash = bytes_hash(text);
    const std::int64_t ts = now_ms();
    const std::int64_t count = char_count(text);

    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    if (const auto existing = duplicate_of_newest(connection, newest_clip_text_sql, text, ts))
        return internal::read_clip_by_id(connection, *existing);
    {
        auto query = TRY(connection.query(insert_clip_sql));
        TRY(query.bind(id, text, hash, source_app, ts, redacted_reason, count));
        TRY(query.run());
    }
    return internal::read_clip_by_id(connection, id);
}

std::expected<Clip, DbError> Store::insert_image_clip(std::int64_t width, std::int64_t height,
                                                      std::span<const std::uint8_t> png,
                                                      std::span<const std::uint8_t> thumb_png,
                                                      std::optional<std::string_view> source_app)
{
    const std::string id = new_row_id();
    const std::string hash = bytes_hash(png);
    const std::int64_t ts = now_ms();
    const auto byte_count = static_cast<std::int64_t>(png.size());

    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    if (const auto existing = duplicate_of_newest(connection, newest_clip_hash_sql, hash, ts))
        return internal::read_clip_by_id(connection, *existing);
    {
        auto query = TRY(connection.query(insert_image_clip_sql));
        TRY(query.bind(id, hash, source_app, ts, png, thumb_png, width, height, byte_count));
        TRY(query.run());
    }
    return internal::read_clip_by_id(connection, id);
}

std::expected<Dictation, DbError> Store::insert_dictation(std::string_view text, std::optional<std::int64_t> duration_ms,
                                                          std::optional<std::string_view> model)
{
    const std::string id = new_row_id();
    const std::int64_t ts = now_ms();
    const std::int64_t count = char_count(text);

    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    {
        auto query = TRY(connection.query(insert_dictation_sql));
        TRY(query.bind(id, text, duration_ms, model, ts, count));
        TRY(query.run());
    }
    return internal::read_dictation_by_id(connection, id);
}

std::expected<Dictation, DbError> Store::update_dictation_text(std::string_view id, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    const std::int64_t count = char_count(text);
    {
        auto query = TRY(connection.query(update_dictation_text_sql));
        TRY(query.bind(text, count, id));
        TRY(query.run());
    }
    return internal::read_dictation_by_id(connection, id);
}

std::optional<std::string> Store::get_setting(std::string_view key)
{
    std::lock_guard lock(m_mutex);
    auto read = [&]() -> std::expected<std::optional<std::string>, DbError> {
        Connection& connection = TRY(open_connection());
        auto query = TRY(connection.query(get_setting_sql));
        TRY(query.bind(key));
        if (!TRY(query.step()))
            return std::nullopt;
        return TRY(query.text(0));
    };
    auto value = read();
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

std::expected<void, DbError> Store::set_setting(std::string_view key, std::string_view value)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(set_setting_sql));
    TRY(query.bind(key, value));
    return query.run();
}

std::expected<void, DbError> Store::set_embedding(RowKind kind, std::string_view id, std::span<const float> vector)
{
    const std::vector<std::uint8_t> blob = embedding_blob(vector);
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(sql_for(kind).set_embedding));
    TRY(query.bind(std::span<const std::uint8_t>(blob), id));
    return query.run();
}

std::expected<void, DbError> Store::each_embedding_page(RowKind kind,
                                                       const std::function<void(EmbeddingPage&)>& visit)
{
    // Read in rowid order a page at a time, letting any other operation in between pages: a whole
    // table is long enough a read that a command on the main thread would otherwise wait for all of it.
    // The page's vectors keep their storage from page to page: a search over 100,000 rows would
    // otherwise allocate and free 150 MB, growing its thread's heap a memory page at a time, each
    // growth a write hold on the process's address space that every thread's mlock waits behind.
    constexpr std::int64_t page_rows = 256;
    EmbeddingPage page;
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        std::size_t read = 0;
        {
            m_mutex.lock_background();
            std::lock_guard lock(m_mutex, std::adopt_lock);
            Connection& connection = TRY(open_connection());
            auto query = TRY(connection.query(sql_for(kind).all_embeddings));
            TRY(query.bind(after, page_rows));
            while (TRY(query.step())) {
                after = TRY(query.integer(0));
                auto id = TRY(query.text(1));
                const auto blob = TRY(query.optional_blob(2));
                if (!blob)
                    return std::unexpected(internal::sqlite_error(
                        SQLITE_MISMATCH, "Invalid column type Null at index: 1, name: embedding"));
                if (read == page.size())
                    page.emplace_back();
                page[read].first = std::move(id);
                read_embedding(*blob, page[read].second);
                ++read;
            }
        }
        page.resize(read);
        if (read > 0)
            visit(page);
        if (read < static_cast<std::size_t>(page_rows))
            return {};
    }
}

std::expected<std::vector<std::pair<std::string, std::vector<float>>>, DbError> Store::all_embeddings(RowKind kind)
{
    EmbeddingPage rows;
    TRY(each_embedding_page(kind, [&rows](EmbeddingPage& page) {
        for (auto& row : page)
            rows.push_back(std::move(row));
    }));
    return rows;
}

std::expected<void, DbError> Store::clear_embeddings(RowKind kind)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(sql_for(kind).clear_embeddings));
    return query.run();
}

std::expected<std::vector<std::pair<std::string, std::string>>, DbError> Store::rows_missing_embedding(RowKind kind)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(sql_for(kind).rows_missing_embedding));
    return collect(query, [](const Query& row) -> std::expected<std::pair<std::string, std::string>, DbError> {
        return std::pair(TRY(row.text(0)), TRY(row.text(1)));
    });
}

namespace {

std::expected<std::optional<std::vector<std::uint8_t>>, DbError> read_blob(Connection& connection, std::string_view sql,
                                                                           std::string_view id)
{
    auto query = TRY(connection.query(sql));
    TRY(query.bind(id));
    if (!TRY(query.step()))
        return std::nullopt;
    const auto blob = TRY(query.optional_blob(0));
    if (!blob)
        return std::nullopt;
    return std::vector<std::uint8_t>(blob->begin(), blob->end());
}

} // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, DbError> Store::get_clip_image(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    return read_blob(connection, clip_image_sql, id);
}

std::expected<std::optional<std::vector<std::uint8_t>>, DbError> Store::get_clip_thumb(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    return read_blob(connection, clip_thumb_sql, id);
}

namespace internal {

const char* schema_sql()
{
    return schema;
}

std::expected<Clip, DbError> read_clip_by_id(Connection& connection, std::string_view id)
{
    return read_one(connection, clip_by_id_sql, id, row_to_clip);
}

std::expected<Dictation, DbError> read_dictation_by_id(Connection& connection, std::string_view id)
{
    return read_one(connection, dictation_by_id_sql, id, row_to_dictation);
}

} // namespace internal

} // namespace talvine::db
